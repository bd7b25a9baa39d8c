#include "platform/linux/portal.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace vorn::platform::portal {

GDBusConnection* bus() {
    static std::mutex m;
    static GDBusConnection* connection = nullptr;
    static std::string registered_with;  // the portal instance (its unique name) told who we are
    std::lock_guard<std::mutex> lock(m);
    if (!connection) connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!connection) return nullptr;
    // A portal that was restarted (or started on demand since) has not heard of us yet.
    std::string owner;
    if (GVariant* r = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", BUS_NAME),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr)) {
        const gchar* name = nullptr;
        g_variant_get(r, "(&s)", &name);
        owner = name ? name : "";
        g_variant_unref(r);
    }
    if (owner != registered_with) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        // Without an owner yet, the call starts the portal where it can be started on demand.
        GVariant* r = g_dbus_connection_call_sync(connection, BUS_NAME, OBJECT_PATH, "org.freedesktop.host.portal.Registry",
                                                  "Register", g_variant_new("(sa{sv})", APP_ID, &options), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        if (r) g_variant_unref(r);  // a portal without the registry answers an error: nothing to do
        registered_with = owner;
    }
    return connection;
}

bool offers(const char* interface) {
    GDBusConnection* c = bus();
    if (!c) return false;
    GVariant* r = g_dbus_connection_call_sync(c, BUS_NAME, OBJECT_PATH, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

std::string new_token() {
    static std::atomic<int> counter{0};
    return "tavrin" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

namespace {

std::string sender_element() {
    GDBusConnection* c = bus();
    const gchar* unique = c ? g_dbus_connection_get_unique_name(c) : nullptr;
    std::string sender = unique && *unique == ':' ? unique + 1 : (unique ? unique : "");
    for (char& ch : sender)
        if (ch == '.') ch = '_';
    return sender;
}

}  // namespace

std::string request_path(const std::string& token) {
    return std::string(OBJECT_PATH) + "/request/" + sender_element() + "/" + token;
}

std::string session_path(const std::string& token) {
    return std::string(OBJECT_PATH) + "/session/" + sender_element() + "/" + token;
}

}  // namespace vorn::platform::portal
