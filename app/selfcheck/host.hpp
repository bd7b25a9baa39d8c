#pragma once
// What the self-checks drive and read of the running application: its menu actions, the state of
// the capture flow, the capture window's page, the status item, and the few things a scripted run
// replaces (the configuration in memory, the region selection). The application implements it;
// the self-checks see nothing else of it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/logic/capture_flow.hpp"
#include "platform/web_panel.hpp"
#include "vorn/base/json.hpp"

namespace tavrin {

class SelfCheckHost {
public:
    virtual ~SelfCheckHost() = default;

    // The menu's three ways into a capture.
    virtual void begin_capture() = 0;
    virtual void begin_text() = 0;
    virtual void begin_clipboard() = 0;
    // Chooses a menu entry of the status item by its label; false when there is none.
    virtual bool activate_menu_entry(const std::string& label) = 0;
    // The status item's title ("◎ n").
    virtual std::string status_title_text() = 0;

    // The capture flow's state.
    virtual const CaptureFlow& capture_flow() const = 0;
    // The capture window's page, or nothing before the window is built.
    virtual vorn::platform::WebPanel* capture_page() = 0;
    virtual bool capture_window_visible() const = 0;
    // Runs a script in the capture page, building the window first when needed.
    virtual void run_in_capture_page(const std::string& script) = 0;

    // The configuration in force, and its replacement in memory only (for the failure checks).
    virtual const vorn::Json& config() const = 0;
    virtual void override_config(const vorn::Json& cfg) = 0;
    // Replaces the desktop's region selection with a given image.
    virtual void set_region_source(std::function<std::optional<std::filesystem::path>()> source) = 0;
};

}  // namespace tavrin
