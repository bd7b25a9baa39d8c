/*
 * Resolves credentials from the process environment and the desktop's secret store, with a
 * non-empty environment value taking precedence. Startup loading fills the environment, so later
 * environment reads find the values there.
 */
#include "vorn/settings/credentials.hpp"

#include "vorn/base/secret_store.hpp"
#include "vorn/base/unicode.hpp"

namespace fs = std::filesystem;

namespace vorn {

std::string keychain_get(std::string_view account) {
    return uni::trim(secret_lookup(KEYCHAIN_SERVICE, account));
}

bool keychain_set(std::string_view account, std::string_view secret) {
    if (secret.empty()) {
        secret_clear(KEYCHAIN_SERVICE, account);
        return true;
    }
    std::string label = std::string(KEYCHAIN_SERVICE) + ": " + std::string(account);
    return secret_store(KEYCHAIN_SERVICE, account, label, secret);
}

std::string lookup_credential(std::string_view name) {
    std::string value = credential_env(name);
    return value.empty() ? keychain_get(name) : value;
}

void load_credentials_into_env() {
    for (std::string_view name : {ANTHROPIC_API_KEY, ANTHROPIC_WORKSPACE_ID}) {
        // An existing but empty variable counts as missing here, although the .env step leaves it
        // alone.
        if (!credential_env(name).empty()) continue;
        std::string value = keychain_get(name);
        if (!value.empty()) set_credential_env(name, value);
    }
}

void _load_env() { _load_env(_env_candidates()); }

void _load_env(const std::vector<fs::path>& candidates) {
    // The .env file goes first: a non-empty value it sets keeps the secret store's from being
    // copied in.
    _load_env_file(candidates);
    load_credentials_into_env();
}

}  // namespace vorn
