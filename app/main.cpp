// tavrin-full: the study tool in the desktop's status area, started by its launcher `tavrin`
// (app/launcher.cpp) when no instance runs. One instance runs per learner; starting the program
// again hands its switches to the running one (the launcher does that itself, without loading
// this program):
//   tavrin                    start (or, when running, open the menu)
//   tavrin --capture-region   start a region capture
//   tavrin --text-card        start a text-only capture
//   tavrin --clipboard        make a card from the clipboard's image
//   tavrin --todays-cards     open today's cards
//   tavrin --settings         open the settings
// The desktop entry offers the same as actions of the launcher, for desktops without a status
// area. On Wayland the shortcuts come from the desktop (its portal, GNOME's keyboard settings or
// the compositor's configuration, as the setup guide shows) and run the first two switches.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "app/logic/program.hpp"
#include "app/selfcheck/selfcheck.hpp"
#include "app/vorn_app.hpp"
#include "platform/desktop_shell.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"

int main(int argc, char** argv) {
    const std::string scenario = vorn::env_or_empty("VORN_AUTOTEST");
    // A self-check runs beside a learner's running instance, never inside it.
    std::string id = tavrin::APP_ID;
    if (!scenario.empty()) id += ".Autotest.p" + std::to_string(getpid());

    // Known to the desktop as `tavrin` (its window class and app id), however it was started.
    vorn::platform::Application application(id, argc, argv, tavrin::PROGRAM_NAME);
    std::unique_ptr<tavrin::VornApp> app;
    std::unique_ptr<tavrin::Autotest> autotest;
    int status = 0;
    int rc = application.run(
        [&] {
            // Credentials from a .env file and then the secret store, before anything reads them.
            // Only the first instance reads them: a later start (a desktop shortcut running
            // `tavrin --text-card`) hands its switches over at once, without asking the secret
            // store for anything.
            vorn::_load_env();
            try {
                app = std::make_unique<tavrin::VornApp>([&] { application.quit(); });
                app->init();
            } catch (const std::exception& e) {
                std::cerr << "tavrin: cannot start: " << e.what() << std::endl;
                status = 1;
                application.quit();
                return;
            }
            if (!scenario.empty()) {
                autotest = std::make_unique<tavrin::Autotest>(*app, scenario, vorn::env_or_empty("VORN_SHOTS"),
                                                              [&](int code) {
                                                                  status = code;
                                                                  application.quit();
                                                              });
                autotest->start();
            }
        },
        [&](const std::vector<std::string>& args) {
            if (app) app->on_command(args);
        });
    autotest.reset();
    std::fflush(nullptr);
    // Workers are daemons: quitting does not wait for a request still in flight, and nothing is
    // torn down under their feet.
    _exit(rc != 0 ? rc : status);
}
