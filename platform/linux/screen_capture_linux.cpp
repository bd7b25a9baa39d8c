// Region capture, the clipboard's image and the two desktop checks, on X11 and Wayland.
//
// X11: maim selects the region with slop (Esc or a click without a drag cancels). Wayland: slurp
// selects and grim captures; without them the desktop portal's interactive screenshot. Tools run
// from an argument vector, never through a shell.
//
// The clipboard: on Wayland a program sees the clipboard only while one of its windows has the
// keyboard, which Tavrin's do not when a shortcut or the menu asks for the clipboard's image.
// wl-paste reads it through the compositor's data-control protocol (wlroots compositors, KDE)
// without a window; GTK's clipboard is the way everywhere else.

#include "platform/screen_capture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <vips/vips8>

#include "platform/linux/gtk_support.hpp"
#include "platform/linux/portal.hpp"
#include "vorn/base/desktop_context.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/vips.hpp"

namespace fs = std::filesystem;

namespace vorn::platform {

namespace {

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

fs::path temp_file(const char* prefix) {
    return fs::temp_directory_path() / (std::string(prefix) + std::to_string(now_ms()) + ".png");
}

bool on_path(const char* program) {
    gchar* found = g_find_program_in_path(program);
    bool ok = found != nullptr;
    g_free(found);
    return ok;
}

bool wayland_session() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    return (type && std::string(type) == "wayland") || (wl && *wl);
}

struct ToolResult {
    bool started = false;
    int status = -1;
    std::string out;
};

// Runs a program found on PATH with these arguments and waits for it.
ToolResult run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ToolResult r;
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    r.started = g_spawn_sync(nullptr, argv.data(), nullptr,
                             static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                             nullptr, &out, nullptr, &status, &error);
    if (error) g_error_free(error);
    if (out) {
        r.out = out;
        g_free(out);
    }
    if (r.started) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Runs a program found on PATH and takes its whole standard output as bytes (which may hold NULs);
// nothing when it cannot start or ends with a failure.
std::optional<std::string> tool_output(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* proc = g_subprocess_newv(argv.data(),
                                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                        G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                          &error);
    if (!proc) {
        g_error_free(error);
        return std::nullopt;
    }
    GBytes* out = nullptr;
    std::optional<std::string> result;
    if (g_subprocess_communicate(proc, nullptr, nullptr, &out, nullptr, &error) && g_subprocess_get_if_exited(proc) &&
        g_subprocess_get_exit_status(proc) == 0) {
        gsize size = 0;
        const void* data = out ? g_bytes_get_data(out, &size) : nullptr;
        result = data ? std::string(static_cast<const char*>(data), size) : std::string();
    }
    if (error) g_error_free(error);
    if (out) g_bytes_unref(out);
    g_object_unref(proc);
    return result;
}

std::optional<std::string> nonempty(const fs::path& target) {
    std::error_code ec;
    auto size = fs::file_size(target, ec);
    if (!ec && size > 0) return target.string();
    if (!ec) fs::remove(target, ec);  // an empty file left by a refused capture
    return std::nullopt;
}

// The desktop portal's interactive screenshot (the desktop's own area picker), waited for on
// this thread. The portal leaves the picture in a file of its own (GNOME keeps it among the
// learner's pictures): it is copied and then removed, as the learner asked for a capture, not for
// a screenshot file. Nothing when the portal is missing or the learner cancelled.
std::optional<std::string> portal_screenshot(const fs::path& target) {
    GDBusConnection* bus = portal::bus();
    if (!bus) return std::nullopt;
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);

    const std::string token = portal::new_token();
    const std::string handle = portal::request_path(token);
    struct Reply {
        bool done = false;
        guint32 response = 2;
        std::string uri;
    } reply;
    guint sub = g_dbus_connection_signal_subscribe(
        bus, portal::BUS_NAME, "org.freedesktop.portal.Request", "Response", handle.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
            auto* r = static_cast<Reply*>(data);
            GVariant* results = nullptr;
            g_variant_get(params, "(u@a{sv})", &r->response, &results);
            const gchar* uri = nullptr;
            if (results && g_variant_lookup(results, "uri", "&s", &uri) && uri) r->uri = uri;
            if (results) g_variant_unref(results);
            r->done = true;
        },
        &reply, nullptr);

    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "interactive", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&opts, "{sv}", "modal", g_variant_new_boolean(TRUE));
    GError* error = nullptr;
    GVariant* ret = g_dbus_connection_call_sync(bus, portal::BUS_NAME, portal::OBJECT_PATH,
                                                "org.freedesktop.portal.Screenshot", "Screenshot",
                                                g_variant_new("(sa{sv})", "", &opts), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (ret) {
        g_variant_unref(ret);
        while (!reply.done) g_main_context_iteration(ctx, TRUE);  // as long as the learner takes
    } else {
        std::cerr << "[capture] the desktop portal refused the screenshot: " << (error ? error->message : "") << "\n";
        if (error) g_error_free(error);
    }
    g_dbus_connection_signal_unsubscribe(bus, sub);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);

    // 1: the learner cancelled; 2: the desktop ended it otherwise. Neither is worth a word.
    if (reply.response != 0 || reply.uri.empty()) return std::nullopt;
    gchar* file = g_filename_from_uri(reply.uri.c_str(), nullptr, nullptr);
    if (!file) return std::nullopt;
    const fs::path source = file;
    g_free(file);
    std::optional<std::string> taken;
    try {
        write_file_atomic(target, read_file(source));
        taken = nonempty(target);
    } catch (const Error&) {
    }
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(source, ec))) fs::remove(source, ec);
    return taken;
}

bool portal_available() { return portal::offers("org.freedesktop.portal.Screenshot"); }

// GNOME and KDE take screenshots only through the portal (their compositors give grim nothing);
// wlroots compositors through grim, whose selection slurp makes.
bool desktop_prefers_portal() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (!desktop) return false;
    std::string names = std::string(":") + desktop + ":";
    for (const char* d : {"GNOME", "KDE", "Unity", "Budgie", "Cinnamon", "Pantheon"})
        if (names.find(std::string(":") + d + ":") != std::string::npos) return true;
    return false;
}

std::optional<std::string> capture_x11(const fs::path& target) {
    if (!on_path("maim"))
        throw Error("CaptureToolMissing", "region capture needs the program maim: install the Debian package maim");
    if (!on_path("slop"))
        throw Error("CaptureToolMissing", "region capture needs the program slop: install the Debian package slop");
    // Tolerance 0: a click without a drag selects nothing (rather than the window under the
    // pointer); the selection goes on until a drag or Esc. Without OpenGL the selection rectangle
    // is drawn as plain windows, which works on every X server.
    ToolResult r = run_tool({"maim", "--select", "--tolerance=0", "--noopengl", "--hidecursor", "--quiet",
                             "--format=png", target.string()});
    if (!r.started) throw Error("CaptureToolMissing", "maim could not be started: install the Debian package maim");
    return nonempty(target);
}

std::optional<std::string> capture_wayland(const fs::path& target) {
    if (desktop_prefers_portal() && portal_available()) return portal_screenshot(target);
    if (on_path("grim") && on_path("slurp")) {
        ToolResult sel = run_tool({"slurp"});
        std::string geometry = sel.out;
        while (!geometry.empty() && (geometry.back() == '\n' || geometry.back() == ' ')) geometry.pop_back();
        if (sel.status != 0 || geometry.empty()) return std::nullopt;
        run_tool({"grim", "-g", geometry, target.string()});
        return nonempty(target);
    }
    if (portal_available()) return portal_screenshot(target);
    throw Error("CaptureToolMissing",
                "region capture on Wayland needs grim and slurp: install the Debian packages grim and slurp");
}

// The clipboard's types through wl-paste; nothing when wl-paste is missing or the compositor does
// not let it read the clipboard (an empty clipboard is an empty list).
std::optional<std::vector<std::string>> wl_paste_types() {
    if (!wayland_session() || !on_path("wl-paste")) return std::nullopt;
    std::optional<std::string> out = tool_output({"wl-paste", "--list-types"});
    if (!out) {
        // wl-paste fails alike for an empty clipboard and for a compositor without the protocol;
        // the second way has nothing to offer either, so an empty clipboard costs nothing more.
        return std::nullopt;
    }
    std::vector<std::string> types;
    size_t start = 0;
    while (start < out->size()) {
        size_t end = out->find('\n', start);
        if (end == std::string::npos) end = out->size();
        std::string t = out->substr(start, end - start);
        while (!t.empty() && (t.back() == '\r' || t.back() == ' ')) t.pop_back();
        if (!t.empty()) types.push_back(t);
        start = end + 1;
    }
    return types;
}

std::string wl_paste_bytes(const std::string& type) {
    return tool_output({"wl-paste", "--no-newline", "--type", type}).value_or("");
}

// Clipboard targets, by name, asked of the clipboard's owner now (GTK's cached list can lag
// behind a change of owner until the main loop has seen the change).
std::vector<std::string> clipboard_targets(GtkClipboard* cb) {
    std::vector<std::string> names;
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern_static_string("TARGETS"));
    if (!data) return names;
    GdkAtom* targets = nullptr;
    gint n = 0;
    if (gtk_selection_data_get_targets(data, &targets, &n)) {
        for (gint i = 0; i < n; ++i) {
            gchar* name = gdk_atom_name(targets[i]);
            names.push_back(name);
            g_free(name);
        }
        g_free(targets);
    }
    gtk_selection_data_free(data);
    return names;
}

std::string clipboard_bytes(GtkClipboard* cb, const std::string& target) {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern(target.c_str(), FALSE));
    if (!data) return {};
    gint len = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &len);
    std::string out = bytes && len > 0 ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len)) : "";
    gtk_selection_data_free(data);
    return out;
}

bool is_png(const std::string& bytes) { return bytes.size() > 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0; }

// An image of another type as PNG bytes; empty when it cannot be decoded.
std::string to_png(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    std::string png;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
            gchar* buf = nullptr;
            gsize size = 0;
            if (gdk_pixbuf_save_to_buffer(pixbuf, &buf, &size, "png", nullptr, nullptr)) {
                png.assign(buf, size);
                g_free(buf);
            }
        }
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    if (!png.empty()) return png;
    // Types the pixbuf loaders lack (WebP, for one) through the image library.
    try {
        media::ensure_vips();
        vips::VImage img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
        void* buf = nullptr;
        size_t size = 0;
        img.write_to_buffer(".png", &buf, &size);
        png.assign(static_cast<const char*>(buf), size);
        g_free(buf);
    } catch (...) {
        png.clear();
    }
    return png;
}

}  // namespace

std::optional<std::string> capture_region() {
    fs::path target = temp_file("vorn-capture-");
    return wayland_session() ? capture_wayland(target) : capture_x11(target);
}

namespace {

// PNG bytes unchanged when offered, else the first other image type that decodes, as PNG.
std::string clipboard_png(const std::vector<std::string>& targets, const std::function<std::string(const std::string&)>& bytes) {
    std::string png;
    for (const std::string& t : targets)
        if (t == "image/png") {
            png = bytes(t);
            if (!is_png(png)) png.clear();
            break;
        }
    if (png.empty())
        for (const std::string& t : targets) {
            if (t.rfind("image/", 0) != 0 || t == "image/png") continue;
            png = to_png(bytes(t));
            if (!png.empty()) break;
        }
    return png;
}

}  // namespace

std::optional<std::string> clipboard_image() {
    std::string png;
    if (auto types = wl_paste_types()) {
        png = clipboard_png(*types, wl_paste_bytes);
    } else {
        gtk::ensure();
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        png = clipboard_png(clipboard_targets(cb), [cb](const std::string& t) { return clipboard_bytes(cb, t); });
    }
    if (png.empty()) return std::nullopt;
    fs::path target = temp_file("vorn-clip-");
    try {
        write_file_atomic(target, png);
    } catch (const Error&) {
        return std::nullopt;
    }
    std::error_code ec;
    if (!fs::exists(target, ec)) return std::nullopt;
    return target.string();
}

void put_clipboard_image(const std::string& image) {
    gtk::ensure();
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(image.c_str(), &error);
    if (!pixbuf) {
        std::string why = error ? error->message : "unreadable";
        if (error) g_error_free(error);
        throw Error("ImageError", "cannot read " + image + ": " + why);
    }
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    g_object_unref(pixbuf);
}

bool clipboard_has_image() {
    if (auto types = wl_paste_types())
        for (const std::string& t : *types)
            if (t.rfind("image/", 0) == 0) return true;
    gtk::ensure();
    return gtk_clipboard_wait_is_image_available(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
}

bool accessibility_ok() {
    if (wayland_session()) return vorn::compositor_tells_active_window();
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    bool ok = false;
    Atom supported = XInternAtom(dpy, "_NET_SUPPORTED", True);
    Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", True);
    if (supported != None && active != None) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), supported, 0, 4096, False, XA_ATOM, &type, &format, &n,
                               &after, &data) == Success && data) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);  // 32-bit properties come as long
            for (unsigned long i = 0; i < n; ++i)
                if (atoms[i] == active) ok = true;
            XFree(data);
        }
    }
    XCloseDisplay(dpy);
    return ok;
}

bool screen_ok() {
    if (wayland_session()) return (on_path("grim") && on_path("slurp")) || portal_available();
    const char* display = std::getenv("DISPLAY");
    return display && *display && on_path("maim") && on_path("slop");
}

std::string request_accessibility() {
    if (accessibility_ok()) return "";
    if (wayland_session())
        return "Window titles cannot be read in a Wayland session, so captures are filed without their window's "
               "title. Log in to an X11 session to have them recorded.";
    return "The window manager does not say which window is active, so captures are filed without their window's "
           "title. A window manager that follows the EWMH standard (most do) fixes this.";
}

std::string request_screen() {
    if (screen_ok()) return "";
    if (wayland_session())
        return "Install grim and slurp to capture screen regions: sudo apt install grim slurp. Then bind "
               "\"tavrin --capture-region\" and \"tavrin --text-card\" to shortcuts in your desktop's keyboard settings.";
    return "Install maim to capture screen regions: sudo apt install maim";
}

}  // namespace vorn::platform
