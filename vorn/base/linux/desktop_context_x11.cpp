// The active window on X11 through the EWMH properties the window manager keeps (passing over
// this program's own windows).

#include "vorn/base/desktop_context.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "vorn/base/linux/compositor_ipc.hpp"
#include "vorn/base/processes.hpp"

namespace vorn {
namespace {

// Xlib reports protocol errors (a window that vanished between two requests) through one
// process-wide handler whose default ends the process. Ours ignores errors on the connections
// these queries open and hands every other error to the handler that was installed before.
std::mutex displays_mutex;
std::set<Display*>& our_displays() {
    static auto* displays = new std::set<Display*>;
    return *displays;
}
XErrorHandler previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard<std::mutex> lock(displays_mutex);
        if (our_displays().count(display)) return 0;
    }
    return previous_handler ? previous_handler(display, event) : 0;
}

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { previous_handler = XSetErrorHandler(on_x_error); });
}

struct Connection {
    Display* display = nullptr;
    explicit Connection(const std::string& name) {
        install_error_handler();
        display = XOpenDisplay(name.c_str());
        if (display) {
            std::lock_guard<std::mutex> lock(displays_mutex);
            our_displays().insert(display);
        }
    }
    ~Connection() {
        if (!display) return;
        XCloseDisplay(display);
        std::lock_guard<std::mutex> lock(displays_mutex);
        our_displays().erase(display);
    }
};

// The raw bytes and item count of a window property; nothing when absent or of another type.
struct Property {
    std::string bytes;  // for 32-bit formats: items as C long
    unsigned long items = 0;
    int format = 0;
};

std::optional<Property> get_property(Display* d, Window w, Atom name, Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, name, 0, 1 << 16, False, type, &actual_type, &actual_format, &items, &after,
                           &data) != Success) {
        return std::nullopt;
    }
    std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
    if (!data || actual_type != type) return std::nullopt;
    size_t unit = actual_format == 32 ? sizeof(long) : actual_format == 16 ? sizeof(short) : 1;
    Property p;
    p.bytes.assign(reinterpret_cast<const char*>(data), items * unit);
    p.items = items;
    p.format = actual_format;
    return p;
}

std::optional<long> first_long(const std::optional<Property>& p) {
    if (!p || p->format != 32 || p->items < 1) return std::nullopt;
    long v = 0;
    std::memcpy(&v, p->bytes.data(), sizeof v);
    return v;
}

std::string window_title(Display* d, Window w) {
    Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    if (auto p = get_property(d, w, net_wm_name, utf8); p && p->format == 8 && !p->bytes.empty()) return p->bytes;
    XTextProperty text{};
    if (!XGetWMName(d, w, &text) || !text.value) return {};
    std::string out;
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && list) {
        if (count > 0 && list[0]) out = list[0];
        XFreeStringList(list);
    }
    XFree(text.value);
    return out;
}

std::optional<long> window_pid(Display* d, Window w) {
    auto pid = first_long(get_property(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL));
    if (pid && *pid > 0) return pid;
    return std::nullopt;
}

// A desktop background or a panel: on screen, but never what the learner reads.
bool is_desktop_or_dock(Display* d, Window w) {
    auto types = get_property(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM);
    if (!types || types->format != 32) return false;
    const Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    for (unsigned long i = 0; i < types->items; ++i) {
        long t = 0;
        std::memcpy(&t, types->bytes.data() + i * sizeof t, sizeof t);
        if (static_cast<Atom>(t) == desktop || static_cast<Atom>(t) == dock) return true;
    }
    return false;
}

// The window the capture's source is read from: the active one, unless it is one of this
// program's own windows (a settings window, today's cards), whose title says nothing of what the
// learner reads; then the topmost window of another program that is on screen, if any.
Window source_window(Display* d, Window root) {
    auto id = first_long(get_property(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW));
    if (!id || *id == 0) return None;
    const long self = static_cast<long>(getpid());
    Window active = static_cast<Window>(*id);
    if (window_pid(d, active) != self) return active;
    auto stacking = get_property(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW);
    if (!stacking || stacking->format != 32) return None;
    for (unsigned long i = stacking->items; i-- > 0;) {  // bottom to top: walk down from the top
        long raw = 0;
        std::memcpy(&raw, stacking->bytes.data() + i * sizeof raw, sizeof raw);
        Window w = static_cast<Window>(raw);
        if (w == None || window_pid(d, w) == self) continue;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable) continue;
        if (is_desktop_or_dock(d, w)) continue;
        return w;
    }
    return None;
}

ActiveWindow query_active_window(const std::string& display_name) {
    ActiveWindow result;
    Connection conn(display_name);
    Display* d = conn.display;
    if (!d) return result;
    Window w = source_window(d, DefaultRootWindow(d));
    if (w == None) return result;
    result.title = window_title(d, w);
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
        if (hint.res_name) result.instance = hint.res_name;
        if (hint.res_class) result.app = hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    if (auto pid = window_pid(d, w)) result.pid = *pid;
    if (result.app.empty() && result.pid) result.app = process_name(result.pid);
    return result;
}

}  // namespace

ActiveWindow active_window(std::chrono::milliseconds timeout) {
    // A Wayland compositor tells its windows over its own IPC where it has one; X11 programs'
    // windows under Xwayland are among them.
    // The X display gets what time the compositor left.
    const auto end = std::chrono::steady_clock::now() + timeout;
    if (auto w = compositor::active_window(timeout)) return *w;
    timeout = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (timeout.count() <= 0) return {};
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return {};
    struct Shared {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        ActiveWindow result;
    };
    auto shared = std::make_shared<Shared>();
    std::string name = display;
    std::thread worker([shared, name] {
        ActiveWindow w;
        try {
            w = query_active_window(name);
        } catch (...) {
            w = {};
        }
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->result = std::move(w);
        shared->done = true;
        shared->done_cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(shared->mutex);
    bool finished = shared->done_cv.wait_for(lock, timeout, [&] { return shared->done; });
    if (!finished) {
        // The display server does not answer: leave the query behind; it owns its state.
        lock.unlock();
        worker.detach();
        return {};
    }
    ActiveWindow result = std::move(shared->result);
    lock.unlock();
    worker.join();
    return result;
}

bool compositor_tells_active_window(std::chrono::milliseconds timeout) { return compositor::available(timeout); }

}  // namespace vorn
