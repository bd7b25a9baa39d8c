/*
 * Joins the review page to ReviewLogic: messages from the web panel go to the logic, and the
 * logic's page calls go back to the panel through two lambdas.
 */
#include "app/review_panel.hpp"

#include "vorn/base/data_paths.hpp"

namespace tavrin {

// logic_ is declared before web_ and so is built while web_ is still null. The lambdas read web_
// only when called, which must not happen before the constructor body has created the panel.
ReviewPanel::ReviewPanel(std::function<vorn::Session()> session_getter,
                         std::function<std::string(bool open_in_anki)> export_cb, ReviewLogic::SendCallback send_cb,
                         std::function<void()> changed)
    : logic_(std::move(session_getter), std::move(export_cb),
             PageCalls{[this](const std::string& fn, std::vector<vorn::Json> args) { web_->call(fn, args); },
                       [this] { web_->hide(); }},
             std::move(send_cb), std::move(changed)) {
    platform::PanelOptions options;
    options.title = "Today's cards";
    options.html = platform::read_page((vorn::pages_dir() / "review.html").string());
    options.width = 760;
    options.height = 600;
    options.level = platform::WindowLevel::floating;
    web_ = std::make_unique<platform::WebPanel>(std::move(options),
                                                [this](const platform::PanelMessage& msg) { on_message(msg); });
}

// The logic runs first so that the page has been sent the current cards by the time the window
// appears.
void ReviewPanel::open() {
    logic_.open();
    web_->show();
}

void ReviewPanel::hide() { web_->hide(); }

void ReviewPanel::on_message(const vorn::Json& msg) { logic_.on_message(msg); }

platform::WebPanel& ReviewPanel::web() { return *web_; }

}  // namespace tavrin
