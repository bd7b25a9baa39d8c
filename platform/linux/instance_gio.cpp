// Reaching the running instance on GIO alone. A GApplication that handles command lines (the
// desktop shell's Application) owns its id as a name on the session bus and serves the method
// org.gtk.Application.CommandLine at the path made from the id; a later start of a GApplication
// finds that name taken and calls the method with its arguments and platform data, then waits for
// the answer (the exit status), meanwhile serving org.gtk.private.CommandLine for what the
// instance prints on its terminal. This file makes the same call, in the same form, without the
// toolkit that GtkApplication would load first.
//
// The platform data is what GLib and GTK put in it: the working folder ("cwd", as bytes) and the
// desktop's startup id ("desktop-startup-id"), and, as newer GLib versions add, the Wayland
// activation token ("activation-token"). A start from a Wayland desktop carries its token in
// XDG_ACTIVATION_TOKEN, which GTK 3 does not pass on: it also goes as the startup id when there is
// no other (as the Application does for its own later starts).

#include "platform/instance.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace vorn::platform {

namespace {

constexpr const char* COMMAND_LINE_PATH = "/org/gtk/Application/CommandLine";
constexpr const char* COMMAND_LINE_XML =
    "<node><interface name='org.gtk.private.CommandLine'>"
    "<method name='Print'><arg type='s' name='message' direction='in'/></method>"
    "<method name='PrintError'><arg type='s' name='message' direction='in'/></method>"
    "</interface></node>";

// GApplication's object path for an id: "/" and the id, dots as slashes, dashes as underscores.
std::string object_path(const std::string& id) {
    std::string path = "/" + id;
    for (char& c : path) {
        if (c == '.') c = '/';
        else if (c == '-') c = '_';
    }
    return path;
}

// The unique bus name that owns `id` now, or empty.
std::string owner_of(GDBusConnection* bus, const std::string& id) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "GetNameOwner", g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(s)"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!r) return {};
    const gchar* unique = nullptr;
    g_variant_get(r, "(&s)", &unique);
    std::string owner = unique ? unique : "";
    g_variant_unref(r);
    return owner;
}

struct Call {
    GDBusConnection* bus = nullptr;
    std::string id;
    GMainLoop* loop = nullptr;
    std::optional<int> status;
    bool gone = false;  // no instance took the call
};

void on_print(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    const auto* call = static_cast<const Call*>(data);
    // Only the instance that owns the application's name prints here.
    if (!sender || owner_of(call->bus, call->id) != sender) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "only the running instance prints here");
        return;
    }
    const gchar* message = nullptr;
    g_variant_get(parameters, "(&s)", &message);
    std::FILE* out = std::strcmp(method, "PrintError") == 0 ? stderr : stdout;
    std::fputs(message, out);
    std::fflush(out);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        gint32 status = 0;
        g_variant_get(reply, "(i)", &status);
        call->status = status;
        g_variant_unref(reply);
    } else {
        // No instance owns the name, or the one that did ended before it answered (the call has no
        // time limit, so no answer means it left the bus): the caller starts the application,
        // which takes the switches.
        call->gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) || owner_of(call->bus, call->id).empty();
        if (!call->gone) {
            std::fprintf(stderr, "the running instance did not take the command: %s\n", error->message);
            call->status = 1;
        }
        g_error_free(error);
    }
    g_main_loop_quit(call->loop);
}

GVariant* platform_data() {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    gchar* cwd = g_get_current_dir();
    g_variant_builder_add(&builder, "{sv}", "cwd", g_variant_new_bytestring(cwd));
    g_free(cwd);
    const gchar* token = g_getenv("XDG_ACTIVATION_TOKEN");
    const gchar* startup_id = g_getenv("DESKTOP_STARTUP_ID");
    if (!startup_id || !*startup_id) startup_id = token;
    if (startup_id && *startup_id && g_utf8_validate(startup_id, -1, nullptr))
        g_variant_builder_add(&builder, "{sv}", "desktop-startup-id", g_variant_new_string(startup_id));
    if (token && *token && g_utf8_validate(token, -1, nullptr))
        g_variant_builder_add(&builder, "{sv}", "activation-token", g_variant_new_string(token));
    return g_variant_builder_end(&builder);
}

}  // namespace

std::optional<int> hand_to_running_instance(const std::string& id, const std::vector<std::string>& args) {
    if (!g_application_id_is_valid(id.c_str())) return std::nullopt;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return std::nullopt;  // no session bus: no instance can be found, as the Application finds none
    std::optional<int> status;
    {
        Call call;
        call.bus = bus;
        call.id = id;

        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        call.loop = g_main_loop_new(context, FALSE);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(COMMAND_LINE_XML, nullptr);
        static const GDBusInterfaceVTable vtable = {on_print, nullptr, nullptr, {}};
        guint object = g_dbus_connection_register_object(bus, COMMAND_LINE_PATH, node->interfaces[0], &vtable, &call,
                                                         nullptr, nullptr);
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        // As GApplication's own call, to the application's name: no time limit, the instance
        // answers once it has run the command. Nothing is started for a name that nobody owns.
        g_dbus_connection_call(bus, id.c_str(), object_path(id).c_str(), "org.gtk.Application", "CommandLine",
                               g_variant_new("(o^aay@a{sv})", COMMAND_LINE_PATH, argv.data(), platform_data()),
                               G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT, nullptr, on_done, &call);
        g_main_loop_run(call.loop);
        status = call.status;
        if (object) g_dbus_connection_unregister_object(bus, object);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(call.loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    // Whatever is still queued for the instance goes out before this process ends.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return status;
}

}  // namespace vorn::platform
