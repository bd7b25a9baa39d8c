#pragma once
// The settings window ("Tavrin Settings", 640 × 640, floating): the page settings.html over the
// handlers of SettingsLogic. Built once by the application and shown again with the current
// configuration each time.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/logic/settings_logic.hpp"
#include "platform/web_panel.hpp"
#include "vorn/base/json.hpp"

namespace tavrin {

namespace platform = vorn::platform;

class SettingsPanel {
public:
    // Reads the page and builds the (hidden) window. `on_saved` gets the configuration of each
    // "save" and answers an error text to refuse it.
    explicit SettingsPanel(std::function<std::optional<std::string>(const vorn::Json& cfg)> on_saved);
    SettingsPanel(const SettingsPanel&) = delete;
    SettingsPanel& operator=(const SettingsPanel&) = delete;

    // Takes a copy of `cfg` as the working copy, sends the page its data, brings the window forward.
    // `shortcuts`: how the shortcuts are had on this desktop (shortcut_setup.hpp), shown beside
    // the shortcut fields.
    void show(const vorn::Json& cfg, const vorn::Json& shortcuts = vorn::Json());
    void hide();
    // The page's messages (also what the close button sends).
    void on_message(const vorn::Json& msg);

    platform::WebPanel& web();

private:
    SettingsLogic logic_;
    std::unique_ptr<platform::WebPanel> web_;
};

}  // namespace tavrin
