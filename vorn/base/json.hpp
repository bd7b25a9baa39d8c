#pragma once
// JSON that keeps member order, and the three written forms the system uses.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn {

using Json = nlohmann::ordered_json;

// One compact line: no spaces between tokens, UTF-8 written as itself (card lines, window payloads).
std::string dump_line(const Json& j);

// The body of a request to an AI model: the same compact line as dump_line, with everything
// outside ASCII as \u escapes when `ascii`. A long text that an earlier request of this process
// already held (the system prompt, sent with every request) is written as it was written then,
// instead of being escaped again.
std::string dump_request(const Json& j, bool ascii);

// Small files (prefs, pinned tags, tags, caches): ", " and ": " separators, everything outside
// ASCII as \u escapes (surrogate pairs beyond the BMP).
std::string dump_small(const Json& j);

// The configuration file: two-space indent, one member or element per line, [] and {} for
// empty containers, non-ASCII escaped, no line break after the last brace.
std::string dump_config(const Json& j);

// The deepest nesting of arrays and objects that parse_json accepts. Every text from outside (card
// files, the configuration, replies and error bodies of the AI services, JSON columns of packages,
// window messages) is read through parse_json, so no value the system holds is deeper than this,
// and the writers above, which descend one level per call, stay well within the stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 256;

// Parses JSON text; throws vorn::Error of kind "JSONDecodeError" naming `what` on bad input, text
// nested deeper than JSON_MAX_DEPTH included.
Json parse_json(std::string_view text, std::string_view what = "JSON text");

// Reads and parses a whole file; errors name the path.
Json read_json_file(const std::filesystem::path& path);

}  // namespace vorn
