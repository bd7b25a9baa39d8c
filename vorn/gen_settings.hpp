#pragma once
// The working values every card request derives afresh from the configuration: the tag vocabulary
// offered to the model and the generation settings of the configured back end.

#include <string>
#include <vector>

#include "vorn/generate.hpp"
#include "vorn/json.hpp"

namespace vorn {

// The framework root's vocabulary from the imported tags when it has topics, else `tag_vocab`.
std::vector<std::string> effective_tag_vocab(const Json& cfg);

// A GenConfig for the configured provider, with its credential (environment first, then the
// secret store). Reads only: writes no file, secret or variable.
GenConfig gen_config(const Json& cfg);

}  // namespace vorn
