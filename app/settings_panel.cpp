/*
 * Connects the settings page in its web view with the settings logic. Messages from the page go to
 * the logic, and the logic calls page functions and hides the window through two callbacks.
 * Showing gives the logic its data first and then brings up the window.
 */
#include "app/settings_panel.hpp"

#include "platform/desktop_shell.hpp"
#include "vorn/base/data_paths.hpp"
#include "vorn/base/fsutil.hpp"

namespace tavrin {

namespace {

std::string choose_package() {
    return platform::choose_file("Import tags from an Anki package", "Anki packages (.apkg, .colpkg)",
                                 {"*.apkg", "*.colpkg"});
}

}  // namespace

// The callbacks given to `logic_` use `web_`, which is built at the end of the body. They look it
// up when called, so the logic must not call them during its own construction.
SettingsPanel::SettingsPanel(std::function<std::optional<std::string>(const vorn::Json& cfg)> on_saved)
    : logic_(std::move(on_saved),
             PageCalls{[this](const std::string& fn, std::vector<vorn::Json> args) { web_->call(fn, args); },
                       [this] { web_->hide(); }},
             choose_package) {
    platform::PanelOptions options;
    options.title = "Tavrin Settings";
    options.html = platform::read_page((vorn::pages_dir() / "settings.html").string());
    options.width = 640;
    options.height = 640;
    options.level = platform::WindowLevel::floating;
    options.developer_tools = !vorn::env_or_empty("VORN_DEV").empty();
    web_ = std::make_unique<platform::WebPanel>(std::move(options),
                                                [this](const platform::PanelMessage& msg) { on_message(msg); });
}

void SettingsPanel::show(const vorn::Json& cfg, const vorn::Json& shortcuts) {
    logic_.show(cfg, shortcuts);
    web_->show();
}

void SettingsPanel::hide() { web_->hide(); }

void SettingsPanel::on_message(const vorn::Json& msg) { logic_.on_message(msg); }

platform::WebPanel& SettingsPanel::web() { return *web_; }

}  // namespace tavrin
