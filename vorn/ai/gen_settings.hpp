#pragma once
// The working values every card request derives afresh from the configuration: the tag vocabulary
// offered to the model and the generation settings of the configured back end.

#include <string>
#include <vector>

#include "vorn/ai/generate.hpp"
#include "vorn/base/json.hpp"

namespace vorn {

// The framework root's vocabulary from the imported tags when it has topics, else `tag_vocab`.
std::vector<std::string> effective_tag_vocab(const Json& cfg);

// The range of `max_image_px`: smaller leaves nothing legible, larger is more than any back end takes.
inline constexpr int MIN_IMAGE_PX = 64;
inline constexpr int MAX_IMAGE_PX = 16384;

// A GenConfig for the configured provider, with its credential (environment first, then the
// secret store). Reads only: writes no file, secret or variable. A setting it reads that holds the
// wrong kind of value (a text setting that is not text, a `provider` that is not text, a
// `max_image_px` that is not a whole number from MIN_IMAGE_PX to MAX_IMAGE_PX) throws vorn::Error
// of kind "ConfigError" naming the key and what it takes.
GenConfig gen_config(const Json& cfg);

}  // namespace vorn
