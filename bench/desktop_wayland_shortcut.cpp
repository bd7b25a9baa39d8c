// The text shortcut to the capture window visible and focused, on Wayland: the real program on
// sway's headless back end (as the end-to-end suite runs it), the compositor's own binding running
// `tavrin --text-card`, which reaches the running instance. bench/app_bench.sh prints the median
// beside the same figure on X11.
//   scripts/with-services.sh build/bench/bench_desktop_wayland_shortcut BUILD_DIR PORT [presses]
// PORT is the stand-in back end's (scripts/stand_in.sh). Prints one time in ms per line:
//   shortcut T    the press to the capture window visible and focused (the figure)
//   handover T    the binding's part of it: `tavrin --text-card` started to ended, having handed
//                 the switch to the running instance (the launcher, app/launcher.cpp)
//   reference T   the press alone, a binding that runs `true` and the compositor reporting its own
//                 state (the same poll of the window tree), which the program's figure includes

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/wayland/sway_session.hpp"
#include "vorn/base/fsutil.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool poll_until(const std::function<bool()>& done, double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: bench_desktop_wayland_shortcut BUILD_DIR PORT [presses]\n";
        return 2;
    }
    const fs::path tavrin = fs::absolute(fs::path(argv[1]) / "app" / "tavrin");
    const std::string port = argv[2];
    const int presses = argc > 3 ? std::atoi(argv[3]) : 20;
    if (auto tool = vorn::test::SwaySession::missing_tool()) {
        std::cerr << "needs " << *tool << "\n";
        return 2;
    }
    const fs::path dir = vorn::make_private_temp_dir("tavrin-bench-wayland-");
    const fs::path home = dir / "home";
    fs::create_directories(home);
    vorn::write_file_atomic(home / "config.json", "{\"provider\": \"hosted\", \"hosted_server\": \"http://127.0.0.1:" + port +
                                                      "\", \"onboarded\": true}");
    int status = 0;
    {
        vorn::test::SwaySession sway({"default_floating_border normal", "bindsym Ctrl+Alt+t exec " + tavrin.string() + " --text-card",
                                      "bindsym Ctrl+Alt+r exec true"},
                                     {});
        const std::map<std::string, std::string> env = {{"ANKIVORN_HOME", home.string()},
                                                         {"VORN_INVITE_CODE", "bench"},
                                                         {"GDK_BACKEND", "wayland"},
                                                         {"NO_AT_BRIDGE", "1"}};
        const fs::path log = dir / "tavrin.log";
        pid_t app = sway.spawn({tavrin.string()}, log, env);
        auto log_has = [&](const char* text) {
            std::ifstream f(log);
            return std::string(std::istreambuf_iterator<char>(f), {}).find(text) != std::string::npos;
        };
        if (!poll_until([&] { return log_has("[tavrin] ready"); }, 60)) {
            std::cerr << "tavrin did not start\n";
            status = 1;
        }
        auto shown = [&] {
            auto w = sway.window("tavrin");
            return w.is_object() && w.value("focused", false) && w.value("visible", false);
        };
        auto gone = [&] { return !sway.window("tavrin").is_object(); };
        // The reference: a binding that runs `true`, then one poll of the tree.
        std::vector<double> floor;
        for (int i = 0; status == 0 && i < presses; ++i) {
            auto t0 = Clock::now();
            sway.key("r", {"ctrl", "alt"});
            (void)sway.window("tavrin");
            floor.push_back(ms_since(t0));
        }
        for (int i = 0; status == 0 && i <= presses; ++i) {
            auto t0 = Clock::now();
            sway.key("t", {"ctrl", "alt"});
            if (!poll_until(shown, 20)) {
                std::cerr << "the capture window did not show\n";
                status = 1;
                break;
            }
            double t = ms_since(t0);
            if (i > 0) std::cout << "shortcut " << t << "\n";  // the first show builds the window's surface
            sway.key("Escape");
            if (!poll_until(gone, 20)) {
                std::cerr << "the capture window did not hide\n";
                status = 1;
                break;
            }
        }
        // The hand-over alone: the same command, started here and timed until it has ended.
        for (int i = 0; status == 0 && i < presses; ++i) {
            auto t0 = Clock::now();
            pid_t second = sway.spawn({tavrin.string(), "--text-card"}, dir / "second.log", env);
            int code = 0;
            if (second <= 0 || waitpid(second, &code, 0) != second || !WIFEXITED(code) || WEXITSTATUS(code) != 0) {
                std::cerr << "tavrin --text-card failed\n";
                status = 1;
                break;
            }
            std::cout << "handover " << ms_since(t0) << "\n";
            if (!poll_until(shown, 20)) {
                std::cerr << "the capture window did not show\n";
                status = 1;
                break;
            }
            sway.key("Escape");
            if (!poll_until(gone, 20)) {
                std::cerr << "the capture window did not hide\n";
                status = 1;
                break;
            }
        }
        for (double f : floor) std::cout << "reference " << f << "\n";
        kill(app, SIGTERM);
        waitpid(app, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
