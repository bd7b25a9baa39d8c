/*
 * Builds one web panel in the constructor and forwards the later calls to it, so the window and
 * its page last as long as the CapturePanel object does.
 */
#include "app/capture_panel.hpp"

#include "app/logic/capture_logic.hpp"
#include "vorn/base/fsutil.hpp"

namespace tavrin {

CapturePanel::CapturePanel(const std::string& html, vorn::platform::MessageCallback on_message, int width,
                           int height) {
    vorn::platform::PanelOptions options;
    options.title = "Tavrin";
    options.html = html;
    options.width = width;
    options.height = height;
    options.level = vorn::platform::WindowLevel::floating;
    options.raise = 80;
    // An unset VORN_DEV and an empty one both leave the developer tools off; any other value, even
    // "0", turns them on.
    options.developer_tools = !vorn::env_or_empty("VORN_DEV").empty();
    web_ = std::make_unique<vorn::platform::WebPanel>(std::move(options), std::move(on_message));
}

void CapturePanel::show(const vorn::Json& init) {
    web_->call("init", {init});
    web_->show_key();
    web_->js(focus_script());
}

void CapturePanel::hide() { web_->hide(); }

bool CapturePanel::visible() const { return web_->visible(); }

void CapturePanel::call(std::string_view fn, const std::vector<vorn::Json>& args) { web_->call(fn, args); }

void CapturePanel::js(std::string script) { web_->js(std::move(script)); }

}  // namespace tavrin
