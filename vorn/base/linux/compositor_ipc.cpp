// sway/i3 and Hyprland IPC over their Unix sockets, with a time bound on every exchange; KWin
// through its scripting interface (kwin_scripting_gio.cpp).

#include "vorn/base/linux/compositor_ipc.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "vorn/base/json.hpp"
#include "vorn/base/linux/kwin_scripting.hpp"
#include "vorn/base/processes.hpp"

namespace fs = std::filesystem;

namespace vorn::compositor {

namespace {

using Clock = std::chrono::steady_clock;

// An unset variable and one set to nothing both give an empty string, so callers need just one
// test, empty(), to learn that a compositor is not announced.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// One connection to a compositor, open for the life of the object. The constructor reports failure
// only by leaving fd_ at -1, so callers check ok() before they send or read.
class Socket {
public:
    explicit Socket(const std::string& path) {
        // The path must fit in sun_path with its closing zero byte. The address is
        // zero-initialised and the copy below leaves that byte out, so the strict bound is what
        // keeps the path terminated.
        if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) return;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    bool send_all(const std::string& bytes) {
        size_t sent = 0;
        // A stream socket may take only part of the bytes, so the loop goes on from where the last
        // send stopped.
        while (sent < bytes.size()) {
            // Without MSG_NOSIGNAL, a compositor that has closed its end would raise SIGPIPE,
            // which by default ends the process. With it, send fails and the caller gets false.
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads exactly `n` bytes (or up to the end of the stream when `n` is 0) before `deadline`.
    std::optional<std::string> read(size_t n, Clock::time_point deadline) {
        std::string out;
        char buf[65536];
        while (n == 0 || out.size() < n) {
            // Worked out anew on each pass, so a peer that trickles its reply cannot stretch the
            // wait beyond the one deadline.
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) return std::nullopt;
            // Never asks for more than is still missing, so bytes after the first `n` stay in the
            // socket for the next read. For n = 100000, the first pass asks for 65536 bytes and,
            // if all of them come, the second for 34464.
            size_t want = n == 0 ? sizeof buf : std::min(sizeof buf, n - out.size());
            ssize_t got = ::recv(fd_, buf, want, 0);
            if (got < 0) return std::nullopt;
            // The end of the stream completes a read with n = 0, but for a fixed size it means the
            // reply was cut short.
            if (got == 0) return n == 0 ? std::optional<std::string>(out) : std::nullopt;
            out.append(buf, static_cast<size_t>(got));
            if (out.size() > (64u << 20)) return std::nullopt;  // no tree is that large
        }
        return out;
    }

private:
    int fd_ = -1;
};

// ---- sway and i3 ------------------------------------------------------------------------------------

constexpr uint32_t GET_TREE = 4;

// SWAYSOCK wins when both variables are set.
std::string i3_socket() {
    std::string s = env("SWAYSOCK");
    return s.empty() ? env("I3SOCK") : s;
}

// Sends a request without payload and reads the reply in two steps. Both directions start with 14
// bytes: the six of "i3-ipc", a 32-bit payload length and a 32-bit type, the numbers in the
// machine's own byte order. A GET_TREE request is thus the magic, 0 and 4. One deadline covers
// both reads.
std::optional<Json> i3_request(uint32_t type, std::chrono::milliseconds timeout) {
    Socket sock(i3_socket());
    if (!sock.ok()) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    std::string msg = "i3-ipc";
    uint32_t header[2] = {0, type};
    msg.append(reinterpret_cast<const char*>(header), sizeof header);
    if (!sock.send_all(msg)) return std::nullopt;
    auto head = sock.read(14, deadline);
    if (!head || head->compare(0, 6, "i3-ipc") != 0) return std::nullopt;
    uint32_t length = 0;
    // The length follows the six magic bytes. That offset is not aligned for a 32-bit number,
    // hence memcpy.
    std::memcpy(&length, head->data() + 6, 4);
    auto body = sock.read(length, deadline);
    if (!body) return std::nullopt;
    try {
        return parse_json(*body, "compositor tree");
    } catch (...) {
        return std::nullopt;
    }
}

// Tells a program's window from a mere container. The integer "pid" required here is what lets
// window_of and i3_active_window read it unchecked.
bool is_view(const Json& node) {
    return node.is_object() && node.contains("pid") && node["pid"].is_number_integer() &&
           ((node.contains("app_id") && node["app_id"].is_string()) || node.contains("window_properties"));
}

ActiveWindow window_of(const Json& node) {
    ActiveWindow w;
    if (node.contains("app_id") && node["app_id"].is_string()) w.app = node["app_id"].get<std::string>();
    if (node.contains("window_properties") && node["window_properties"].is_object()) {
        const Json& props = node["window_properties"];
        // The X11 class is used only when "app_id" gave no name.
        if (w.app.empty() && props.contains("class") && props["class"].is_string()) w.app = props["class"].get<std::string>();
        if (props.contains("instance") && props["instance"].is_string()) w.instance = props["instance"].get<std::string>();
    }
    if (node.contains("name") && node["name"].is_string()) w.title = node["name"].get<std::string>();
    w.pid = node["pid"].get<long>();
    if (w.app.empty() && w.pid > 0) w.app = process_name(w.pid);
    return w;
}

// The views in the order they were focused, most recent first: each container lists its children
// by id in "focus", most recently focused first.
void in_focus_order(const Json& node, std::vector<const Json*>& out) {
    if (!node.is_object()) return;
    // A view ends the descent.
    if (is_view(node)) {
        out.push_back(&node);
        return;
    }
    std::vector<const Json*> children;
    for (const char* key : {"nodes", "floating_nodes"})
        if (node.contains(key) && node[key].is_array())
            for (const Json& c : node[key]) children.push_back(&c);
    // Children named in "focus" come first, in its order, and the rest follow in tree order. With
    // children 5, 7, 9 and focus [9, 5] the result is 9, 5, 7.
    std::vector<const Json*> ordered;
    if (node.contains("focus") && node["focus"].is_array())
        for (const Json& id : node["focus"])
            for (const Json* c : children)
                if (c->contains("id") && (*c)["id"] == id) ordered.push_back(c);
    for (const Json* c : children)
        if (std::find(ordered.begin(), ordered.end(), c) == ordered.end()) ordered.push_back(c);
    // The recursion is bounded, since parse_json refuses text nested deeper than JSON_MAX_DEPTH.
    // The collected pointers lead into the tree, which must outlive `out`.
    for (const Json* c : ordered) in_focus_order(*c, out);
}

std::optional<ActiveWindow> i3_active_window(std::chrono::milliseconds timeout) {
    auto tree = i3_request(GET_TREE, timeout);
    if (!tree) return std::nullopt;
    std::vector<const Json*> views;
    in_focus_order(*tree, views);
    const long self = static_cast<long>(getpid());
    for (const Json* v : views)
        if ((*v)["pid"].get<long>() != self) return window_of(*v);
    // The compositor answered but has no window of another program. An empty record, unlike
    // nullopt, stops active_window from asking elsewhere.
    return ActiveWindow{};
}

// ---- Hyprland ---------------------------------------------------------------------------------------

std::string hyprland_socket() {
    const std::string instance = env("HYPRLAND_INSTANCE_SIGNATURE");
    // The value is used as a single folder name below, and a slash would turn it into several path
    // parts.
    if (instance.empty() || instance.find('/') != std::string::npos) return "";
    std::error_code ec;
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
        fs::path p = fs::path(runtime) / "hypr" / instance / ".socket.sock";
        if (fs::exists(p, ec)) return p.string();
    }
    // Used when the runtime folder has no such socket. Its existence is not checked here, as a
    // failed connect tells the same.
    return (fs::path("/tmp/hypr") / instance / ".socket.sock").string();
}

std::optional<ActiveWindow> hyprland_active_window(std::chrono::milliseconds timeout) {
    Socket sock(hyprland_socket());
    if (!sock.ok()) return std::nullopt;
    if (!sock.send_all("j/activewindow")) return std::nullopt;
    // This reply carries no length in front, so it is read until the compositor closes the
    // connection.
    auto body = sock.read(0, Clock::now() + timeout);
    if (!body) return std::nullopt;
    Json j;
    try {
        j = parse_json(*body, "compositor window");
    } catch (...) {
        return std::nullopt;
    }
    ActiveWindow w;
    if (!j.is_object()) return w;
    if (j.contains("class") && j["class"].is_string()) w.app = j["class"].get<std::string>();
    if (j.contains("initialClass") && j["initialClass"].is_string()) w.instance = j["initialClass"].get<std::string>();
    if (j.contains("title") && j["title"].is_string()) w.title = j["title"].get<std::string>();
    if (j.contains("pid") && j["pid"].is_number_integer()) w.pid = j["pid"].get<long>();
    // The request tells of one window only, so there is no earlier one to turn to when it is our
    // own.
    if (w.pid == static_cast<long>(getpid())) return ActiveWindow{};
    return w;
}

}  // namespace

// Each compositor is asked only if the session shows signs of it, and the first to answer wins,
// even with an empty record. A nullopt, such as from a stale socket variable, passes the question
// on to the next.
std::optional<ActiveWindow> active_window(std::chrono::milliseconds timeout) {
    if (!i3_socket().empty())
        if (auto w = i3_active_window(timeout)) return w;
    if (!env("HYPRLAND_INSTANCE_SIGNATURE").empty())
        if (auto w = hyprland_active_window(timeout)) return w;
    if (kwin::plasma_wayland_session())
        if (auto w = kwin::active_window(timeout)) return w;
    return std::nullopt;
}

// Runs the whole query, and an empty record counts as an answer.
bool available(std::chrono::milliseconds timeout) { return active_window(timeout).has_value(); }

}  // namespace vorn::compositor
