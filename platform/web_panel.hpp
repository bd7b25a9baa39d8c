#pragma once
// A floating window that shows one local HTML page and talks to it.
//
// The application calls functions of the page's `window.app` with JSON arguments; the page posts
// messages (maps with an "action" member) through window.webkit.messageHandlers.vorn. A window is
// built once, then shown and hidden again and again; the page is never reloaded, so its state
// survives hiding. Calls made before the page is ready (it answers the probe "!!window.app",
// tried every 50 ms) wait in a queue and run in order before any later call.
//
// Everything here runs on the main loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"

namespace vorn::platform {

// A decoded page message: always an object.
using PanelMessage = Json;
using MessageCallback = std::function<void(const PanelMessage&)>;

enum class WindowLevel { floating, normal };

struct PanelOptions {
    std::string title;
    std::string html;            // the page text, loaded without a base URL
    int width = 640;
    int height = 480;
    WindowLevel level = WindowLevel::floating;
    int raise = 0;               // pixels above the work area's centre (80 for the capture window)
    bool developer_tools = false;  // the web inspector; only in developer mode
};

// The script that calls window.app.<fn>(args...): arguments as compact JSON with ", " and ": "
// separators and every character outside ASCII as a \u escape, so the script is pure ASCII.
std::string encode_call(std::string_view fn, const std::vector<Json>& args);

// Turns a posted body into a message; never fails. An object is the message; a text is parsed as
// JSON (a non-object result, or text that is not JSON, gives {"action": <text>}); any other value
// gives {"action": <its JSON text>}.
PanelMessage decode_message(const Json& body);

// Reads a page file whole; throws vorn::Error naming the path when it cannot be read.
std::string read_page(const std::string& path);

class WebPanel {
public:
    // Builds the window and its web view, loads the page and starts the readiness probe. The
    // window is not shown. `on_message` receives page messages and, for the close button, exactly
    // one {"action": "cancel"} (the window stays on screen; the owner hides it).
    WebPanel(PanelOptions options, MessageCallback on_message);
    ~WebPanel();
    WebPanel(const WebPanel&) = delete;
    WebPanel& operator=(const WebPanel&) = delete;

    // Calls window.app.<fn>(args...) now when the page is ready, else queues it.
    void call(std::string_view fn, const std::vector<Json>& args = {});
    // Evaluates a script with the same readiness rule and the same queue as `call`.
    void js(std::string script);

    // Raises the window above others, gives it keyboard focus and focuses the page. A window whose
    // page is not ready yet appears once it is (visible() answers true meanwhile), so that no key
    // typed into a visible window is lost.
    void show();
    // As show, for the capture window: presents it and takes keyboard focus.
    void show_key();
    void hide();
    bool visible() const;
    bool loaded() const;
    // Runs `ready` on the main loop once the page has answered the probe (soon after, when it
    // already has). Nothing runs for a panel destroyed before that.
    void when_ready(std::function<void()> ready);
    // The number of scripts waiting for the page to become ready.
    size_t queued() const;
    // Whether the window is on screen and has the keyboard focus.
    bool focused() const;

    // Evaluates a script once the page is ready and hands its result (JSON of the value, absent
    // for undefined) or an error text to `done`. For self-checks; the application's calls never
    // look at results.
    void evaluate(std::string script,
                  std::function<void(std::optional<Json> result, std::string error)> done);

    // Writes a PNG of the window's page as the learner sees it; `done` gets whether it worked.
    void snapshot(std::string png_path, std::function<void(bool ok)> done);

private:
    void present_when_ready(bool take_keyboard);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::platform
