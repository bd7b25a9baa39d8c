#pragma once
// The capture window: a floating web panel titled "Tavrin" showing panel.html, 720 x 520, raised
// 80 pixels above the centre of the work area. One window is built and reused for every capture;
// the page text is read once when the application starts.

#include <memory>
#include <string>
#include <vector>

#include "platform/web_panel.hpp"
#include "vorn/base/json.hpp"

namespace tavrin {

class CapturePanel {
public:
    CapturePanel(const std::string& html, vorn::platform::MessageCallback on_message, int width = 720,
                 int height = 520);

    // Presents the window for a new capture: the page's `init`, then the window raised with
    // keyboard focus, then (queued behind `init`) the script that focuses the right field.
    void show(const vorn::Json& init);
    void hide();
    bool visible() const;

    void set_cards(const vorn::Json& payload) { call("setCards", {payload}); }
    void error(const std::string& text) { call("error", {text}); }
    void status(const std::string& text) { call("status", {text}); }
    void call(std::string_view fn, const std::vector<vorn::Json>& args);
    void js(std::string script);

    vorn::platform::WebPanel& web() { return *web_; }

private:
    std::unique_ptr<vorn::platform::WebPanel> web_;
};

}  // namespace tavrin
