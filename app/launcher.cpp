// tavrin: the program the desktop starts (the launcher's entry and its actions, autostart, and on
// Wayland the shortcuts that the desktop binds, which start it anew at every press). When Tavrin
// already runs, it hands its switches to the running instance itself, on GIO alone, as a second
// start of the application would, but without loading the toolkit, the web engine and the core
// first, so that a shortcut opens the capture window at once. Otherwise it becomes the
// application, `tavrin-full` beside it, with the same arguments (and so the same program name),
// the same process and the same environment (the desktop's activation token included).
//   tavrin [--capture-region | --text-card | --clipboard | --todays-cards | --settings]

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/logic/program.hpp"
#include "platform/instance.hpp"

int main(int argc, char** argv) {
    // A self-check runs beside a learner's running instance, never inside it: it always starts.
    const char* autotest = std::getenv("VORN_AUTOTEST");
    if (argc > 0 && !(autotest && *autotest)) {
        std::vector<std::string> args(argv, argv + argc);
        if (std::optional<int> status = vorn::platform::hand_to_running_instance(tavrin::APP_ID, args)) return *status;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    const std::string full = dir + tavrin::FULL_PROGRAM;
    char fallback[] = "tavrin";
    char* no_args[] = {fallback, nullptr};
    execv(full.c_str(), argc > 0 ? argv : no_args);
    std::fprintf(stderr, "tavrin: cannot start %s: %s\n", full.c_str(), std::strerror(errno));
    return 127;
}
