/*
 * Holds the application together: configuration, status item, windows and shortcuts, plus the
 * services the capture flow asks for. init() sets everything up and runs again after a profile
 * switch or saved settings; each run raises a generation number, by which late answers notice that
 * they are out of date. Menu entries, shortcuts and command-line switches lead to the same methods
 * for starting captures and opening windows. Slow work goes to detached threads, which post their
 * results back to the main loop before the status item is touched.
 */
#include "app/vorn_app.hpp"

#include <iostream>
#include <thread>

#include "app/logic/anki_send_logic.hpp"
#include "app/logic/autostart.hpp"
#include "app/logic/texts.hpp"
#include "app/review_panel.hpp"
#include "app/settings_panel.hpp"
#include "app/welcome_panel.hpp"
#include "platform/main_loop.hpp"
#include "platform/screen_capture.hpp"
#include "vorn/ai/hosted.hpp"
#include "vorn/base/data_paths.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/capture/context.hpp"
#include "vorn/cards/duplicates.hpp"
#include "vorn/media/recognition_languages.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"
#include "vorn/settings/profiles.hpp"

namespace tavrin {

namespace fs = std::filesystem;
namespace platform = vorn::platform;
using vorn::Json;

fs::path icon_path() { return vorn::icons_dir() / "tavrin.svg"; }

// Windows, status item and shortcuts are left to init(). It has to run before anything touches the
// menu or the title, because `status_` is null until then.
VornApp::VornApp(std::function<void()> quit) : quit_(std::move(quit)), flow_(*this) {
    // The capture page is read once, at start: a missing page stops the start.
    page_html_ = platform::read_page((vorn::pages_dir() / "panel.html").string());
}

VornApp::~VornApp() = default;

void VornApp::init() {
    // Zero means that init() has not run yet. The number is raised before anything else, so an
    // allowance answer still on its way for the previous configuration is dropped when it arrives.
    const bool first = *generation_ == 0;
    ++*generation_;
    // At start the capture window is built first: its web process then starts while the rest of
    // the start runs, so that the first capture opens at once. A later initialisation closes the
    // window built for the earlier configuration and builds the next one at once, so that the
    // capture after a profile switch or saved settings opens at once too (a shortcut only shows
    // a window that is built and loaded).
    if (first) {
        // The index of the collection's notes for duplicate warnings is built once, off the main
        // loop, before the first capture needs it.
        start_worker([] {
            // An exception that leaves a thread's function ends the whole program, so it is caught
            // and printed here; the start goes on.
            try {
                vorn::collection_notes_index();
            } catch (const std::exception& e) {
                std::cerr << "[duplicates] " << e.what() << std::endl;
            }
        });
        ensure_panel();
    } else {
        if (panel_) panel_->hide();
        // ensure_panel() builds a window when there is none, so the old one has to be released
        // first.
        panel_.reset();
        ensure_panel();
    }
    // The status item is built once and kept through later runs, which just give it a new menu and
    // title.
    if (!status_) status_ = std::make_unique<platform::StatusItem>("Tavrin", icon_path().string());
    status_->set_title(std::string(STATUS_SYMBOL));
    cfg_ = vorn::load_config();
    // The languages are set for the whole process, so they are set again on every run to follow
    // the configuration just loaded.
    vorn::set_recognition_languages(vorn::recognition_languages_of(cfg_));
    std::error_code ec;
    // Writes the loaded configuration when there is no file yet. The test with an error code also
    // answers false when the path cannot be examined.
    if (!fs::exists(vorn::CONFIG_PATH(), ec)) vorn::save_config(cfg_);

    flow_.reset();
    // menu() reads this text as well as `cfg_`, so both are set before the menu is built.
    remaining_text_ = std::string(ALLOWANCE_PENDING);
    status_->set_menu(menu());
    _refresh_title();
    _start_hotkeys();
    // The allowance asks the service over the network: at start that waits until the capture page
    // is ready, so as not to slow the start; the menu says it is pending until then.
    if (first) {
        // The generation is copied into the callback. Say it was 1 at start and a profile switch
        // made it 2 before the page was ready: the callback then leaves the allowance to the later
        // run.
        panel_->web().when_ready([this, gen = *generation_] {
            std::cout << "[tavrin] ready" << std::endl;
            if (gen == *generation_) _refresh_remaining();
        });
    } else {
        _refresh_remaining();
    }
    // A self-check drives the capture window itself, so the welcome window is not opened over it.
    // Otherwise it opens on each run until `onboarded` is exactly true.
    const bool autotest = !vorn::env_or_empty("VORN_AUTOTEST").empty();
    if (!(cfg_.contains("onboarded") && cfg_["onboarded"] == true) && !autotest)
        platform::call_later(0.8, [this] { open_welcome(); });
}

// Builds the menu from the configuration and today's session. Two entries carry an id, "remaining"
// and "send", by which their titles are changed later without a new menu. The other titles stay
// until init() sets the menu again. The self-check finds the export entry by its title, so a new
// wording has to be made there too.
std::vector<platform::MenuEntry> VornApp::menu() {
    using platform::MenuEntry;
    auto item = [](std::string title, std::function<void()> action) {
        MenuEntry e;
        e.title = std::move(title);
        e.action = std::move(action);
        return e;
    };
    auto separator = [] {
        MenuEntry e;
        e.separator = true;
        return e;
    };
    auto shortcut = [&](const char* key) {
        // A missing setting, or one that is not a string, counts as an empty combination instead
        // of throwing.
        std::string combo = cfg_.contains(key) && cfg_[key].is_string() ? cfg_[key].get<std::string>() : "";
        return platform::display_shortcut(combo);
    };
    std::vector<MenuEntry> entries;
    MenuEntry remaining = item(remaining_text_, [this] { open_welcome(); });
    remaining.id = "remaining";
    entries.push_back(remaining);
    entries.push_back(separator());
    entries.push_back(item(capture_region_title(shortcut("hotkey")), [this] { begin_capture(); }));
    entries.push_back(item(text_card_title(shortcut("text_hotkey")), [this] { begin_text(); }));
    entries.push_back(item("Card from clipboard image", [this] { begin_clipboard(); }));
    entries.push_back(separator());
    entries.push_back(item("Export today's cards (.apkg)", [this] { export_cards(false); }));
    entries.push_back(item("Export and open in Anki", [this] { export_cards(true); }));
    MenuEntry send = item(send_menu_title(accepted_count(vorn::Session())), [this] { send_to_anki(); });
    send.id = "send";
    entries.push_back(send);
    entries.push_back(item("Today's cards\u2026", [this] { open_review(); }));
    entries.push_back(item("Open today's session folder", [this] { open_session_folder(); }));
    entries.push_back(item("Start a new session (archive today's cards)", [this] { new_session(); }));
    entries.push_back(item("Restore last archived session", [this] { restore_session(); }));
    entries.push_back(separator());
    MenuEntry profiles;
    profiles.title = "Profile";
    for (const MenuLine& line : profile_menu(cfg_)) {
        // The key is copied into the action, since the list of lines is gone by the time an entry
        // is chosen.
        if (line.separator) profiles.submenu.push_back(separator());
        else profiles.submenu.push_back(item(line.title, [this, key = line.key] { switch_profile(key); }));
    }
    entries.push_back(profiles);
    entries.push_back(item("Settings\u2026", [this] { open_settings(); }));
    entries.push_back(item("Setup guide\u2026", [this] { open_welcome(); }));
    entries.push_back(item("Quit Tavrin", [this] { quit_(); }));
    return entries;
}

// ---- Title, flash, notifications, allowance ---------------------------------------------------------

void VornApp::_refresh_title() {
    // The count comes from a newly opened session on each call, so filed, archived and restored
    // cards show up without a counter to keep in step.
    const std::int64_t count = accepted_count(vorn::Session());
    status_->set_title(status_title(count) + (pages_status_.empty() ? "" : " \u00B7 " + pages_status_));
    status_->set_item_title("send", send_menu_title(count));
}

void VornApp::pages_status(const std::string& text) {
    // Returns early on an unchanged text, which spares the reading of the session when the same
    // status is reported repeatedly.
    if (text == pages_status_) return;
    pages_status_ = text;
    _refresh_title();
}

// The timer works out the title afresh and does not put the old one back, so a count that changed
// during the flash is shown correctly afterwards.
void VornApp::_flash(const std::string& text, double seconds) {
    status_->set_title(flash_title(text));
    platform::call_later(seconds, [this] { _refresh_title(); });
}

void VornApp::_notify(const std::string& title, const std::string& subtitle, const std::string& message) {
    // A notification that cannot be shown is printed with its full text, and the action that
    // caused it goes on.
    try {
        platform::notify(title, subtitle, message);
    } catch (const std::exception& e) {
        std::cout << "[notify] " << title << " " << subtitle << " " << message << " (" << kind_name(e) << ")"
                  << std::endl;
    }
}

void VornApp::set_remaining_text(const std::string& text) {
    // Kept as well as shown, because a later init() builds a new menu from this field.
    remaining_text_ = text;
    status_->set_item_title("remaining", text);
}

// Shows how much of the allowance is left. A text that needs no service is set at once; otherwise
// a thread asks the server and the result comes back through the main loop.
void VornApp::_refresh_remaining(std::optional<std::int64_t> count) {
    std::string code = vorn::credential_env(vorn::VORN_INVITE_CODE);
    // The environment goes first. The key store is read when the environment gives no code and no
    // count was passed in, so a caller that knows the count causes no such lookup.
    if (code.empty() && !count) code = vorn::keychain_get(vorn::VORN_INVITE_CODE);
    if (auto text = allowance_without_service(cfg_, count, code)) {
        set_remaining_text(*text);
        return;
    }
    std::string server = cfg_.contains("hosted_server") && cfg_["hosted_server"].is_string()
                             ? cfg_["hosted_server"].get<std::string>()
                             : std::string(vorn::DEFAULT_SERVER);
    // Two guards for the late answer: the weak pointer expires when the application lets go of the
    // number, and the copied value differs after another init(). An answer asked for at generation
    // 2 that arrives at generation 3 is dropped.
    std::weak_ptr<int> gen = generation_;
    int at = *generation_;
    std::thread([this, server, code, gen, at] {
        std::string text;
        try {
            // Any failure, be it the network or the reply, ends in the offline text, so the entry
            // does not stay on "pending".
            text = allowance_from_me(vorn::me(server, code));
        } catch (const std::exception&) {
            text = std::string(ALLOWANCE_OFFLINE);
        }
        // Both guards are tested inside the posted function, on the main loop and before a member
        // is touched.
        platform::call_after([this, text, gen, at] {
            auto g = gen.lock();
            if (g && *g == at) set_remaining_text(text);
        });
    }).detach();
}

// ---- Shortcuts --------------------------------------------------------------------------------------

namespace {

// This program as a command for the desktop's bindings (its launcher, which hands a press to this
// instance at once): "tavrin" when that is what PATH finds, else its full path (quoted for the
// desktop's command parser where it needs it).
std::string program_command() {
    std::error_code ec;
    const fs::path self = program_path();
    // A relative path would depend on the directory the desktop starts from, so the bare name is
    // used instead.
    if (!self.is_absolute()) return "tavrin";
    if (const char* path = std::getenv("PATH")) {
        std::string dirs = path;
        size_t start = 0;
        // The comparison includes the end of the string so that the last directory, which no colon
        // follows, is handled too. For "/usr/bin:/opt/bin" `start` goes 0, 9, 18 and the loop
        // ends, as 18 is past the length of 17.
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            fs::path candidate = fs::path(dirs.substr(start, end - start)) / "tavrin";
            // Compares the files themselves and not their names, so a symbolic link in PATH to
            // this program counts as a match. Empty entries are skipped, and a candidate that does
            // not exist compares as false.
            if (end > start && fs::equivalent(candidate, self, ec)) return "tavrin";
            start = end + 1;
        }
    }
    std::string p = self.string();
    if (p.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-") == std::string::npos)
        return p;
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote is
    // put in and the text is opened again: /opt/it's/tavrin becomes '/opt/it'\''s/tavrin'.
    for (char c : p) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

// Tries four ways in order and stops at the first one available: grabbing the keys, the desktop
// portal, GNOME's own key bindings, and lines printed for the user to add. `shortcuts_` records
// the way taken for the settings and welcome windows. It runs on every init() and also on its own,
// so each branch has to bear being repeated.
void VornApp::_start_hotkeys() {
    auto combo = [&](const char* key) {
        return cfg_.contains(key) && cfg_[key].is_string() ? cfg_[key].get<std::string>() : std::string();
    };
    shortcuts_.desktop = platform::desktop_kind();
    shortcuts_.program = program_command();
    if (platform::global_shortcuts_available()) {
        shortcuts_.way = ShortcutWay::grabbed;
        if (!hk_) hk_ = std::make_unique<platform::HotKeys>();
        // Earlier combinations are released first; otherwise the old keys would stay active beside
        // the new ones after a change in the settings.
        hk_->clear();
        try {
            hk_->bind(combo("hotkey"), [this] { begin_capture(); });
            hk_->bind(combo("text_hotkey"), [this] { begin_text(); });
        } catch (const std::exception& e) {
            // A combination that cannot be bound leads to a printed line and a notice, and the
            // program carries on with the menu still usable.
            std::cout << "[hotkeys] " << e.what() << std::endl;
            Notice n = shortcut_problem(e.what());
            _notify(n.title, n.subtitle, n.message);
        }
        return;
    }
    if (platform::PortalShortcuts::available()) {
        shortcuts_.way = ShortcutWay::portal;
        // Both combinations are joined with a line break into one text, so a single comparison
        // shows whether either has changed.
        const std::string combos = combo("hotkey") + "\n" + combo("text_hotkey");
        if (portal_ && combos == portal_combos_) return;  // bound already; asking again would ask the learner again
        // Stored before the request is made. A request that the desktop turned down is therefore
        // not repeated until a combination changes.
        portal_combos_ = combos;
        shortcuts_.bound.clear();
        shortcuts_.portal_error.clear();
        if (!portal_)
            portal_ = std::make_unique<platform::PortalShortcuts>([this](const std::string& id, const std::string&) {
                if (id == CAPTURE_REGION_ID) begin_capture();
                else if (id == TEXT_CARD_ID) begin_text();
            });
        // Here the generation's value is deliberately not compared. Saving settings calls this
        // method and then init(), which raises the number but returns early above for the same
        // combinations, so the answer to the first request is still the one wanted.
        std::weak_ptr<int> gen = generation_;
        try {
            portal_->bind({{CAPTURE_REGION_ID, CAPTURE_REGION_LABEL, combo("hotkey")}, {TEXT_CARD_ID, TEXT_CARD_LABEL, combo("text_hotkey")}},
                          [this, gen](std::vector<platform::BoundShortcut> bound, std::string error) {
                              if (!gen.lock()) return;
                              shortcuts_.bound.clear();
                              for (const auto& b : bound) shortcuts_.bound.push_back({b.id, b.trigger});
                              shortcuts_.portal_error = error;
                              if (!error.empty()) std::cout << "[hotkeys] the desktop did not bind the shortcuts: " << error << std::endl;
                              for (const auto& b : bound)
                                  std::cout << "[hotkeys] the desktop bound " << b.id << " to " << (b.trigger.empty() ? "nothing" : b.trigger) << std::endl;
                          });
        } catch (const std::exception& e) {
            shortcuts_.portal_error = e.what();
            std::cout << "[hotkeys] " << e.what() << std::endl;
        }
        return;
    }
    if (shortcuts_.desktop == "gnome" && platform::gnome_keybindings_available()) {
        shortcuts_.way = ShortcutWay::gnome;
        // Bindings are not added unasked: existing ones are brought up to date, and the first are
        // added when the user asks for it in the welcome window.
        shortcuts_.gnome_added = !platform::gnome_keybindings().empty();
        // Ours follow the shortcuts the learner chose in Settings.
        if (shortcuts_.gnome_added) {
            std::string failure = set_gnome_shortcuts(true);
            if (!failure.empty()) std::cout << "[hotkeys] " << failure << std::endl;
        }
        return;
    }
    // Last resort: no way to register was found, so the lines the user can add are printed in the
    // form for this desktop.
    shortcuts_.way = ShortcutWay::lines;
    std::cout << "[hotkeys] this desktop does not let programs take global shortcuts; add to its configuration:\n"
              << config_lines(shortcuts_.desktop, combo("hotkey"), combo("text_hotkey"), shortcuts_.program) << std::flush;
}

Json VornApp::shortcuts_state() {
    // Without a status item yet, or on X11, the status area counts as present. Otherwise the item
    // itself tells whether the desktop shows it.
    shortcuts_.status_area = !status_ || status_->in_status_area() || shortcuts_.desktop == "x11";
    // The qualified name is needed: inside this method the plain name would find the member and
    // not the free function.
    return tavrin::shortcuts_state(cfg_, shortcuts_);
}

// Returns an empty text on success and the error's text otherwise, so callers need no try block.
// The bindings start this program with the switches that on_command() understands; `add` false
// replaces them with an empty list.
std::string VornApp::set_gnome_shortcuts(bool add) {
    auto combo = [&](const char* key) {
        return cfg_.contains(key) && cfg_[key].is_string() ? cfg_[key].get<std::string>() : std::string();
    };
    try {
        if (add)
            platform::set_gnome_keybindings(
                {{CAPTURE_REGION_ID, std::string("Tavrin: ") + CAPTURE_REGION_LABEL, shortcuts_.program + " --capture-region", combo("hotkey")},
                 {TEXT_CARD_ID, std::string("Tavrin: ") + TEXT_CARD_LABEL, shortcuts_.program + " --text-card", combo("text_hotkey")}});
        else
            platform::set_gnome_keybindings({});
        // Set after the call has succeeded, so the flag keeps its old value when the desktop
        // refuses the change.
        shortcuts_.gnome_added = add;
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// ---- Profile and settings ---------------------------------------------------------------------------

void VornApp::switch_profile(const std::string& key) {
    // init() then loads the configuration again and rebuilds the capture window, the menu and the
    // shortcuts from it. The notice comes last, so it describes the configuration now in use.
    cfg_ = vorn::switch_profile(key);
    init();
    Notice n = profile_switched(key, cfg_);
    _notify(n.title, n.subtitle, n.message);
}

std::optional<std::string> VornApp::_on_settings_saved(const Json& cfg) {
    // A refusal is returned before anything is stored, so the old settings stay in force and the
    // settings window can show the text.
    if (auto refusal = settings_refusal(cfg, [](std::string_view combo) { platform::parse(combo); })) return refusal;
    // Saving has to come before init(), which loads the configuration again and would otherwise
    // bring the old one back.
    vorn::save_config(cfg);
    cfg_ = cfg;
    _start_hotkeys();
    init();
    return std::nullopt;
}

// ---- Windows ----------------------------------------------------------------------------------------

void VornApp::open_welcome() {
    // Built on first use and then kept. Its callbacks read `cfg_` and the shortcut state when they
    // are called, so a window built earlier still shows current values.
    if (!welcome_) {
        DesktopChecks desktop = desktop_checks();
        desktop.shortcuts = [this](const Json&) { return shortcuts_state(); };
        desktop.gnome_shortcuts = [this](bool add, const Json&) { return set_gnome_shortcuts(add); };
        welcome_ = std::make_unique<WelcomePanel>([this] { return cfg_; },
                                                  [this] {
                                                      // Starts from the stored configuration and not from
                                                      // `cfg_`, so values saved since `cfg_` was last set
                                                      // are not overwritten when `onboarded` is added.
                                                      Json cfg = vorn::load_config();
                                                      cfg["onboarded"] = true;
                                                      vorn::save_config(cfg);
                                                      cfg_ = cfg;
                                                      _start_hotkeys();
                                                      _refresh_remaining();
                                                  },
                                                  std::move(desktop));
    }
    welcome_->open();
}

void VornApp::open_review() {
    // The window is given a function that opens the session and not a session object, so it can
    // ask for the current one each time. Its other callbacks refresh the title, because what is
    // done there can change the count.
    if (!review_)
        review_ = std::make_unique<ReviewPanel>([] { return vorn::Session(); },
                                                [this](bool open_in_anki) {
                                                    auto package = export_cards(open_in_anki);
                                                    _refresh_title();
                                                    return export_status(package);
                                                },
                                                [this](std::function<void(const Json&)> done) {
                                                    send_to_anki(std::move(done));
                                                },
                                                [this] { _refresh_title(); });
    review_->open();
}

void VornApp::open_settings() {
    if (!settings_)
        settings_ = std::make_unique<SettingsPanel>([this](const Json& cfg) { return _on_settings_saved(cfg); });
    // The window is reused, but configuration and shortcut state are handed over on each opening,
    // so edits left unsaved earlier do not stand in for the real settings.
    settings_->show(cfg_, shortcuts_state());
}

// ---- Session commands -------------------------------------------------------------------------------

void VornApp::open_session_folder() { platform::open_path(vorn::Session().dir().string()); }

void VornApp::new_session() {
    Notice n = tavrin::new_session(vorn::Session());
    // Archiving changes the number of accepted cards, so the title is worked out again before the
    // notice goes out.
    _refresh_title();
    _notify(n.title, n.subtitle, n.message);
}

void VornApp::restore_session() {
    Notice n = tavrin::restore_session(vorn::Session());
    _refresh_title();
    _notify(n.title, n.subtitle, n.message);
}

// A notice may come with a package or without one, so the two are handled separately. Without a
// package the result is empty and nothing is opened; with one it is either opened or shown in the
// file manager.
std::optional<fs::path> VornApp::export_cards(bool open_in_anki) {
    ExportOutcome out = export_today(vorn::Session(), cfg_);
    if (out.notice) _notify(out.notice->title, out.notice->subtitle, out.notice->message);
    if (!out.package) return std::nullopt;
    if (open_in_anki) platform::open_path(out.package->string());
    else platform::reveal_path(out.package->string());
    return out.package;
}

// Sends in the background through a sender that is built once. A caller that passes `done`
// presents the result itself; otherwise a notice is shown, or a short flash when there is nothing
// to notify. `after_accept` goes on to the choice of notice.
void VornApp::send_to_anki(std::function<void(const Json& result)> done, bool after_accept) {
    if (!sender_)
        sender_ = std::make_unique<AnkiSender>([this](std::function<void()> fn) { post(std::move(fn)); },
                                               [this](std::function<void()> fn) { start_worker(std::move(fn)); });
    sender_->send(cfg_, [this, done = std::move(done), after_accept](const Json& result) {
        std::cout << "[anki] " << result.value("text", std::string()) << std::endl;
        // Refreshed before the flash below, since the other order would wipe the flash out at
        // once.
        _refresh_title();
        if (done) return done(result);
        if (auto n = send_notice(result, after_accept)) _notify(n->title, n->subtitle, n->message);
        else _flash("\u2713 in Anki");
    });
}

void VornApp::cards_filed() {
    // The empty callback leaves the reporting to send_to_anki(), and `true` marks this as a send
    // that followed an acceptance and not a menu choice.
    if (sends_on_accept(cfg_)) send_to_anki({}, true);
}

void VornApp::on_command(const std::vector<std::string>& args) {
    // A start of the program without switches opens the menu. Switches are carried out in the
    // order given, and an unknown one is reported without stopping those after it.
    if (args.empty()) {
        status_->popup_menu();
        return;
    }
    for (const auto& a : args) {
        if (a == "--capture-region") begin_capture();
        else if (a == "--text-card") begin_text();
        else if (a == "--clipboard") begin_clipboard();
        else if (a == "--todays-cards") open_review();
        else if (a == "--settings") open_settings();
        else std::cerr << "tavrin: unknown switch " << a
                       << " (known: --capture-region, --text-card, --clipboard, --todays-cards, --settings)" << std::endl;
    }
}

// ---- The capture window -----------------------------------------------------------------------------

CapturePanel& VornApp::ensure_panel() {
    // Builds the window on demand, so callers that must have one need no test. Hiding and looking
    // up the page test `panel_` instead, as neither should create a window.
    if (!panel_)
        panel_ = std::make_unique<CapturePanel>(page_html_, [this](const Json& msg) { flow_.on_panel_message(msg); });
    return *panel_;
}

bool VornApp::activate_menu_entry(const std::string& label) { return status_->activate(label); }

std::string VornApp::status_title_text() { return status_->title(); }

// Null while no window is built. init() replaces the window, so the pointer should be fetched
// again for each use and not kept.
platform::WebPanel* VornApp::capture_page() { return panel_ ? &panel_->web() : nullptr; }

void VornApp::run_in_capture_page(const std::string& script) { ensure_panel().js(script); }

void VornApp::panel_show(const Json& init) {
    ensure_panel().show(init);
}

void VornApp::panel_call(const std::string& fn, const std::vector<Json>& args) {
    ensure_panel().call(fn, args);
}

void VornApp::panel_hide() {
    if (panel_) panel_->hide();
}

bool VornApp::panel_visible() const { return panel_ && panel_->visible(); }

void VornApp::post(std::function<void()> fn) { platform::call_after(std::move(fn)); }

// Nobody waits for the thread, so `fn` has to catch its own exceptions and hand its results back
// through post().
void VornApp::start_worker(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

std::optional<fs::path> VornApp::capture_region() {
    // A source that has been set replaces the interactive selection entirely; its empty answer is
    // passed on like a cancelled selection.
    if (region_source_) return region_source_();
    if (auto p = platform::capture_region()) return fs::path(*p);
    return std::nullopt;
}

std::optional<fs::path> VornApp::clipboard_image() {
    if (auto p = platform::clipboard_image()) return fs::path(*p);
    return std::nullopt;
}

vorn::SourceRef VornApp::capture_context() {
    // The context is gathered before the lock is taken, so a slow lookup does not hold up a thread
    // that reads the previous one.
    vorn::context::CaptureContext context = vorn::context::current_context(vorn::context::context_options(cfg_));
    std::lock_guard<std::mutex> lock(context_mutex_);
    last_context_ = context;
    return context.source;
}

std::optional<std::string> VornApp::pdf_document(const std::string& app) {
    {
        // The PDF the capture's context found, when the capture asks about the same program.
        std::lock_guard<std::mutex> lock(context_mutex_);
        // Reused when the program's name is the same and not empty, which spares a second search.
        // Otherwise the inner block ends first, so the search below runs without the lock.
        if (!app.empty() && app == last_context_.source.app && last_context_.pdf) return last_context_.pdf;
    }
    return vorn::context::preview_document_path(app);
}

std::vector<std::string> VornApp::pdf_candidates(const std::string& app) {
    std::lock_guard<std::mutex> lock(context_mutex_);
    // Candidates are a fallback: the list is empty when the program is unknown, when it is not the
    // one last captured, or when a single document was already found for it.
    if (app.empty() || app != last_context_.source.app || last_context_.pdf) return {};
    return last_context_.pdf_candidates;
}

}  // namespace tavrin
