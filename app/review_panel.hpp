#pragma once
// Today's cards ("Today's cards", 760 × 600, floating): the page review.html over the handlers of
// ReviewLogic. Every open lists the session afresh.

#include <functional>
#include <memory>
#include <string>

#include "app/logic/review_logic.hpp"
#include "platform/web_panel.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/session.hpp"

namespace tavrin {

namespace platform = vorn::platform;

class ReviewPanel {
public:
    // `session_getter` answers today's session at the moment of the call; `export_cb` exports it
    // (opening the package in Anki when true) and answers the text to show.
    // `send_cb` sends today's cards to Anki and calls back with the result (ReviewLogic).
    ReviewPanel(std::function<vorn::Session()> session_getter, std::function<std::string(bool open_in_anki)> export_cb,
                ReviewLogic::SendCallback send_cb = {}, std::function<void()> changed = {});
    ReviewPanel(const ReviewPanel&) = delete;
    ReviewPanel& operator=(const ReviewPanel&) = delete;

    // Sends the page today's cards, then shows the window.
    void open();
    void hide();
    void on_message(const vorn::Json& msg);

    platform::WebPanel& web();

private:
    ReviewLogic logic_;
    std::unique_ptr<platform::WebPanel> web_;
};

}  // namespace tavrin
