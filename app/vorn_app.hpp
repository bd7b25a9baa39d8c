#pragma once
// The application object: the status item with its title and menu, the two global shortcuts,
// the allowance line, the settings, setup guide and today's-cards windows, the session commands
// and the export, and the capture window with the capture and occlusion flows (CaptureFlow).
//
// Everything here runs on the main loop; the workers of the flows and the allowance query post
// their results back to it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/capture_panel.hpp"
#include "app/logic/anki_send_logic.hpp"
#include "app/logic/capture_flow.hpp"
#include "app/logic/shell_logic.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/hotkeys.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/session.hpp"

namespace tavrin {

class SettingsPanel;
class WelcomePanel;
class ReviewPanel;

class VornApp : public FlowHost {
public:
    // `quit` ends the application's run loop.
    explicit VornApp(std::function<void()> quit);
    ~VornApp() override;

    // The initialisation, run at start and again after a profile switch or saved settings.
    void init();

    // Menu actions.
    void begin_capture() { flow_.begin_capture(); }
    void begin_text() { flow_.begin_text(); }
    void begin_clipboard() { flow_.begin_clipboard(); }
    std::optional<std::filesystem::path> export_cards(bool open_in_anki);
    // Sends today's cards to Anki on a worker; back on the main loop the notes are written down
    // and `done` gets the result (finish_send), or, without `done`, a notification tells it. A
    // send asked for while one runs follows it.
    void send_to_anki(std::function<void(const vorn::Json& result)> done = {}, bool after_accept = false);
    void open_session_folder();
    void new_session();
    void restore_session();
    void switch_profile(const std::string& key);
    void open_welcome();
    void open_review();
    void open_settings();
    // Returns why the configuration is refused, or nothing when it was saved.
    std::optional<std::string> _on_settings_saved(const vorn::Json& cfg);

    // Shell facilities.
    void _refresh_title();
    void _flash(const std::string& text, double seconds = 2.0);
    void _notify(const std::string& title, const std::string& subtitle = {}, const std::string& message = {});
    void _refresh_remaining(std::optional<std::int64_t> count = std::nullopt);
    void _start_hotkeys();

    // Second starts of the program: "--capture-region", "--text-card", or nothing (opens the menu).
    void on_command(const std::vector<std::string>& args);

    // For self-checks.
    CaptureFlow& flow() { return flow_; }
    CapturePanel* panel() { return panel_.get(); }
    CapturePanel& ensure_panel();
    vorn::platform::StatusItem& status_item() { return *status_; }
    std::string remaining_text() const { return remaining_text_; }
    const vorn::Json& cfg() const { return cfg_; }
    // Replaces the configuration in memory only (self-checks of failures).
    void override_config(const vorn::Json& cfg) { cfg_ = cfg; }
    SettingsPanel* settings_window() { return settings_.get(); }
    WelcomePanel* welcome_window() { return welcome_.get(); }
    ReviewPanel* review_window() { return review_.get(); }
    // Replaces the desktop's region selection (self-checks that give the image instead).
    void set_region_source(std::function<std::optional<std::filesystem::path>()> source) {
        region_source_ = std::move(source);
    }
    // Called with each capture-window state change (self-checks take pictures then).
    std::function<void(const std::string& what)> on_panel_event;

    // FlowHost.
    void panel_show(const vorn::Json& init) override;
    void panel_call(const std::string& fn, const std::vector<vorn::Json>& args) override;
    void panel_hide() override;
    bool panel_visible() const override;
    void refresh_title() override { _refresh_title(); }
    void flash(const std::string& text) override { _flash(text); }
    void notify(const std::string& title, const std::string& subtitle, const std::string& message) override {
        _notify(title, subtitle, message);
    }
    void refresh_remaining(std::optional<std::int64_t> count) override { _refresh_remaining(count); }
    void post(std::function<void()> fn) override;
    void start_worker(std::function<void()> fn) override;
    std::optional<std::filesystem::path> capture_region() override;
    std::optional<std::filesystem::path> clipboard_image() override;
    vorn::SourceRef capture_context() override;
    std::optional<std::string> pdf_document(const std::string& app) override;
    const vorn::Json& config() const override { return cfg_; }
    void cards_filed() override;

private:
    std::vector<vorn::platform::MenuEntry> menu();
    void set_remaining_text(const std::string& text);

    std::function<void()> quit_;
    vorn::Json cfg_;
    std::string page_html_;
    std::unique_ptr<vorn::platform::StatusItem> status_;
    std::unique_ptr<vorn::platform::HotKeys> hk_;
    std::unique_ptr<CapturePanel> panel_;
    std::unique_ptr<SettingsPanel> settings_;
    std::unique_ptr<WelcomePanel> welcome_;
    std::unique_ptr<ReviewPanel> review_;
    std::string remaining_text_;
    std::function<std::optional<std::filesystem::path>()> region_source_;
    std::unique_ptr<AnkiSender> sender_;
    // Bumped by every initialisation: a late allowance answer for an older menu is dropped.
    std::shared_ptr<int> generation_ = std::make_shared<int>(0);
    CaptureFlow flow_;
};

// The icon of the status item.
std::filesystem::path icon_path();

}  // namespace tavrin
