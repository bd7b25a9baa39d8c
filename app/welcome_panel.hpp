#pragma once
// The setup guide ("Welcome to Tavrin", 620 × 580, an ordinary window rather than a floating
// one): the page welcome.html over the handlers of WelcomeLogic, with this desktop's answers on
// permissions and shortcuts. The invite-code check runs on a worker thread; its replies are
// posted back to the main loop.

#include <functional>
#include <memory>

#include "app/logic/welcome_logic.hpp"
#include "platform/web_panel.hpp"
#include "vorn/base/json.hpp"

namespace tavrin {

namespace platform = vorn::platform;

// The desktop's answers as the setup guide asks them.
DesktopChecks desktop_checks();

class WelcomePanel {
public:
    // `cfg_getter` answers the application's current configuration; `done` runs when the learner
    // leaves the guide (done, cancel or the close button).
    // `desktop` answers the guide's questions about this desktop (desktop_checks() and, from the
    // application, how the shortcuts are had).
    WelcomePanel(std::function<vorn::Json()> cfg_getter, std::function<void()> done,
                 DesktopChecks desktop = desktop_checks());
    ~WelcomePanel();
    WelcomePanel(const WelcomePanel&) = delete;
    WelcomePanel& operator=(const WelcomePanel&) = delete;

    // Sends the page a fresh state, then shows the window.
    void open();
    void hide();
    void on_message(const vorn::Json& msg);

    platform::WebPanel& web();

private:
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    WelcomeLogic logic_;
    std::unique_ptr<platform::WebPanel> web_;
};


}  // namespace tavrin
