#pragma once
// The application folder, the configuration file over its defaults, and the credentials
// (API keys, workspace id, invite code) from the environment, a developer's .env file and the
// desktop's secret store.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/json.hpp"

namespace vorn {

// Service attribute of every credential item in the secret store; the account is the
// credential's name, which is also its environment variable.
inline constexpr std::string_view KEYCHAIN_SERVICE = "anki-vorn";

// Default base URLs. The hosted client uses DEFAULT_HOSTED_SERVER as its own default, so the
// configuration default and the client's fallback never disagree.
inline constexpr std::string_view DEFAULT_HOSTED_SERVER = "https://api.tavrin.app";
inline constexpr std::string_view DEFAULT_OPENAI_BASE_URL = "https://api.openai.com/v1";

// The credential names, in the order they are listed to the learner.
inline constexpr std::string_view ANTHROPIC_API_KEY = "ANTHROPIC_API_KEY";
inline constexpr std::string_view ANTHROPIC_WORKSPACE_ID = "ANTHROPIC_WORKSPACE_ID";
inline constexpr std::string_view OPENAI_API_KEY = "OPENAI_API_KEY";
inline constexpr std::string_view VORN_INVITE_CODE = "VORN_INVITE_CODE";

// The application folder: $ANKIVORN_HOME when that variable is set and not empty (taken as given),
// otherwise $XDG_DATA_HOME/AnkiVorn, by default ~/.local/share/AnkiVorn. Re-read on every call (tests point it elsewhere); nothing is created.
std::filesystem::path APP_DIR();
// APP_DIR() / "config.json".
std::filesystem::path CONFIG_PATH();

// The 18 default keys in their order. Never changes; callers copy it.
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

// The first field of cfg["resource_match"] (in stored order) any of whose needles occurs in the
// Unicode lower-cased document name; empty text when none does. Needles are compared as stored.
std::string resource_field_for(std::string_view document, const Json& cfg);

// The secret of service "anki-vorn" and this account, surrounding white space removed; empty
// text when there is none or the secret store does not answer.
std::string keychain_get(std::string_view account);
// Stores (creating or replacing) the secret; an empty secret deletes the item and always
// reports true. Returns false when the store fails. The secret never appears in a command's
// arguments, a log or an error.
bool keychain_set(std::string_view account, std::string_view secret);

// Synchronised access to the credential variables of the process environment: a reader on any
// thread sees the whole old or the whole new value. All reads and writes of credential variables
// go through these (never getenv/setenv directly). An unset variable reads as empty text.
std::string credential_env(std::string_view name);
void set_credential_env(std::string_view name, std::string_view value);
// Removes the variable from the environment.
void clear_credential_env(std::string_view name);

// A credential looked up as everywhere in the system: the environment variable when it is not
// empty, otherwise the secret store's item of that name (possibly empty).
std::string lookup_credential(std::string_view name);

// For ANTHROPIC_API_KEY and then ANTHROPIC_WORKSPACE_ID: when the environment has no non-empty
// value, copy a non-empty secret-store value into it. The environment wins.
void load_credentials_into_env();

// The .env candidates: ".env" in the current working folder, then ".env" in the installation's
// root folder (install_root(): the source tree for a build, {prefix}/share/tavrin when installed).
std::vector<std::filesystem::path> _env_candidates();

// Reads the first existing candidate (default: _env_candidates()) into the environment, never
// replacing a variable that exists (even empty), then runs load_credentials_into_env().
// Lines without "=" or starting with "#" are skipped; the value is trimmed, then loses every
// double quote at either end, then every single quote at either end.
void _load_env();
void _load_env(const std::vector<std::filesystem::path>& candidates);
// The .env part of _load_env alone, without the secret store (for the command line's quick
// launcher, whose own commands use no credential and which hands every other command to a program
// that runs the whole _load_env).
void _load_env_file(const std::vector<std::filesystem::path>& candidates = _env_candidates());

}  // namespace vorn
