// Global shortcuts on Wayland desktops: the GlobalShortcuts portal over GDBus, and GNOME's custom
// keybindings through GSettings.

#include "platform/desktop_shortcuts.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>

#include "platform/hotkeys.hpp"
#include "platform/linux/gtk_support.hpp"
#include "platform/linux/portal.hpp"
#include "platform/shortcut_keys.hpp"
#include "vorn/base/error.hpp"

namespace vorn::platform {

namespace {

// An unset variable and an empty one both come back as an empty string, so callers need only one
// test, and getenv's null never reaches std::string.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Matches a whole entry of the colon-separated list, ignoring ASCII case. Both sides are wrapped
// in colons: "ubuntu:GNOME" becomes ":ubuntu:gnome:", which contains ":gnome:", while
// "GNOME-Classic" alone becomes ":gnome-classic:" and does not match.
bool has_desktop(const std::string& current, const char* name) {
    std::string names = ":" + current + ":";
    std::string lower;
    for (char c : names) lower += static_cast<char>(g_ascii_tolower(c));
    std::string want = ":" + std::string(name) + ":";
    for (char& c : want) c = static_cast<char>(g_ascii_tolower(c));
    return lower.find(want) != std::string::npos;
}

}  // namespace

// Writes a combo in the portal's trigger syntax: control plus shift plus a key whose keysym is "v"
// gives "CTRL+SHIFT+v". The modifiers come out in this fixed order whatever their order in the
// combo. It relies on shortcut_key having an entry for the code that parse returns.
std::string portal_trigger(std::string_view combo) {
    auto [code, mask] = parse(combo);
    std::string s;
    if (mask & controlKey) s += "CTRL+";
    if (mask & optionKey) s += "ALT+";
    if (mask & shiftKey) s += "SHIFT+";
    if (mask & cmdKey) s += "LOGO+";
    return s + shortcut_key(code)->keysym;
}

// The same translation as portal_trigger, but in GTK's accelerator syntax, where the modifiers are
// bracketed and nothing separates them from the key: "<Control><Shift>v".
std::string gtk_accelerator(std::string_view combo) {
    auto [code, mask] = parse(combo);
    std::string s;
    if (mask & controlKey) s += "<Control>";
    if (mask & optionKey) s += "<Alt>";
    if (mask & shiftKey) s += "<Shift>";
    if (mask & cmdKey) s += "<Super>";
    return s + shortcut_key(code)->keysym;
}

// The first match wins, so the order matters. GNOME and KDE are recognised by name whatever the
// session type, so GNOME on X11 still gives "gnome". "x11" is a last resort, and needs the absence
// of any Wayland sign, because a Wayland session with XWayland sets DISPLAY too. An empty result
// means that nothing was recognised.
std::string desktop_kind() {
    const std::string current = env("XDG_CURRENT_DESKTOP");
    const bool wayland = env("XDG_SESSION_TYPE") == "wayland" || !env("WAYLAND_DISPLAY").empty();
    if (has_desktop(current, "GNOME")) return "gnome";
    if (has_desktop(current, "KDE")) return "kde";
    if (!env("SWAYSOCK").empty() || has_desktop(current, "sway")) return "sway";
    if (!env("HYPRLAND_INSTANCE_SIGNATURE").empty() || has_desktop(current, "Hyprland")) return "hyprland";
    if (has_desktop(current, "river")) return "river";
    if (has_desktop(current, "labwc")) return "labwc";
    if (!wayland && !env("DISPLAY").empty()) return "x11";
    return "";
}

// ---- The GlobalShortcuts portal ---------------------------------------------------------------------

namespace {

constexpr const char* SHORTCUTS_INTERFACE = "org.freedesktop.portal.GlobalShortcuts";

// A string member that some desktops send as an object path and others as a string.
std::string lookup_text(GVariant* dict, const char* key) {
    // The null type accepts a value of any type here, which leaves the choice to the check below.
    // A null dict, a missing key and a value of another type all end as an empty string.
    GVariant* v = dict ? g_variant_lookup_value(dict, key, nullptr) : nullptr;
    if (!v) return "";
    std::string out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return out;
}

}  // namespace

// Holds at most one portal session and one outstanding request. It is shared so that the D-Bus
// callbacks, which can run after the owner is gone, can hold weak pointers and do nothing once the
// lock fails.
struct PortalShortcuts::Impl : std::enable_shared_from_this<PortalShortcuts::Impl> {
    Activated on_activated;
    std::string session;
    // For both subscription ids, 0 means not subscribed; whoever unsubscribes must also reset the
    // id.
    guint activated_sub = 0;
    guint request_sub = 0;
    int attempt = 0;  // a newer bind makes the answers to an older one moot

    using Handler = std::function<void(guint32 response, GVariant* results)>;

    // Calls a portal method whose answer comes as a Response on the request object of `token`.
    void request(const char* method, GVariant* params, const std::string& token, Handler handler) {
        GDBusConnection* bus = portal::bus();
        // There is one slot for a pending request, so a new request drops the handler of the one
        // before it without calling it.
        if (request_sub) g_dbus_connection_signal_unsubscribe(bus, request_sub);
        struct Pending {
            std::weak_ptr<Impl> self;
            Handler handler;
        };
        auto* pending = new Pending{weak_from_this(), std::move(handler)};
        // Subscribed before the method is called: the object path follows from the token, so a
        // Response that arrives very early is still caught.
        request_sub = g_dbus_connection_signal_subscribe(
            bus, portal::BUS_NAME, "org.freedesktop.portal.Request", "Response", portal::request_path(token).c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p, gpointer data) {
                auto* pend = static_cast<Pending*>(data);
                auto self = pend->self.lock();
                if (!self) return;
                guint32 response = 2;
                GVariant* results = nullptr;
                g_variant_get(p, "(u@a{sv})", &response, &results);
                // Copied out first, because ending the subscription releases the Pending that owns
                // the handler.
                Handler h = pend->handler;
                g_dbus_connection_signal_unsubscribe(c, self->request_sub);  // frees `pend`
                // Cleared before the handler runs, since the handler may itself call request(), as
                // the CreateSession one does for BindShortcuts. Clearing it afterwards would lose
                // the id of that new subscription.
                self->request_sub = 0;
                gtk::guarded("hotkeys", [&] { h(response, results); });
                if (results) g_variant_unref(results);
            },
            pending, [](gpointer data) { delete static_cast<Pending*>(data); });
        // Remembers which bind the call belongs to, so that its late failure cannot end a newer
        // one.
        struct Call {
            std::weak_ptr<Impl> self;
            int attempt;
        };
        // The 30 seconds cover only the method's immediate reply, the request handle. The Response
        // may take as long as the user needs to answer a dialog. The call consumes the floating
        // `params`.
        g_dbus_connection_call(
            bus, portal::BUS_NAME, portal::OBJECT_PATH, SHORTCUTS_INTERFACE, method, params, G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                GError* error = nullptr;
                GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                // The handle itself is not needed, because the token already gave the path; a
                // successful reply leaves everything to the Response handler.
                if (r) g_variant_unref(r);
                auto self = call->self.lock();
                // An error counts only while its own bind is current and a Response is still
                // awaited. After a newer bind, or once the answer has come, it is dropped.
                if (error && self && self->attempt == call->attempt && self->request_sub) {
                    // No Response will come: answer as a failed request.
                    std::string message = error->message;
                    g_dbus_connection_signal_unsubscribe(portal::bus(), self->request_sub);
                    self->request_sub = 0;
                    if (self->failed) self->failed(message);
                }
                if (error) g_error_free(error);
            },
            new Call{weak_from_this(), attempt});
    }
    // Set by bind() before its first request; it reports a method call that failed outright, where
    // the Response handler will not run.
    std::function<void(const std::string&)> failed;

    // Run before each new bind and on destruction. Dropping the request subscription means that a
    // bind still waiting for its answer never has its `done` called. The Close call has no
    // callback, so nothing waits for it, and calling this with nothing open is harmless.
    void close_session() {
        GDBusConnection* bus = portal::bus();
        if (activated_sub && bus) g_dbus_connection_signal_unsubscribe(bus, activated_sub);
        activated_sub = 0;
        if (request_sub && bus) g_dbus_connection_signal_unsubscribe(bus, request_sub);
        request_sub = 0;
        if (!session.empty() && bus)
            g_dbus_connection_call(bus, portal::BUS_NAME, session.c_str(), "org.freedesktop.portal.Session", "Close",
                                   nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
        session.clear();
    }

    void listen() {
        struct Listener {
            std::weak_ptr<Impl> self;
        };
        activated_sub = g_dbus_connection_signal_subscribe(
            // The session is matched here: a match on an object path as the first argument is not
            // understood by every GLib.
            portal::bus(), portal::BUS_NAME, SHORTCUTS_INTERFACE, "Activated", portal::OBJECT_PATH, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p, gpointer data) {
                auto self = static_cast<Listener*>(data)->self.lock();
                // The signature is checked first because g_variant_get requires a value that fits
                // its format string.
                if (!self || !g_variant_is_of_type(p, G_VARIANT_TYPE("(osta{sv})"))) return;
                const gchar* session = nullptr;
                const gchar* id = nullptr;
                GVariant* options = nullptr;
                // The "&" strings are borrowed from the signal's parameters, the null skips the
                // timestamp, and "@a{sv}" hands over a reference, which is why both paths below
                // release `options`.
                g_variant_get(p, "(&o&st@a{sv})", &session, &id, nullptr, &options);
                if (!session || self->session != session) {
                    if (options) g_variant_unref(options);
                    return;
                }
                std::string token = lookup_text(options, "activation_token");
                if (options) g_variant_unref(options);
                std::string which = id ? id : "";
                // A copy, so the callback may destroy the PortalShortcuts, which clears
                // on_activated, while it is still running.
                Activated cb = self->on_activated;
                // The window the shortcut opens may take the focus with the desktop's token.
                gtk::set_activation_token(token);
                if (cb) gtk::guarded("hotkeys", [&] { cb(which, token); });
            },
            new Listener{weak_from_this()}, [](gpointer data) { delete static_cast<Listener*>(data); });
    }
};

PortalShortcuts::PortalShortcuts(Activated on_activated) : impl_(std::make_shared<Impl>()) {
    impl_->on_activated = std::move(on_activated);
}

PortalShortcuts::~PortalShortcuts() {
    impl_->close_session();
    // A D-Bus callback in progress may keep the Impl alive a little longer; with this cleared it
    // no longer holds what the owner captured.
    impl_->on_activated = nullptr;
}

bool PortalShortcuts::available() { return portal::offers(SHORTCUTS_INTERFACE); }

// Replaces the whole set of shortcuts in a new session: CreateSession, then BindShortcuts from its
// answer. The outcome arrives later through `done`, with an empty error text on success; without a
// session bus `done` runs before this returns. The list is built before the old session closes, so
// an exception from portal_trigger leaves the current shortcuts in place.
void PortalShortcuts::bind(const std::vector<ShortcutRequest>& shortcuts, Bound done) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& s : shortcuts) {
        GVariantBuilder info;
        g_variant_builder_init(&info, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&info, "{sv}", "description", g_variant_new_string(s.description.c_str()));
        // Only a wish: the desktop may assign another trigger, and the one it reports is read back
        // from "trigger_description" below.
        g_variant_builder_add(&info, "{sv}", "preferred_trigger", g_variant_new_string(portal_trigger(s.combo).c_str()));
        g_variant_builder_add(&list, "(sa{sv})", s.id.c_str(), &info);
    }
    // Sinking the floating reference keeps the list alive until the CreateSession answer arrives,
    // long after this function has returned.
    GVariant* shortcut_list = g_variant_ref_sink(g_variant_builder_end(&list));

    Impl& d = *impl_;
    d.close_session();
    ++d.attempt;
    if (!portal::bus()) {
        g_variant_unref(shortcut_list);
        done({}, "no session bus");
        return;
    }
    d.failed = [done](const std::string& message) { done({}, message); };

    // Two separate tokens: the first names the request object that carries the Response, the
    // second the session itself.
    const std::string create_token = portal::new_token();
    const std::string session_token = portal::new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(create_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    std::weak_ptr<Impl> weak = impl_;
    d.request("CreateSession", g_variant_new("(a{sv})", &options), create_token,
              [weak, shortcut_list, done](guint32 response, GVariant* results) {
                  auto self = weak.lock();
                  std::string session = lookup_text(results, "session_handle");
                  if (!self || response != 0 || session.empty()) {
                      g_variant_unref(shortcut_list);
                      done({}, response == 1 ? "the desktop's shortcut session was declined"
                                             : "the desktop could not open a shortcut session");
                      return;
                  }
                  // The session is stored before listening, as the listener compares against it,
                  // and listening starts before the bind so that no early activation is missed.
                  self->session = session;
                  self->listen();
                  const std::string bind_token = portal::new_token();
                  GVariantBuilder opts;
                  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
                  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(bind_token.c_str()));
                  GVariant* params = g_variant_new("(o@a(sa{sv})sa{sv})", session.c_str(), shortcut_list, "", &opts);
                  // "@" made `params` take its own reference to the list, so the one held since
                  // bind() can go.
                  g_variant_unref(shortcut_list);
                  self->request("BindShortcuts", params, bind_token, [done](guint32 code, GVariant* res) {
                      if (code != 0) {
                          done({}, code == 1 ? "the shortcuts were not accepted" : "the desktop could not bind the shortcuts");
                          return;
                      }
                      std::vector<BoundShortcut> bound;
                      GVariant* list = res ? g_variant_lookup_value(res, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
                      if (list) {
                          GVariantIter it;
                          g_variant_iter_init(&it, list);
                          const gchar* id = nullptr;
                          GVariant* info = nullptr;
                          // Each round hands over a new reference to `info`, while `id` is only
                          // borrowed and is copied into `bound`. Results without a "shortcuts"
                          // list still count as success, with nothing listed.
                          while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &info)) {
                              bound.push_back({id, lookup_text(info, "trigger_description")});
                              g_variant_unref(info);
                          }
                          g_variant_unref(list);
                      }
                      done(std::move(bound), "");
                  });
              });
}

// ---- GNOME's custom keybindings ---------------------------------------------------------------------

namespace {

constexpr const char* MEDIA_KEYS = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* CUSTOM_KEYBINDING = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* CUSTOM_PATH = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
constexpr const char* OUR_PREFIX = "tavrin-";

// The id "toggle" gives a path ending in "custom-keybindings/tavrin-toggle/". GSettings requires
// the trailing slash.
std::string our_path(const std::string& id) { return std::string(CUSTOM_PATH) + OUR_PREFIX + id + "/"; }

// Searching backwards from position 0 can match only at the start, so this is a prefix test. It is
// what separates our entries from the user's own.
bool is_ours(const std::string& path) { return path.rfind(std::string(CUSTOM_PATH) + OUR_PREFIX, 0) == 0; }

// Looks the schema up without creating settings, because g_settings_new aborts the program when a
// schema is not installed. Null means not found; otherwise the caller must unref the result.
GSettingsSchema* schema(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    return source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
}

std::vector<std::string> strv(GSettings* s, const char* key) {
    std::vector<std::string> out;
    gchar** v = g_settings_get_strv(s, key);
    for (gchar** p = v; p && *p; ++p) out.emplace_back(*p);
    g_strfreev(v);
    return out;
}

}  // namespace

bool gnome_keybindings_available() {
    GSettingsSchema* a = schema(MEDIA_KEYS);
    GSettingsSchema* b = schema(CUSTOM_KEYBINDING);
    bool ok = a && b && g_settings_schema_has_key(a, "custom-keybindings");
    if (a) g_settings_schema_unref(a);
    if (b) g_settings_schema_unref(b);
    return ok;
}

// Makes `ours` the complete set of this program's keybindings; an empty vector removes them all.
// Entries under other paths keep their order, with repeated paths reduced to one. For example,
// with custom0, tavrin-a and tavrin-b stored and only "a" wanted, the list becomes custom0,
// tavrin-a, and the settings of tavrin-b are reset.
void set_gnome_keybindings(const std::vector<GnomeKeybinding>& ours) {
    if (!gnome_keybindings_available())
        throw Error("ShortcutError", "GNOME's keyboard settings are not installed here");
    std::vector<std::string> accels;
    for (const auto& k : ours) accels.push_back(gtk_accelerator(k.combo));  // parse failures before any change

    GSettings* media = g_settings_new(MEDIA_KEYS);
    std::vector<std::string> before = strv(media, "custom-keybindings");
    std::vector<std::string> after;
    for (const auto& p : before)
        if (!is_ours(p) && std::find(after.begin(), after.end(), p) == after.end()) after.push_back(p);
    for (size_t i = 0; i < ours.size(); ++i) {
        const std::string path = our_path(ours[i].id);
        // The schema is relocatable, so each keybinding needs its own path. Its values are written
        // before the path enters the list further down.
        GSettings* k = g_settings_new_with_path(CUSTOM_KEYBINDING, path.c_str());
        g_settings_set_string(k, "name", ours[i].name.c_str());
        g_settings_set_string(k, "command", ours[i].command.c_str());
        g_settings_set_string(k, "binding", accels[i].c_str());
        g_object_unref(k);
        after.push_back(path);
    }
    // Ours that are no longer wanted lose their settings as well as their place in the list.
    for (const auto& p : before) {
        if (!is_ours(p) || std::find(after.begin(), after.end(), p) != after.end()) continue;
        GSettings* k = g_settings_new_with_path(CUSTOM_KEYBINDING, p.c_str());
        for (const char* key : {"name", "command", "binding"}) g_settings_reset(k, key);
        g_object_unref(k);
    }
    // These pointers refer to the strings in `after`, which must not change until the list has
    // been written; the closing null marks its end.
    std::vector<const gchar*> list;
    for (const auto& p : after) list.push_back(p.c_str());
    list.push_back(nullptr);
    g_settings_set_strv(media, "custom-keybindings", list.data());
    g_object_unref(media);
    // Waits for the writes to finish, which otherwise happen in the background and could be lost
    // if the process ended soon after.
    g_settings_sync();
}

std::vector<std::string> gnome_keybindings() {
    std::vector<std::string> ids;
    if (!gnome_keybindings_available()) return ids;
    GSettings* media = g_settings_new(MEDIA_KEYS);
    const std::string prefix = std::string(CUSTOM_PATH) + OUR_PREFIX;
    // Undoes our_path by cutting off the prefix and the final slash: for "tavrin-toggle/" seven
    // characters follow the prefix and six are kept, "toggle". A path with nothing but the slash
    // after the prefix has no id and is skipped.
    for (const auto& p : strv(media, "custom-keybindings"))
        if (is_ours(p) && p.size() > prefix.size() + 1) ids.push_back(p.substr(prefix.size(), p.size() - prefix.size() - 1));
    g_object_unref(media);
    return ids;
}

}  // namespace vorn::platform
