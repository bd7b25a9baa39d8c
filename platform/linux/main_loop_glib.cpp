// The main loop on GLib's default main context. Posted functions go into one queue that a single
// idle source drains, so they run strictly in the order posted; a delayed function joins the
// same queue when its time has come.

#include "platform/main_loop.hpp"

#include <glib.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <mutex>

#include "platform/linux/gtk_support.hpp"
#include "vorn/base/error.hpp"

namespace vorn::platform {

namespace {

std::mutex g_mutex;
std::deque<std::function<void()>> g_queue;
bool g_scheduled = false;
std::atomic<std::uint32_t> g_shortcut_time{0};

gboolean drain(gpointer) {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        batch.swap(g_queue);
        g_scheduled = false;
    }
    for (auto& fn : batch) gtk::guarded("main loop", fn);
    return G_SOURCE_REMOVE;
}

void enqueue(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_queue.push_back(std::move(fn));
    if (!g_scheduled) {
        g_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
}

gboolean timer_due(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    enqueue(std::move(*fn));
    return G_SOURCE_REMOVE;
}

void delete_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void call_after(std::function<void()> fn) { enqueue(std::move(fn)); }

void call_later(double seconds, std::function<void()> fn) {
    if (seconds <= 0) {
        enqueue(std::move(fn));
        return;
    }
    guint ms = static_cast<guint>(seconds * 1000.0 + 0.5);
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, timer_due, new std::function<void()>(std::move(fn)), delete_fn);
}

bool run_until(const std::function<bool()>& done, double timeout_seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    // A timer wakes the loop now and then, so the deadline is noticed even when nothing happens. It
    // runs at the lowest priority: a condition that takes longer to check than the timer's period
    // would otherwise find it due at every iteration, and the loop would never get down to the
    // sources of lower priority than the default (the window system's redraws among them).
    guint tick = g_timeout_add_full(G_PRIORITY_LOW, 20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                                    nullptr, nullptr);
    bool ok = false;
    while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return ok;
}

namespace gtk {

void ensure() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = gtk_init_check(nullptr, nullptr); });
    if (!ok) throw Error("DisplayError", "cannot open the display; the desktop windows need a graphical session");
}

bool on_wayland() {
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
    return false;
#endif
}

void set_activation_token(const std::string& token) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || token.empty()) return;
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, token.c_str());
#endif
}

std::uint32_t last_shortcut_time() { return g_shortcut_time.load(); }
void set_last_shortcut_time(std::uint32_t t) { g_shortcut_time.store(t); }

void guarded(const char* where, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        std::cerr << "[" << where << "] " << e.display() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "[" << where << "] Error: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "[" << where << "] unknown failure\n";
    }
}

}  // namespace gtk

}  // namespace vorn::platform
