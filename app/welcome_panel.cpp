/*
 * Builds the setup guide by tying WelcomeLogic to a web page. Messages from the page go through
 * on_message to the logic, which answers through two callbacks that call into the page or hide it.
 * An invite check leaves the main loop for a thread, and its result returns there only while the
 * panel still exists.
 */
#include "app/welcome_panel.hpp"

#include <thread>

#include "platform/hotkeys.hpp"
#include "platform/main_loop.hpp"
#include "platform/screen_capture.hpp"
#include "vorn/base/data_paths.hpp"

namespace tavrin {

DesktopChecks desktop_checks() {
    DesktopChecks d;
    d.accessibility_ok = [] { return platform::accessibility_ok(); };
    d.screen_ok = [] { return platform::screen_ok(); };
    d.request_accessibility = [] { return platform::request_accessibility(); };
    d.request_screen = [] { return platform::request_screen(); };
    d.display_shortcut = [](std::string_view combo) { return platform::display_shortcut(combo); };
    d.global_shortcuts_available = [] { return platform::global_shortcuts_available(); };
    return d;
}

namespace {

// The check blocks on the network for up to the hosted client's time-out: it runs on a thread of
// its own, which touches no window and hands its result to the main loop.
WelcomeLogic::CheckRunner worker_runner(std::weak_ptr<bool> alive) {
    // The thread is detached, so destroying the panel does not wait for a running check. `mutable`
    // lets `done` be moved out of the capture instead of copied.
    return [alive](std::function<InviteCheck()> work, std::function<void(InviteCheck)> done) {
        std::thread([alive, work = std::move(work), done = std::move(done)]() mutable {
            InviteCheck result = work();
            platform::call_after([alive, done = std::move(done), result = std::move(result)] {
                // Tested on the main loop, just before use: an expired pointer means the panel is
                // gone, and the result is dropped.
                if (alive.lock()) done(result);
            });
        }).detach();
    };
}

}  // namespace

// alive_ is declared before logic_, so it is already set when worker_runner takes its weak
// pointer. web_ is still null at that point, so the page callbacks must not run until the body has
// created it.
WelcomePanel::WelcomePanel(std::function<vorn::Json()> cfg_getter, std::function<void()> done, DesktopChecks desktop)
    : logic_(std::move(cfg_getter), std::move(done),
             PageCalls{[this](const std::string& fn, std::vector<vorn::Json> args) { web_->call(fn, args); },
                       [this] { web_->hide(); }},
             std::move(desktop), worker_runner(alive_)) {
    platform::PanelOptions options;
    options.title = "Welcome to Tavrin";
    options.html = platform::read_page((vorn::pages_dir() / "welcome.html").string());
    options.width = 620;
    options.height = 580;
    options.level = platform::WindowLevel::normal;
    web_ = std::make_unique<platform::WebPanel>(std::move(options),
                                                [this](const platform::PanelMessage& msg) { on_message(msg); });
}

// Reset by hand because alive_, declared first, would otherwise be destroyed last, after web_ and
// logic_.
WelcomePanel::~WelcomePanel() { alive_.reset(); }

void WelcomePanel::open() {
    logic_.open();
    web_->show();
}

void WelcomePanel::hide() { web_->hide(); }

void WelcomePanel::on_message(const vorn::Json& msg) { logic_.on_message(msg); }

platform::WebPanel& WelcomePanel::web() { return *web_; }

}  // namespace tavrin
