#pragma once
// The configuration file over its defaults (the credentials are in credentials.hpp).

#include <filesystem>
#include <string>
#include <string_view>

#include "vorn/base/app_dir.hpp"
#include "vorn/base/json.hpp"

namespace vorn {

// Default base URLs. The hosted client uses DEFAULT_HOSTED_SERVER as its own default, so the
// configuration default and the client's fallback never disagree.
inline constexpr std::string_view DEFAULT_HOSTED_SERVER = "https://api.tavrin.app";
inline constexpr std::string_view DEFAULT_OPENAI_BASE_URL = "https://api.openai.com/v1";
// Where AnkiConnect, the add-on that lets programs on this computer reach a running Anki, listens.
// Nothing but this loopback address is contacted unless the learner changes the setting.
inline constexpr std::string_view DEFAULT_ANKI_CONNECT_URL = "http://127.0.0.1:8765";

// APP_DIR() / "config.json".
std::filesystem::path CONFIG_PATH();

// The default keys in their order: the 18 of the first release, then "anki_connect_url" and
// "send_to_anki" (each accepted card sent to Anki at once); later keys are only ever appended.
// Never changes; callers copy it.
const Json& DEFAULT_CONFIG();

// The defaults with the members of config.json laid over them key by key at the top level
// (a stored member replaces the default whole; unknown keys follow the defaults in file order).
// A missing file gives the defaults. Writes nothing. A file that is not JSON, or not a JSON
// object, is never treated as the defaults (saving would overwrite it): throws vorn::Error of
// kind "ConfigError" naming the file and what is wrong.
Json load_config();

// Writes `cfg` as config.json (two-space configuration form), replacing the file atomically;
// creates APP_DIR with its parents.
void save_config(const Json& cfg);

// The languages the learner wants text recognized in: "recognition_languages" of the
// configuration (engine codes joined by "+", such as "deu+eng"), or empty text (the locale's).
std::string recognition_languages_of(const Json& cfg);

// The first field of cfg["resource_match"] (in stored order) any of whose needles occurs in the
// Unicode lower-cased document name; empty text when none does. Needles are compared as stored.
std::string resource_field_for(std::string_view document, const Json& cfg);

}  // namespace vorn
