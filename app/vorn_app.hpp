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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/capture_panel.hpp"
#include "app/logic/anki_send_logic.hpp"
#include "app/logic/capture_flow.hpp"
#include "app/logic/shell_logic.hpp"
#include "app/logic/shortcut_setup.hpp"
#include "app/selfcheck/host.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/desktop_shortcuts.hpp"
#include "platform/hotkeys.hpp"
#include "vorn/base/json.hpp"
#include "vorn/capture/context.hpp"
#include "vorn/cards/session.hpp"

namespace tavrin {

class SettingsPanel;
class WelcomePanel;
class ReviewPanel;

class VornApp : public FlowHost, public SelfCheckHost {
public:
    // `quit` ends the application's run loop.
    explicit VornApp(std::function<void()> quit);
    ~VornApp() override;

    // The initialisation, run at start and again after a profile switch or saved settings.
    void init();

    // Menu actions.
    void begin_capture() override { flow_.begin_capture(); }
    void begin_text() override { flow_.begin_text(); }
    void begin_clipboard() override { flow_.begin_clipboard(); }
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
    void open_settings();
    // Returns why the configuration is refused, or nothing when it was saved.
    std::optional<std::string> _on_settings_saved(const vorn::Json& cfg);

    // Shell facilities.
    void _refresh_title();
    void _flash(const std::string& text, double seconds = 2.0);
    void _notify(const std::string& title, const std::string& subtitle = {}, const std::string& message = {});
    void _refresh_remaining(std::optional<std::int64_t> count = std::nullopt);
    void _start_hotkeys();
    // How the shortcuts are had on this desktop, for the setup guide and the settings.
    vorn::Json shortcuts_state();
    // Adds Tavrin's shortcuts to GNOME's keyboard settings or removes them; the failure or empty.
    std::string set_gnome_shortcuts(bool add);

    // Second starts of the program: "--capture-region", "--text-card", or nothing (opens the menu).
    void on_command(const std::vector<std::string>& args);

    // SelfCheckHost.
    bool activate_menu_entry(const std::string& label) override;
    std::string status_title_text() override;
    const CaptureFlow& capture_flow() const override { return flow_; }
    vorn::platform::WebPanel* capture_page() override;
    bool capture_window_visible() const override { return panel_visible(); }
    void run_in_capture_page(const std::string& script) override;
    void override_config(const vorn::Json& cfg) override { cfg_ = cfg; }
    void set_region_source(std::function<std::optional<std::filesystem::path>()> source) override {
        region_source_ = std::move(source);
    }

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
    std::vector<std::string> pdf_candidates(const std::string& app) override;
    const vorn::Json& config() const override { return cfg_; }
    void cards_filed() override;
    void pages_status(const std::string& text) override;
    void open_review() override;

private:
    std::vector<vorn::platform::MenuEntry> menu();
    CapturePanel& ensure_panel();
    void set_remaining_text(const std::string& text);

    std::function<void()> quit_;
    vorn::Json cfg_;
    std::string page_html_;
    std::unique_ptr<vorn::platform::StatusItem> status_;
    std::unique_ptr<vorn::platform::HotKeys> hk_;
    std::unique_ptr<vorn::platform::PortalShortcuts> portal_;
    std::string portal_combos_;  // the combinations the portal was last asked to bind
    ShortcutSituation shortcuts_;
    std::unique_ptr<CapturePanel> panel_;
    std::unique_ptr<SettingsPanel> settings_;
    std::unique_ptr<WelcomePanel> welcome_;
    std::unique_ptr<ReviewPanel> review_;
    std::string remaining_text_;
    std::string pages_status_;  // a page-range run under way, shown beside the count
    std::function<std::optional<std::filesystem::path>()> region_source_;
    std::unique_ptr<AnkiSender> sender_;
    // Bumped by every initialisation: a late allowance answer for an older menu is dropped.
    std::shared_ptr<int> generation_ = std::make_shared<int>(0);
    // The context of the latest capture, whose PDF the region-capture worker places the capture in.
    std::mutex context_mutex_;
    vorn::context::CaptureContext last_context_;
    CaptureFlow flow_;
};

// The icon of the status item.
std::filesystem::path icon_path();

}  // namespace tavrin
