#pragma once
// The credentials (API keys, workspace id, invite code) from the environment, a developer's .env
// file and the desktop's secret store.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Service attribute of every credential item in the secret store; the account is the
// credential's name, which is also its environment variable.
inline constexpr std::string_view KEYCHAIN_SERVICE = "anki-vorn";

// The credential names, in the order they are listed to the learner.
inline constexpr std::string_view ANTHROPIC_API_KEY = "ANTHROPIC_API_KEY";
inline constexpr std::string_view ANTHROPIC_WORKSPACE_ID = "ANTHROPIC_WORKSPACE_ID";
inline constexpr std::string_view OPENAI_API_KEY = "OPENAI_API_KEY";
inline constexpr std::string_view VORN_INVITE_CODE = "VORN_INVITE_CODE";
// The API key set in AnkiConnect's own configuration ("apiKey"), when the learner set one.
inline constexpr std::string_view ANKICONNECT_API_KEY = "ANKICONNECT_API_KEY";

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
