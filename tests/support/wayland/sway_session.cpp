/*
 * Runs a headless sway compositor in a private folder and lets tests drive it as a user would. The
 * constructor writes a config, starts sway, waits for its Wayland and IPC sockets, and then joins
 * a virtual keyboard and pointer to the seat over two Wayland connections of its own. After that,
 * queries and typed text go through command-line tools run with the session's environment, while
 * key chords and pointer events go straight over those connections. Programs started in the
 * session get the same environment. The destructor takes the devices away first, then ends sway
 * and deletes the folder.
 */
#include "support/wayland/sway_session.hpp"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/mman.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "vorn/base/fsutil.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace vorn::test {

namespace {

// The wlroots virtual pointer protocol (zwlr_virtual_pointer_manager_v1, version 1), described
// here as wayland-scanner would: requests in protocol order.
extern const wl_interface virtual_pointer_interface;
// A message needs one type slot for each argument, null for those that are not objects. The five
// nulls cover the longest plain request, motion_absolute; the last two slots are the seat and the
// new pointer for create_virtual_pointer.
const wl_interface* pointer_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr, &wl_seat_interface,
                                       &virtual_pointer_interface};
// The position in this table is the request's opcode on the wire, so the order must not change. In
// the signatures u is unsigned, i is signed, f is fixed point, o is an object, n is a new object,
// h is a file descriptor and a question mark allows null.
const wl_message pointer_requests[] = {
    {"motion", "uff", pointer_types},        {"motion_absolute", "uuuuu", pointer_types},
    {"button", "uuu", pointer_types},        {"axis", "uuf", pointer_types},
    {"frame", "", pointer_types},            {"axis_source", "u", pointer_types},
    {"axis_stop", "uu", pointer_types},      {"axis_discrete", "uufi", pointer_types},
    {"destroy", "", pointer_types}};
const wl_interface virtual_pointer_interface = {"zwlr_virtual_pointer_v1", 1, 9, pointer_requests, 0, nullptr};
const wl_message manager_requests[] = {{"create_virtual_pointer", "?on", pointer_types + 5},
                                       {"destroy", "", pointer_types}};
const wl_interface pointer_manager_interface = {"zwlr_virtual_pointer_manager_v1", 1, 2, manager_requests, 0,
                                                nullptr};
// Opcodes, which must equal the positions in pointer_requests: motion is 0 and axis_stop is 6.
enum : uint32_t { MOTION_ABSOLUTE = 1, BUTTON = 2, AXIS = 3, FRAME = 4, AXIS_SOURCE = 5, AXIS_DISCRETE = 7, DESTROY = 8 };

// The virtual keyboard protocol (zwp_virtual_keyboard_manager_v1, version 1).
extern const wl_interface virtual_keyboard_interface;
// Laid out like pointer_types, with four nulls for the four numbers of modifiers and then the seat
// and the new keyboard.
const wl_interface* keyboard_types[] = {nullptr, nullptr, nullptr, nullptr, &wl_seat_interface,
                                        &virtual_keyboard_interface};
const wl_message keyboard_requests[] = {{"keymap", "uhu", keyboard_types},
                                        {"key", "uuu", keyboard_types},
                                        {"modifiers", "uuuu", keyboard_types},
                                        {"destroy", "", keyboard_types}};
const wl_interface virtual_keyboard_interface = {"zwp_virtual_keyboard_v1", 1, 4, keyboard_requests, 0, nullptr};
const wl_message keyboard_manager_requests[] = {{"create_virtual_keyboard", "on", keyboard_types + 4}};
const wl_interface keyboard_manager_interface = {"zwp_virtual_keyboard_manager_v1", 1, 1, keyboard_manager_requests,
                                                 0, nullptr};
// Positions in keyboard_requests.
enum : uint32_t { KB_KEYMAP = 0, KB_KEY = 1, KB_MODIFIERS = 2, KB_DESTROY = 3 };
// Wayland carries buttons as Linux input event codes.
constexpr uint32_t BTN_LEFT = 0x110;

// Builds a child's environment from this process's own. The removed names apply to inherited
// variables only; an override with such a name is still added. Inherited entries that are
// overridden are skipped, so no name appears twice through an override.
std::vector<std::string> environment(const std::map<std::string, std::string>& overrides,
                                     const std::vector<std::string>& removed) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (overrides.count(name)) continue;
        bool drop = false;
        for (const auto& r : removed) drop = drop || r == name;
        if (!drop) out.push_back(entry);
    }
    for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
    return out;
}

// Starts a program without waiting for it and returns its process id, or -1 if the fork fails,
// which stop() ignores. Output and errors are appended to the log. The pointer arrays borrow from
// args and env and are built before the fork, so the child only makes system calls on its way to
// exec.
pid_t fork_exec(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own lets stop() signal the program together with the children it
        // starts.
        setpgid(0, 0);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int null = ::open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // The program is looked up in this process's PATH, not in the one passed in env.
        execvpe(argv[0], argv.data(), envp.data());
        // Reached only if exec fails. _exit skips the exit handlers and stream buffers copied from
        // the parent; 127 is the shell's code for a command not found.
        _exit(127);
    }
    return pid;
}

// Ends a child and reaps it, asking first and killing after about two seconds (200 waits of 10
// ms). The id is set to -1, so a second call does nothing.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    // Also signals the process itself, in case it has not yet made its own group.
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // bounded wait for an exit
    // Zero means still running. If the loop has already reaped the child, this call returns -1 and
    // the kill is skipped.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    pid = -1;
}

// Polls until the condition holds or the time is up. The condition is tested before the clock, so
// it runs at least once, and a slow condition can overrun the limit.
bool until(const std::function<bool()>& done, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a condition
    }
    return true;
}

// The first entry, in directory order, whose name has the prefix and suffix. Lock files are passed
// over, because wayland-1.lock lies beside the socket wayland-1 and would match too. A folder that
// cannot be read gives no entry.
std::optional<fs::path> find_entry(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        if (n.rfind(prefix, 0) == 0 && n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            n.find(".lock") == std::string::npos)
            return e.path();
    }
    return std::nullopt;
}

}  // namespace

// A client connection that holds one virtual pointer. Requests queue up on it until send() closes
// the frame.
struct SwaySession::Pointer {
    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    wl_proxy* manager = nullptr;
    wl_proxy* pointer = nullptr;
    // Timestamp of the next event. It need not be real time, only rise, so it goes up by one with
    // each event.
    uint32_t time = 1;

    // Called for each global the compositor announces. It binds the first seat and the manager,
    // both at version 1, the version the tables above describe.
    static void global(void* data, wl_registry* registry, uint32_t name, const char* iface, uint32_t) {
        auto* p = static_cast<Pointer*>(data);
        if (!std::strcmp(iface, "wl_seat") && !p->seat)
            p->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        if (!std::strcmp(iface, pointer_manager_interface.name))
            p->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &pointer_manager_interface, 1));
    }
    static void global_remove(void*, wl_registry*, uint32_t) {}

    explicit Pointer(const fs::path& socket) {
        // The path is absolute, so the connection does not depend on this process's
        // XDG_RUNTIME_DIR.
        display = wl_display_connect(socket.c_str());
        if (!display) throw std::runtime_error("cannot connect to " + socket.string());
        static const wl_registry_listener listener = {global, global_remove};
        wl_registry* registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &listener, this);
        // The globals arrive during this round trip; before it, seat and manager are still null.
        wl_display_roundtrip(display);
        if (!manager || !seat) throw std::runtime_error("the compositor offers no virtual pointer");
        // Opcode 0 is create_virtual_pointer. The trailing null stands for the new object's id,
        // which the library fills in.
        pointer = wl_proxy_marshal_constructor(manager, 0, &virtual_pointer_interface, seat, nullptr);
        wl_display_roundtrip(display);
    }
    ~Pointer() {
        if (pointer) wl_proxy_marshal(pointer, DESTROY);
        if (display) {
            // Makes sure the compositor has received the destroy request before the connection
            // closes.
            wl_display_roundtrip(display);
            wl_display_disconnect(display);
        }
    }
    // Ends the group of events queued so far, which clients treat as one action, and waits until
    // the compositor has processed it. When this returns, the input has been taken in, though the
    // client under test may not have reacted yet.
    void send() {
        wl_proxy_marshal(pointer, FRAME);
        wl_display_roundtrip(display);
    }
};

// A client connection with one virtual keyboard, plus the keymap used to turn symbol names into
// key codes. The compositor gets the same keymap, so both sides agree on what a code means.
struct SwaySession::Keyboard {
    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    wl_proxy* manager = nullptr;
    wl_proxy* keyboard = nullptr;
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    uint32_t time = 1;

    static void global(void* data, wl_registry* registry, uint32_t name, const char* iface, uint32_t) {
        auto* k = static_cast<Keyboard*>(data);
        if (!std::strcmp(iface, "wl_seat") && !k->seat)
            k->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        if (!std::strcmp(iface, keyboard_manager_interface.name))
            k->manager = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &keyboard_manager_interface, 1));
    }
    static void global_remove(void*, wl_registry*, uint32_t) {}

    explicit Keyboard(const fs::path& socket) {
        display = wl_display_connect(socket.c_str());
        if (!display) throw std::runtime_error("cannot connect to " + socket.string());
        static const wl_registry_listener listener = {global, global_remove};
        wl_registry* registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &listener, this);
        wl_display_roundtrip(display);
        if (!manager || !seat) throw std::runtime_error("the compositor offers no virtual keyboard");
        context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        // A fixed US layout keeps key codes independent of the machine's own keyboard settings.
        xkb_rule_names names{"evdev", "pc105", "us", "", ""};
        keymap = context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
        if (!keymap) throw std::runtime_error("no US keymap (xkb-data)");
        char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        // The size includes the closing null, which is part of the keymap text that the compositor
        // maps.
        size_t size = std::strlen(text) + 1;
        int fd = memfd_create("keymap", MFD_CLOEXEC);
        if (fd < 0 || write(fd, text, size) != static_cast<ssize_t>(size)) throw std::runtime_error("keymap file");
        free(text);
        keyboard = wl_proxy_marshal_constructor(manager, 0, &virtual_keyboard_interface, seat, nullptr);
        // The keymap has to go first: the protocol treats a key sent before it as an error.
        wl_proxy_marshal(keyboard, KB_KEYMAP, 1u /* xkb v1 */, fd, static_cast<uint32_t>(size));
        wl_display_roundtrip(display);
        // The round trip has delivered the descriptor, so this side's copy is no longer needed.
        close(fd);
    }
    ~Keyboard() {
        if (keyboard) wl_proxy_marshal(keyboard, KB_DESTROY);
        if (display) {
            wl_display_roundtrip(display);
            wl_display_disconnect(display);
        }
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
    }

    // The first key of the keymap with this symbol at level 0 (or 1, with Shift).
    std::pair<xkb_keycode_t, bool> find(xkb_keysym_t sym) const {
        // Only the first layout is searched. The plain level is tried before the shifted one on
        // each key, so A is found on the key of a with the flag set. Key code 0 in the result
        // means that no key has the symbol.
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code)
            for (xkb_level_index_t level = 0; level < 2; ++level) {
                const xkb_keysym_t* syms = nullptr;
                int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
                for (int i = 0; i < n; ++i)
                    if (syms[i] == sym) return {code, level == 1};
            }
        return {0, false};
    }
    // The modifier's bit in the mask that the modifiers request carries. Shift has index 0 and
    // Control index 2, so both together make 1 + 4 = 5.
    uint32_t mask(const char* name) const { return 1u << xkb_keymap_mod_get_index(keymap, name); }

    // Presses and releases one key with modifiers held. Unknown symbols and modifiers throw before
    // anything is sent, so a failed call leaves no key or modifier down.
    void press(const std::string& keysym, const std::vector<std::string>& modifiers) {
        xkb_keysym_t sym = xkb_keysym_from_name(keysym.c_str(), XKB_KEYSYM_NO_FLAGS);
        auto [code, shifted] = find(sym);
        if (!code) throw std::runtime_error("no key for " + keysym);
        uint32_t mods = shifted ? mask(XKB_MOD_NAME_SHIFT) : 0;
        for (const auto& m : modifiers)
            mods |= m == "ctrl" ? mask(XKB_MOD_NAME_CTRL)
                  : m == "alt" ? mask(XKB_MOD_NAME_ALT)
                  : m == "shift" ? mask(XKB_MOD_NAME_SHIFT)
                  : m == "super" ? mask(XKB_MOD_NAME_LOGO)
                                 : throw std::runtime_error("unknown modifier " + m);
        // The state is sent outright, as held, latched and locked modifiers and the layout group;
        // no modifier key is pressed for it.
        wl_proxy_marshal(keyboard, KB_MODIFIERS, mods, 0u, 0u, 0u);
        // For example, the key of a has code 38 in the keymap and goes out as 30.
        wl_proxy_marshal(keyboard, KB_KEY, time++, code - 8, 1u);  // evdev codes: X key codes less 8
        wl_proxy_marshal(keyboard, KB_KEY, time++, code - 8, 0u);
        // Clears the modifiers, so they do not carry over to the next key or to pointer events.
        wl_proxy_marshal(keyboard, KB_MODIFIERS, 0u, 0u, 0u, 0u);
        wl_display_roundtrip(display);
    }
};

// Names the first needed program that is not in PATH, or nothing if all are there, so a test can
// find out before it builds a session.
std::optional<std::string> SwaySession::missing_tool() {
    for (const char* tool : {"sway", "swaymsg", "unshare", "wtype", "grim", "slurp", "wl-copy", "wl-paste"}) {
        gchar* found = g_find_program_in_path(tool);
        if (!found) return std::string(tool);
        g_free(found);
    }
    return std::nullopt;
}

SwaySession::SwaySession(const std::vector<std::string>& config_lines, const std::map<std::string, std::string>& env,
                         int width, int height)
    : width_(width), height_(height) {
    dir_ = vorn::make_private_temp_dir("sway-session-");
    runtime_ = dir_ / "runtime";
    fs::create_directories(runtime_);
    // A runtime directory must be accessible to its owner alone.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    log_ = dir_ / "sway.log";
    {
        // The inner block closes the file, and so flushes it, before sway reads it.
        std::ofstream conf(dir_ / "config");
        conf << "output HEADLESS-1 resolution " << width << "x" << height << "\n";
        for (const auto& l : config_lines) conf << l << "\n";
    }
    // The settings below are written over the caller's, so env cannot replace them. They give sway
    // an output without a screen, software rendering and no need for real input devices.
    std::map<std::string, std::string> sway_env = env;
    sway_env["XDG_RUNTIME_DIR"] = runtime_.string();
    sway_env["WLR_BACKENDS"] = "headless";
    sway_env["WLR_RENDERER"] = "pixman";
    sway_env["WLR_LIBINPUT_NO_DEVICES"] = "1";
    // sway refuses to run as root; inside a user namespace it runs as an ordinary user, and the
    // files it makes still belong to this process's user outside.
    sway_ = fork_exec({"unshare", "-U", "--map-user=1000", "--map-group=1000", "sway", "-c", (dir_ / "config").string()},
                      environment(sway_env, {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK"}), log_);
    std::optional<fs::path> socket, ipc;
    // Also ends early when sway itself has exited, so a bad config fails at once with the log and
    // not after 30 seconds. The check after it tells the two cases apart by the missing sockets.
    bool up = until(
        [&] {
            socket = find_entry(runtime_, "wayland-", "");
            ipc = find_entry(runtime_, "sway-ipc.", ".sock");
            return (socket && ipc) || waitpid(sway_, nullptr, WNOHANG) == sway_;
        },
        30);
    if (!up || !socket || !ipc) {
        std::string why = log();
        stop(sway_);
        throw std::runtime_error("sway did not start: " + why);
    }
    // Must be set before the first swaymsg call, which uses it. WAYLAND_DISPLAY is a bare file
    // name that clients look up in XDG_RUNTIME_DIR, while SWAYSOCK is a full path.
    client_env_ = {{"WAYLAND_DISPLAY", socket->filename().string()},
                   {"XDG_RUNTIME_DIR", runtime_.string()},
                   {"SWAYSOCK", ipc->string()}};
    // The IPC socket appears before sway answers on it.
    if (!until([&] { return swaymsg({"-t", "get_version"}).find("sway") != std::string::npos; }, 20))
        throw std::runtime_error("sway does not answer on its socket: " + log());

    keyboard_ = std::make_unique<Keyboard>(runtime_ / socket->filename());
    pointer_ = std::make_unique<Pointer>(runtime_ / socket->filename());
    // Seat capabilities are bits, 1 for a pointer and 2 for a keyboard, so 3 means both have
    // joined. Input sent earlier could be lost.
    if (!until([&] { return swaymsg({"-t", "get_seats"}).find("\"capabilities\": 3") != std::string::npos; }, 20))
        throw std::runtime_error("the keyboard and pointer did not join the seat: " + swaymsg({"-t", "get_seats"}));
}

SwaySession::~SwaySession() {
    // The devices go first, because their destructors still talk to the compositor.
    pointer_.reset();
    keyboard_.reset();
    if (sway_ > 0) swaymsg({"exit"});
    // Reaps sway after a clean exit and forces it if the request had no effect.
    stop(sway_);
    std::error_code ec;
    // With an error code the removal cannot throw out of the destructor.
    fs::remove_all(dir_, ec);
}

// Everything sway has written so far; empty if the log cannot be read.
std::string SwaySession::log() const {
    std::ifstream f(log_);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Starts a program inside the session and returns at once. The caller owns the process and has to
// end and reap it. Values in extra_env win over the session's own. DISPLAY is dropped so that a
// program cannot open its window on an X server outside.
pid_t SwaySession::spawn(const std::vector<std::string>& args, const fs::path& log,
                         const std::map<std::string, std::string>& extra_env) const {
    std::map<std::string, std::string> env = client_env_;
    for (const auto& [k, v] : extra_env) env[k] = v;
    return fork_exec(args, environment(env, {"DISPLAY"}), log);
}

namespace {

// Runs a program to its end and returns its standard output, dropping its errors. If it cannot be
// started, the result is empty and status_out is left untouched, which is why callers preset it to
// -1. The status is the raw wait status, so 0 means success but other values are not plain exit
// codes. Output is taken up to the first null byte.
std::string run_capture(const std::vector<std::string>& args, const std::vector<std::string>& env, int* status_out = nullptr) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    std::string result;
    if (g_spawn_sync(nullptr, argv.data(), envp.data(),
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH_FROM_ENVP | G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, &out, nullptr, &status, nullptr)) {
        if (out) result = out;
        if (status_out) *status_out = status;
    }
    g_free(out);
    return result;
}

}  // namespace

// Failures are not reported: with no answer the result is simply empty, which lets the constructor
// poll with it.
std::string SwaySession::swaymsg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"swaymsg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, environment(client_env_, {"DISPLAY"}));
}

vorn::Json SwaySession::tree() const {
    try {
        return vorn::Json::parse(swaymsg({"-t", "get_tree"}));
    } catch (...) {
        // An empty or broken answer becomes a null value, which window() then reports as no
        // window.
        return vorn::Json();
    }
}

namespace {

// Searches depth first and stops at the first match, since a filled found ends each further call.
// The in_floating flag is passed down, so a window nested inside a floating container counts as
// floating too.
void collect(const vorn::Json& node, const std::string& app_id, vorn::Json& found, bool in_floating) {
    if (!found.is_null() || !node.is_object()) return;
    // app_id is null for containers and X11 windows, hence the test for a string.
    if (node.contains("app_id") && node["app_id"].is_string() && node["app_id"] == app_id) {
        found = node;
        // This key is not sway's own. It is added to the copy for floating() to read.
        found["_floating"] = in_floating || node.value("type", "") == "floating_con";
        return;
    }
    for (const char* key : {"nodes", "floating_nodes"})
        if (node.contains(key))
            for (const auto& child : node[key]) collect(child, app_id, found, in_floating || std::string(key) == "floating_nodes");
}

}  // namespace

// A snapshot taken at the time of the call, or null if no window has this app_id. Ask again after
// the layout changes.
vorn::Json SwaySession::window(const std::string& app_id) const {
    vorn::Json found;
    collect(tree(), app_id, found, false);
    return found;
}

// Works on values from window(), which carry the added key; a null value or a node straight from
// tree() gives false.
bool SwaySession::floating(const vorn::Json& window) {
    return window.is_object() && window.value("_floating", false);
}

void SwaySession::type(const std::string& text) const {
    int status = -1;
    // The double dash keeps text that begins with a dash from being read as an option.
    run_capture({"wtype", "--", text}, environment(client_env_, {"DISPLAY"}), &status);
    if (status != 0) throw std::runtime_error("wtype failed");
}

void SwaySession::key(const std::string& keysym, const std::vector<std::string>& modifiers) {
    keyboard_->press(keysym, modifiers);
}

// Runs any program in the session and waits for it. Without a start, status keeps the value the
// caller gave it.
std::string SwaySession::output(const std::vector<std::string>& args, int* status) const {
    return run_capture(args, environment(client_env_, {"DISPLAY"}), status);
}

void SwaySession::grim(const fs::path& png) const {
    int status = -1;
    run_capture({"grim", png.string()}, environment(client_env_, {"DISPLAY"}), &status);
    if (status != 0) throw std::runtime_error("grim failed");
}

// Moves to a point in pixels of the configured output. The protocol takes a position with its
// extent, so the compositor scales by the ratio: 500 of 1000 is the middle.
void SwaySession::pointer_to(int x, int y) {
    wl_proxy_marshal(pointer_->pointer, MOTION_ABSOLUTE, pointer_->time++, static_cast<uint32_t>(x),
                     static_cast<uint32_t>(y), static_cast<uint32_t>(width_), static_cast<uint32_t>(height_));
    pointer_->send();
}

// Sends one half of a click. Keeping press and release apart allows a drag, with pointer_to calls
// between them.
void SwaySession::pointer_button(bool down) {
    wl_proxy_marshal(pointer_->pointer, BUTTON, pointer_->time++, BTN_LEFT, down ? 1u : 0u);
    pointer_->send();
}

// Positive steps scroll down and negative ones up; 0 sends nothing. Each step is a frame of its
// own, so -2 arrives as two separate notches of -15 units and not as one large movement.
void SwaySession::pointer_wheel(int steps) {
    for (int i = 0; i < (steps < 0 ? -steps : steps); ++i) {
        const int dir = steps < 0 ? -1 : 1;
        wl_proxy_marshal(pointer_->pointer, AXIS_SOURCE, 0u /* wheel */);
        wl_proxy_marshal(pointer_->pointer, AXIS_DISCRETE, pointer_->time++, 0u /* vertical */, wl_fixed_from_int(15 * dir), dir);
        pointer_->send();
    }
}

// Looks through the whole machine's processes, not just the session's. The kernel cuts these names
// to 15 characters, so a longer comm never matches. A child that has exited but is not yet reaped
// still counts as running.
bool process_running(const std::string& comm) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream f(e.path() / "comm");
        std::string name;
        // Entries of /proc that are not processes have no comm file, so the stream fails and they
        // are skipped, as are processes that end during the scan.
        if (f && std::getline(f, name) && name == comm) return true;
    }
    return false;
}

}  // namespace vorn::test
