// The secret store on a Secret Service (GNOME Keyring, KeePassXC, ...) through libsecret. Items
// carry the attributes service and account; they are matched by those two alone, whatever schema
// name another client stored them under. Secrets travel over D-Bus only, never through argv.
#include "vorn/base/secret_store.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <libsecret/secret.h>

namespace vorn {

namespace {

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "org.tavrin.Vorn.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// The error's text says nothing about the secret; it is dropped, since callers only learn
// success or failure.
void drop(GError* error) {
    if (error != nullptr) g_error_free(error);
}

// A session bus to ask, without starting one: when neither DBUS_SESSION_BUS_ADDRESS nor the
// runtime folder's "bus" socket names one, GIO would launch a private bus through X11 on every
// call (slow, and the daemons outlive us), and no Secret Service could answer on it anyway.
bool session_bus_available() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string secret_lookup(std::string_view service, std::string_view account) {
    if (!session_bus_available()) return {};
    std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service", s.c_str(),
                                                "account", a.c_str(), nullptr);
    drop(error);
    if (secret == nullptr) return {};
    std::string out(secret);
    secret_password_free(secret);  // wipes the memory before freeing it
    return out;
}

bool secret_store(std::string_view service, std::string_view account, std::string_view label,
                  std::string_view secret) {
    if (!session_bus_available()) return false;
    std::string s(service), a(account), l(label), value(secret);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, l.c_str(),
                                             value.c_str(), nullptr, &error, "service", s.c_str(), "account",
                                             a.c_str(), nullptr);
    drop(error);
    return ok == TRUE;
}

bool secret_clear(std::string_view service, std::string_view account) {
    if (!session_bus_available()) return false;
    std::string s(service), a(account);
    GError* error = nullptr;
    secret_password_clear_sync(credential_schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                               nullptr);
    bool failed = error != nullptr;
    drop(error);
    return !failed;
}

}  // namespace vorn
