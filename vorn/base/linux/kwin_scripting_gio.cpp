// KWin's scripting interface through GIO. KWin has no call that returns a window: a script is
// loaded from a file (org.kde.kwin.Scripting.loadScript), run through its own object (run on
// /Scripting/Script<id> since Plasma 6, /<id> before), and sends what it read with callDBus to an
// object this process exports on a connection of its own; then the script is unloaded. Every
// exchange runs on a private main context, so the whole query ends by its deadline.

#include "vorn/base/linux/kwin_scripting.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/processes.hpp"

namespace fs = std::filesystem;

namespace vorn::kwin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* KWIN_NAME = "org.kde.KWin";
constexpr const char* SCRIPTING_INTERFACE = "org.kde.kwin.Scripting";
constexpr const char* SCRIPT_INTERFACE = "org.kde.kwin.Script";

// The object KWin's script calls back: the window's resource class and name, its caption and its
// process id (all as strings: callDBus turns script numbers into doubles).
constexpr const char* ANSWER_PATH = "/org/tavrin/Vorn/ActiveWindow";
constexpr const char* ANSWER_INTERFACE = "org.tavrin.Vorn.ActiveWindow";
constexpr const char* ANSWER_METHOD = "Report";
constexpr const char* ANSWER_XML = R"xml(<node>
  <interface name="org.tavrin.Vorn.ActiveWindow">
    <method name="Report">
      <arg type="s" name="resource_class" direction="in"/>
      <arg type="s" name="resource_name" direction="in"/>
      <arg type="s" name="caption" direction="in"/>
      <arg type="s" name="pid" direction="in"/>
    </method>
  </interface>
</node>)xml";

// The script. Plasma 6 calls the active window workspace.activeWindow, Plasma 5
// workspace.activeClient; Plasma 5 gives resource names as bytes (an ArrayBuffer in the script).
// When the active window is one of ours (a Tavrin window over the page being studied), the
// topmost other normal window on the current desktop is the one meant. Whatever fails, the script
// still answers, so that an error costs no waiting.
constexpr const char* SCRIPT = R"js((function () {
    var self = @PID@;
    function text(value) {
        if (value === undefined || value === null) return "";
        if (typeof value === "string") return value;
        if (typeof ArrayBuffer !== "undefined" && value instanceof ArrayBuffer) {
            var bytes = new Uint8Array(value), s = "";
            for (var i = 0; i < bytes.length; ++i) s += String.fromCharCode(bytes[i]);
            try { return decodeURIComponent(escape(s)); } catch (e) { return s; }
        }
        return String(value);
    }
    function onCurrentDesktop(w) {
        if (w.onAllDesktops) return true;
        var current = workspace.currentDesktop;
        if (typeof current === "number") return w.desktop === current;
        if (!current || !w.desktops) return false;
        for (var i = 0; i < w.desktops.length; ++i)
            if (w.desktops[i] && w.desktops[i].id === current.id) return true;
        return false;
    }
    var window = null;
    try {
        window = workspace.activeWindow;
        if (window === undefined) window = workspace.activeClient;
        if (window && window.pid === self) {
            window = null;
            var order = workspace.stackingOrder || [];
            for (var i = order.length - 1; i >= 0; --i) {
                var w = order[i];
                if (w && w.normalWindow && !w.minimized && w.pid !== self && onCurrentDesktop(w)) {
                    window = w;
                    break;
                }
            }
        }
    } catch (e) {
        window = null;
    }
    callDBus(@SERVICE@, @PATH@, @INTERFACE@, @METHOD@,
             window ? text(window.resourceClass) : "", window ? text(window.resourceName) : "",
             window ? text(window.caption) : "", window ? String(window.pid) : "0");
})();
)js";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Milliseconds left until `end`, at least 1 (GIO reads 0 and -1 as "its default").
int remaining_ms(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 1, 60000));
}

// The session bus's address, or nothing when this session has none: without an address GIO would
// start a bus of its own (dbus-launch), which a capture must never do.
std::string session_address() {
    std::string address = env("DBUS_SESSION_BUS_ADDRESS");
    if (!address.empty()) return address;
    const std::string runtime = env("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (runtime.empty() || !fs::exists(fs::path(runtime) / "bus", ec)) return "";
    gchar* escaped = g_dbus_address_escape_value((fs::path(runtime) / "bus").c_str());
    address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// The script's file, readable by this user alone, removed with the object: in the runtime folder
// (private to the user), else in a private temporary folder.
class ScriptFile {
public:
    explicit ScriptFile(const std::string& text) {
        const std::string runtime = env("XDG_RUNTIME_DIR");
        std::error_code ec;
        if (!runtime.empty() && fs::is_directory(runtime, ec) && write_in(runtime, text)) return;
        try {
            own_dir_ = make_private_temp_dir("vorn-kwin-");
        } catch (...) {
            return;
        }
        write_in(own_dir_, text);
    }
    ~ScriptFile() {
        std::error_code ec;
        if (!path_.empty()) fs::remove(path_, ec);
        if (!own_dir_.empty()) fs::remove_all(own_dir_, ec);
    }
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    bool write_in(const fs::path& dir, const std::string& text) {
        std::string tmpl = (dir / "vorn-active-window-XXXXXX.js").string();
        int fd = ::mkostemps(tmpl.data(), 3, O_CLOEXEC);  // mode 0600
        if (fd < 0) return false;
        size_t written = 0;
        while (written < text.size()) {
            ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        ::close(fd);
        if (written != text.size()) {
            ::unlink(tmpl.c_str());
            return false;
        }
        path_ = tmpl;
        ok_ = true;
        return true;
    }

    std::string path_;
    fs::path own_dir_;
    bool ok_ = false;
};

std::string replace_all(std::string text, std::string_view key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// One query: a private connection and main context, the answer object, and KWin's answer.
class Query {
public:
    explicit Query(Clock::time_point end) : end_(end), context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
    }
    ~Query() {
        if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        // Let sources the connection left on the context go before the context.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    bool connect() {
        const std::string address = session_address();
        if (address.empty()) return false;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        return bus_ != nullptr;
    }
    GDBusConnection* bus() const { return bus_; }
    const char* unique_name() const { return g_dbus_connection_get_unique_name(bus_); }

    // Exports the answer object; KWin alone (the owner of its name, `kwin`) may call it.
    bool export_answer(const std::string& kwin) {
        kwin_ = kwin;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ANSWER_XML, nullptr);
        if (!node) return false;
        static const GDBusInterfaceVTable vtable = {on_answer, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(bus_, ANSWER_PATH, node->interfaces[0], &vtable, this,
                                                          nullptr, nullptr);
        g_dbus_node_info_unref(node);
        return registration_ != 0;
    }

    bool answered() const { return answered_; }
    const ActiveWindow& window() const { return window_; }

    // A call, waited for on this query's context until its reply, the deadline, or `enough`.
    // `error_name` receives the D-Bus error's name when the call fails.
    Variant call(const char* service, const std::string& path, const char* interface, const char* method,
                 GVariant* args, const GVariantType* reply_type, const std::function<bool()>& enough = nullptr) {
        if (Clock::now() >= end_) {
            if (args) g_variant_unref(g_variant_ref_sink(args));
            return nullptr;
        }
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
        } pending;
        std::unique_ptr<GCancellable, ObjectUnref> cancel(g_cancellable_new());
        g_dbus_connection_call(
            bus_, service, path.c_str(), interface, method, args, reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            remaining_ms(end_), cancel.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                GError* error = nullptr;
                p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error) g_error_free(error);
                p->done = true;
            },
            &pending);
        wait([&] { return pending.done || (enough && enough()); });
        if (!pending.done) {
            g_cancellable_cancel(cancel.get());
            while (!pending.done) g_main_context_iteration(context_, TRUE);
        }
        return Variant(pending.reply);
    }

    // A call whose reply does not matter, sent before the connection closes.
    void send(const char* service, const char* path, const char* interface, const char* method, GVariant* args) {
        g_dbus_connection_call(bus_, service, path, interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               -1, nullptr, nullptr, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

    // Runs this query's context until `ready` or the deadline; whether `ready` came.
    bool wait(const std::function<bool()>& ready) {
        while (!ready()) {
            if (Clock::now() >= end_) return false;
            GSource* timer = g_timeout_source_new(static_cast<guint>(remaining_ms(end_)));
            g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timer, context_);
            g_main_context_iteration(context_, TRUE);
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        return true;
    }

private:
    static void on_answer(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Query*>(data);
        if (!sender || self->kwin_ != sender) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "only the window manager answers here");
            return;
        }
        const gchar *resource_class = nullptr, *resource_name = nullptr, *caption = nullptr, *pid = nullptr;
        g_variant_get(params, "(&s&s&s&s)", &resource_class, &resource_name, &caption, &pid);
        ActiveWindow w;
        w.app = resource_class;
        w.instance = resource_name;
        w.title = caption;
        gchar* rest = nullptr;
        gint64 number = g_ascii_strtoll(pid, &rest, 10);
        if (rest != pid && *rest == '\0' && number > 0 && number <= INT32_MAX) w.pid = static_cast<long>(number);
        if (!self->answered_) {
            self->window_ = std::move(w);
            self->answered_ = true;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    Clock::time_point end_;
    GMainContext* context_;
    GDBusConnection* bus_ = nullptr;
    guint registration_ = 0;
    std::string kwin_;
    bool answered_ = false;
    ActiveWindow window_;
};

bool names_desktop(const std::string& list, std::string_view name) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (g_ascii_strncasecmp(list.c_str() + start, name.data(), name.size()) == 0 && end - start == name.size())
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

bool plasma_wayland_session() {
    const bool wayland = env("XDG_SESSION_TYPE") == "wayland" || !env("WAYLAND_DISPLAY").empty();
    return wayland && names_desktop(env("XDG_CURRENT_DESKTOP"), "KDE");
}

std::optional<ActiveWindow> active_window(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    Query query(end);
    if (!query.connect()) return std::nullopt;

    // KWin present: the owner of its name, the one sender the answer is taken from.
    Variant owner = query.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", g_variant_new("(s)", KWIN_NAME), G_VARIANT_TYPE("(s)"));
    if (!owner) return std::nullopt;
    const gchar* kwin = nullptr;
    g_variant_get(owner.get(), "(&s)", &kwin);
    if (!query.export_answer(kwin)) return std::nullopt;

    const long self = static_cast<long>(getpid());
    std::string script = SCRIPT;
    script = replace_all(std::move(script), "@PID@", std::to_string(self));
    script = replace_all(std::move(script), "@SERVICE@", Json(query.unique_name()).dump());
    script = replace_all(std::move(script), "@PATH@", Json(ANSWER_PATH).dump());
    script = replace_all(std::move(script), "@INTERFACE@", Json(ANSWER_INTERFACE).dump());
    script = replace_all(std::move(script), "@METHOD@", Json(ANSWER_METHOD).dump());
    ScriptFile file(script);
    if (!file.ok()) return std::nullopt;

    // A name of its own for every load: a script of an earlier query may still be loaded.
    static std::atomic<unsigned> loads{0};
    const std::string plugin = "vorn-active-window-" + std::to_string(self) + "-" + std::to_string(++loads);
    Variant loaded = query.call(KWIN_NAME, "/Scripting", SCRIPTING_INTERFACE, "loadScript",
                                g_variant_new("(ss)", file.path().c_str(), plugin.c_str()), G_VARIANT_TYPE("(i)"));
    if (!loaded) return std::nullopt;
    gint32 id = -1;
    g_variant_get(loaded.get(), "(i)", &id);
    if (id < 0) return std::nullopt;

    // Plasma 6 answers run once the script has run (after its call to us may have come); the
    // answer may come before that reply.
    auto answered = [&] { return query.answered(); };
    const std::string plasma6 = "/Scripting/Script" + std::to_string(id), plasma5 = "/" + std::to_string(id);
    Variant ran = query.call(KWIN_NAME, plasma6, SCRIPT_INTERFACE, "run", nullptr, nullptr, answered);
    if (!ran && !query.answered())
        ran = query.call(KWIN_NAME, plasma5, SCRIPT_INTERFACE, "run", nullptr, nullptr, answered);
    if (ran || query.answered()) query.wait(answered);
    query.send(KWIN_NAME, "/Scripting", SCRIPTING_INTERFACE, "unloadScript", g_variant_new("(s)", plugin.c_str()));

    if (!query.answered()) return std::nullopt;
    ActiveWindow w = query.window();
    if (w.pid == self) return ActiveWindow{};
    if (w.app.empty() && w.pid > 0) w.app = process_name(w.pid);
    return w;
}

}  // namespace vorn::kwin
