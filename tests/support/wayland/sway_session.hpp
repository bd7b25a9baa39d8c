#pragma once
// A real Wayland desktop for tests and benchmarks: sway on its headless back end (software
// rendering, no input devices of its own), started inside an unprivileged user namespace because
// sway refuses to run as root, with its own runtime folder. Clients running as root connect to its
// socket.
//
// A keyboard (US layout) and a pointer stay plugged in for the session's whole life, as a
// learner's do: virtual devices of this process. Each run of wtype plugs in a keyboard of its own
// and unplugs it when done, so a seat with nothing else would gain and lose its keyboard around
// every text: clients then see the first key only as "already down" when the keyboard appears
// (and lose it), and a client started just after, with no keyboard left to take a keymap from,
// gets none (slurp 1.4 crashes on the next modifier change). Texts are still typed with wtype;
// shortcuts and single keys come from the plugged-in keyboard.
//
// Windows are read with `swaymsg -t get_tree` and pictures taken with grim.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"

namespace vorn::test {

class SwaySession {
public:
    // Starts sway with `config_lines` (the output line is added: WIDTHxHEIGHT), waits for its
    // sockets and plugs in the keyboard and the pointer. `env` goes into sway's environment and so
    // into every command its bindings run. Throws std::runtime_error naming what failed.
    SwaySession(const std::vector<std::string>& config_lines, const std::map<std::string, std::string>& env,
                int width = 1280, int height = 800);
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    // Whether every program the session needs is installed; the missing one named otherwise.
    static std::optional<std::string> missing_tool();

    // Variables a client needs to reach this compositor (WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
    // SWAYSOCK); DISPLAY is to be removed.
    const std::map<std::string, std::string>& client_env() const { return client_env_; }
    const std::filesystem::path& log_path() const { return log_; }
    std::string log() const;

    // swaymsg with these arguments; its output.
    std::string swaymsg(const std::vector<std::string>& args) const;
    vorn::Json tree() const;
    // The first window (a view with this app_id), or null JSON when there is none.
    vorn::Json window(const std::string& app_id) const;
    // Whether the window lies in the floating layer.
    static bool floating(const vorn::Json& window);

    // Types a text with wtype, waited for.
    void type(const std::string& text) const;
    // Presses and releases a key of the plugged-in keyboard, by its key symbol name ("Return",
    // "Escape", "t"), with modifiers ("ctrl", "alt", "shift", "super") held around it.
    void key(const std::string& keysym, const std::vector<std::string>& modifiers = {});
    // Runs a program with the client environment and waits for it; its standard output.
    std::string output(const std::vector<std::string>& args, int* status = nullptr) const;
    // A picture of the whole output.
    void grim(const std::filesystem::path& png) const;

    // The pointer, in layout pixels.
    void pointer_to(int x, int y);
    void pointer_button(bool down);
    // Turns the wheel by this many steps (positive: down) where the pointer is.
    void pointer_wheel(int steps);

    // Runs a program with the client environment; returns its pid (output to `log`).
    pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& log,
                const std::map<std::string, std::string>& extra_env = {}) const;

private:
    struct Pointer;
    struct Keyboard;
    std::filesystem::path dir_, runtime_, log_;
    std::map<std::string, std::string> client_env_;
    pid_t sway_ = -1;
    int width_, height_;
    std::unique_ptr<Pointer> pointer_;
    std::unique_ptr<Keyboard> keyboard_;
};

// The process with this name (its comm) runs.
bool process_running(const std::string& comm);

}  // namespace vorn::test
