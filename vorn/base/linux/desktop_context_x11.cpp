// The active window on X11 through the EWMH properties the window manager keeps (passing over
// this program's own windows), and the process behind it through /proc.

#include "vorn/base/desktop_context.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "vorn/base/linux/compositor_ipc.hpp"
#include "vorn/base/unicode.hpp"

namespace fs = std::filesystem;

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

std::string read_proc_file(long pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ascii_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool names_viewer(const std::string& name) {
    std::string n = ascii_lower(name);
    for (const std::string& v : known_pdf_viewers())
        if (n == v || n.rfind(v + "-", 0) == 0) return true;
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A local file URI as viewers receive it from file managers, or the argument unchanged.
std::string local_path_of(const std::string& arg) {
    if (arg.rfind("file://", 0) != 0) return arg;
    std::string rest = arg.substr(7);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return {};
    std::string host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return {};
    std::string out;
    for (size_t i = slash; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            i += 2;
        } else {
            out += rest[i];
        }
    }
    return out;
}

bool ends_with_pdf(const std::string& path) {
    return path.size() >= 4 && ascii_lower(path.substr(path.size() - 4)) == ".pdf";
}

}  // namespace

ActiveWindow active_window(std::chrono::milliseconds timeout) {
    // A Wayland compositor tells its windows over its own IPC where it has one; X11 programs'
    // windows under Xwayland are among them.
    if (auto w = compositor::active_window(timeout)) return *w;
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

std::vector<std::string> process_arguments(long pid) {
    std::vector<std::string> args;
    if (pid <= 0) return args;
    std::string raw = read_proc_file(pid, "cmdline");
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string process_name(long pid) {
    if (pid <= 0) return {};
    std::string comm = read_proc_file(pid, "comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    return comm;
}

const std::vector<std::string>& known_pdf_viewers() {
    static const std::vector<std::string> viewers{"evince", "okular", "atril", "xreader", "zathura", "qpdfview", "mupdf"};
    return viewers;
}

bool is_pdf_viewer(const ActiveWindow& window) {
    return names_viewer(window.app) || names_viewer(window.instance) ||
           (window.pid > 0 && names_viewer(process_name(window.pid)));
}

std::optional<std::string> pdf_viewer_document(const ActiveWindow& window) {
    if (window.pid <= 0 || !is_pdf_viewer(window)) return std::nullopt;
    std::vector<std::string> args = process_arguments(window.pid);
    std::error_code ec;
    fs::path cwd = fs::read_symlink("/proc/" + std::to_string(window.pid) + "/cwd", ec);
    std::vector<fs::path> found;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string arg = local_path_of(args[i]);
        if (arg.empty() || !ends_with_pdf(arg)) continue;
        fs::path p(arg);
        if (p.is_relative()) {
            if (cwd.empty()) continue;
            p = cwd / p;
        }
        if (fs::is_regular_file(p, ec)) found.push_back(p.lexically_normal());
    }
    if (found.empty()) return std::nullopt;
    for (const fs::path& p : found)
        if (window.title.find(p.filename().string()) != std::string::npos) return p.string();
    return found.front().string();
}

std::string browser_page_url(const ActiveWindow&) { return {}; }

}  // namespace vorn
