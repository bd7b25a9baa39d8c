// The settings, setup-guide and today's-cards windows as the learner meets them: the real pages in
// real WebKitGTK windows under the test X server, driven through their own controls, with the
// keyring of the test services, real session folders and a stand-in hosted service on 127.0.0.1.
// Each window also leaves a screenshot (in $TAVRIN_SHOTS_DIR when set).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/logic/anki_send_logic.hpp"
#include "app/logic/autostart.hpp"
#include "app/review_panel.hpp"
#include "app/settings_panel.hpp"
#include "app/welcome_panel.hpp"
#include "platform/hotkeys.hpp"
#include "platform/main_loop.hpp"
#include "support/anki_connect_stand_in.hpp"
#include "support/desktop.hpp"
#include "support/scoped_env.hpp"
#include "support/stub_server.hpp"
#include "support/temp_home.hpp"
#include "vorn/anki/notetypes.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"

namespace fs = std::filesystem;
using vorn::Json;
using vorn::test::ScopedEnv;
using vorn::test::wait_for;

namespace {

// Emptied in the keyring and unset in the environment around each test, so neither a developer's
// own values nor those of an earlier test can reach a page. A test that stores a further
// credential needs its name added here.
const std::vector<std::string_view> CREDENTIALS = {vorn::ANTHROPIC_API_KEY, vorn::ANTHROPIC_WORKSPACE_ID,
                                                   vorn::OPENAI_API_KEY, vorn::VORN_INVITE_CODE};

// Evaluates a script in the page and waits for its value.
Json eval(vorn::platform::WebPanel& web, const std::string& script) {
    // The checks are EXPECT, not ASSERT, because gtest's fatal assertions need a function
    // returning void. A script that fails marks the test as failed but does not stop it. Callers
    // that only want a side effect end their script with "true", so it yields a plain value
    // whatever the last call returned.
    const vorn::test::PageAnswer a = vorn::test::evaluate_in(web, script);
    EXPECT_TRUE(a.answered) << script;
    EXPECT_EQ(a.error, "") << script;
    return a.value;
}

// Waits until the script's value equals `expected`.
bool page_shows(vorn::platform::WebPanel& web, const std::string& script, const Json& expected) {
    // Keeps the latest value the page did answer with. An unanswered attempt leaves it alone, so
    // the failure message prints what was last seen, or null if no attempt was answered.
    Json last;
    bool ok = wait_for([&] {
        const vorn::test::PageAnswer a = vorn::test::evaluate_in(web, script, 5);
        if (a.answered) last = a.value;
        return a.answered && last == expected;
    });
    // Reports the mismatch itself and also returns the outcome, so callers choose: ASSERT_TRUE
    // around the call stops the test where later steps depend on this state, EXPECT_TRUE lets it
    // go on.
    EXPECT_TRUE(ok) << script << " shows " << last.dump() << ", expected " << expected.dump();
    return ok;
}

// The id is pasted into a quoted script string, so it must not contain a single quote.
std::string text_of(const std::string& id) { return "document.getElementById('" + id + "').textContent"; }

// Gives an empty string when the tool fails, for instance while no window is active, so a caller
// can poll it until the wanted title appears.
std::string active_window_name() {
    auto r = vorn::test::run_tool({"xdotool", "getactivewindow", "getwindowname"});
    return r.status == 0 ? vorn::test::trimmed(r.out) : "";
}

// The window of this exact title on the X server: its size, or nothing when not mapped.
std::optional<std::pair<int, int>> window_size(const std::string& title) {
    // The title becomes an anchored regular expression, so a longer title containing it does not
    // match. Characters with a special meaning in a pattern would need escaping.
    auto found = vorn::test::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (found.status != 0) return std::nullopt;
    // The search prints one window id per line; the first is taken.
    std::string id = found.out.substr(0, found.out.find('\n'));
    auto geo = vorn::test::run_tool({"xdotool", "getwindowgeometry", "--shell", id});
    // Stay 0 by 0 when the geometry output lacks these lines, which then fails the caller's size
    // comparison instead of passing for a window that is not mapped.
    int w = 0, h = 0;
    // Walks the KEY=value lines. For "WIDTH=640", rfind with position 0 is a prefix test and
    // substr(6) leaves "640"; "HEIGHT=" is one character longer, hence substr(7). A last line
    // without a newline is still read before the loop breaks.
    for (size_t pos = 0; pos < geo.out.size();) {
        size_t end = geo.out.find('\n', pos);
        std::string line = geo.out.substr(pos, end - pos);
        if (line.rfind("WIDTH=", 0) == 0) w = std::stoi(line.substr(6));
        if (line.rfind("HEIGHT=", 0) == 0) h = std::stoi(line.substr(7));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return std::make_pair(w, h);
}

// Gives each test its own home, configuration and data folders and blank credentials. The keyring
// lives outside those folders, so it has to be emptied explicitly, before the test and again after
// it.
class AppPanels : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so no window is opened without the
        // private services. TearDown still runs.
        ASSERT_NE(std::getenv("VORN_SERVICES_BUS"), nullptr)
            << "run under scripts/with-services.sh (private D-Bus session, keyring and X server)";
        home = std::make_unique<vorn::test::TempHome>("tavrin-panels-test-", "app");
        // Set before any test loads a configuration or opens a session, so that the settings start
        // from their defaults and the day's cards from none.
        config_home = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (home->dir() / "config").string());
        data_home = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (home->dir() / "data").string());
        for (auto name : CREDENTIALS) {
            // The name is a string_view, which need not end in a zero byte, so it is copied into a
            // std::string before a C string is taken from it.
            envs.push_back(std::make_unique<ScopedEnv>(std::string(name).c_str(), std::nullopt));
            vorn::keychain_set(name, "");
        }
        const char* shots = std::getenv("TAVRIN_SHOTS_DIR");
        // An empty variable counts as unset. Without it the pictures go into the test's temporary
        // home.
        shots_dir = shots && *shots ? fs::path(shots) : home->dir() / "shots";
        fs::create_directories(shots_dir);
    }
    void TearDown() override {
        for (auto name : CREDENTIALS) vorn::keychain_set(name, "");
        envs.clear();
    }

    // Writes the window's picture and checks that a PNG came out.
    void shoot(vorn::platform::WebPanel& web, const std::string& name) {
        const fs::path png = shots_dir / (name + ".png");
        ASSERT_TRUE(vorn::test::snapshot_written(web, png.string())) << png;
        // A PNG file starts with the byte 0x89 followed by the letters "PNG", so the letters are
        // at offsets 1 to 3.
        EXPECT_EQ(vorn::read_file(png).substr(1, 3), "PNG");
    }

    // Members are destroyed in reverse order, so the environment overrides pointing into this
    // folder go before the folder object does. Keep it declared first.
    std::unique_ptr<vorn::test::TempHome> home;
    std::unique_ptr<ScopedEnv> config_home, data_home;
    std::vector<std::unique_ptr<ScopedEnv>> envs;
    fs::path shots_dir;
};

TEST_F(AppPanels, SettingsWindowSavesThroughTheApplication) {
    // Records each configuration the panel hands over, refused ones included, so the test can
    // count the save attempts and inspect what each carried.
    std::vector<Json> handed;
    // Stands in for the application: a returned text is a refusal the page must show, nullopt
    // means accepted. The refusal returns before save_config, so a refused configuration never
    // reaches the disk.
    tavrin::SettingsPanel settings([&](const Json& cfg) -> std::optional<std::string> {
        handed.push_back(cfg);
        if (cfg["hotkey"] == cfg["text_hotkey"]) return std::string("The two shortcuts must be different.");
        vorn::save_config(cfg);
        return std::nullopt;
    });
    Json cfg = vorn::load_config();
    settings.show(cfg);
    auto& web = settings.web();
    ASSERT_TRUE(page_shows(web, "document.getElementById('deck_name').value", "Tavrin Inbox"));
    EXPECT_TRUE(web.visible());
    auto size = window_size("Tavrin Settings");
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::make_pair(640, 640));
    EXPECT_TRUE(page_shows(web, "document.getElementById('profile').options.length", 8));
    shoot(web, "settings");

    // The start-at-login switch writes the desktop's autostart entry at once.
    eval(web, "document.getElementById('autostart').click(); true");
    // The switch works apart from saving: no configuration is handed over for it, which the count
    // of one after the first Enter confirms.
    ASSERT_TRUE(page_shows(web, text_of("status"), tavrin::AUTOSTART_ON_TEXT));
    EXPECT_TRUE(tavrin::autostart_enabled());
    shoot(web, "settings-shortcuts");

    // The learner types: a deck name, an invite code, and the region shortcut again in the text
    // shortcut's field; Enter saves. The application refuses; its text shows, the window stays,
    // and the invite code given with it is kept.
    auto key = [](const std::string& keys) { ASSERT_EQ(vorn::test::run_tool({"xdotool", "key", "--delay", "30", keys}).status, 0); };
    // An ASSERT inside these lambdas leaves only the lambda, not the test; the page_shows that
    // follows the typing is what stops the test when keys did not arrive.
    auto type = [](const std::string& text) {
        ASSERT_EQ(vorn::test::run_tool({"xdotool", "type", "--delay", "20", text}).status, 0);
    };
    // xdotool sends its keys to whichever window has the focus, so typing before this one is
    // active would lose them.
    ASSERT_TRUE(wait_for([] { return active_window_name() == "Tavrin Settings"; }));
    // Selecting the old text makes the typing replace it; otherwise "Boards" would be added to
    // "Tavrin Inbox".
    eval(web, "const d = document.getElementById('deck_name'); d.focus(); d.select(); true");
    type("Boards");
    // Key presses reach the web process in their own time: wait for them before moving on.
    ASSERT_TRUE(page_shows(web, "document.getElementById('deck_name').value", "Boards"));
    eval(web, "document.getElementById('invite').focus(); true");
    type("inv-typed");
    ASSERT_TRUE(page_shows(web, "document.getElementById('invite').value", "inv-typed"));
    eval(web, "document.getElementById('text_hotkey').focus(); true");
    key("ctrl+alt+s");
    ASSERT_TRUE(page_shows(web, "document.getElementById('text_hotkey').dataset.combo", "<ctrl>+<alt>+s"));
    // Leaves the shortcut field, which records key presses as a combination, so that Return is
    // pressed in an ordinary text field and saves.
    eval(web, "document.getElementById('deck_name').focus(); true");
    key("Return");
    ASSERT_TRUE(page_shows(web, text_of("status"), "The two shortcuts must be different."));
    EXPECT_TRUE(page_shows(web, "document.getElementById('status').classList.contains('error')", true));
    EXPECT_TRUE(web.visible());
    // Must be fatal, since the next line indexes the first element.
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0]["text_hotkey"], "<ctrl>+<alt>+s");
    EXPECT_EQ(vorn::load_config()["deck_name"], "Tavrin Inbox");
    // The code goes to the keyring separately from the configuration, so refusing the
    // configuration does not discard it: the deck name on disk is still the old one while the code
    // is already stored.
    EXPECT_EQ(vorn::keychain_get(vorn::VORN_INVITE_CODE), "inv-typed");
    shoot(web, "settings-refused");

    // A different shortcut, Enter again: the configuration is saved and the window hides.
    eval(web, "document.getElementById('text_hotkey').focus(); true");
    key("ctrl+alt+y");
    ASSERT_TRUE(page_shows(web, "document.getElementById('text_hotkey').dataset.combo", "<ctrl>+<alt>+y"));
    eval(web, "document.getElementById('deck_name').focus(); true");
    key("Return");
    // An accepted save is seen by the window hiding, so that is what the test waits for before it
    // looks at the second configuration.
    ASSERT_TRUE(wait_for([&] { return !web.visible(); }));
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1]["deck_name"], "Boards");
    EXPECT_EQ(handed[1]["text_hotkey"], "<ctrl>+<alt>+y");
    EXPECT_EQ(vorn::load_config()["deck_name"], "Boards");

    // Shown again: only whether the code is there reaches the page.
    settings.show(vorn::load_config());
    ASSERT_TRUE(page_shows(web, "document.getElementById('deck_name').value", "Boards"));
    EXPECT_TRUE(page_shows(web, "document.getElementById('autostart').checked", true));
    EXPECT_TRUE(page_shows(web, "document.getElementById('invite').value", ""));
    EXPECT_TRUE(page_shows(web, text_of("invite-state"), "An invite code is saved \u2713 \u2014 leave the field empty to keep it"));
    settings.hide();
}

TEST_F(AppPanels, SetupGuideChecksTheInviteCodeAndFinishes) {
    vorn::test::StubServer server;
    server.reply(200, R"({"remaining": 200, "allowance": 250, "name": "Ada"})");
    Json cfg = vorn::load_config();
    // Sends the guide's check to the stub. Both cfg and the counter are captured by reference and
    // declared before the guide, so they outlive it.
    cfg["hosted_server"] = server.url();
    int finished = 0;
    tavrin::WelcomePanel guide([&] { return cfg; }, [&] { ++finished; });
    guide.open();
    auto& web = guide.web();
    ASSERT_TRUE(page_shows(web, text_of("hotkey"), vorn::platform::display_shortcut("<ctrl>+<alt>+s")));
    auto size = window_size("Welcome to Tavrin");
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::make_pair(620, 580));
    shoot(web, "welcome");

    // The code is typed into the page; the check runs on a worker and its answer comes back.
    eval(web, "const c = document.getElementById('code'); c.value = '  inv-ada  ';"
              "document.getElementById('save-code').click(); true");
    ASSERT_TRUE(page_shows(web, text_of("status"), "Welcome, Ada! 200 captures available."));
    EXPECT_TRUE(page_shows(web, text_of("key-desc"), "Active \u2713 \u00b7 200 captures left"));
    ASSERT_EQ(server.requests().size(), 1u);
    // The code was entered as "  inv-ada  ", so this and the keyring check below show that the
    // surrounding spaces are removed both for the request and for storage.
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer inv-ada");
    EXPECT_EQ(vorn::keychain_get(vorn::VORN_INVITE_CODE), "inv-ada");
    shoot(web, "welcome-connected");

    eval(web, "document.getElementById('done').click(); true");
    ASSERT_TRUE(wait_for([&] { return finished == 1; }));
    EXPECT_FALSE(web.visible());
}

TEST_F(AppPanels, TodaysCardsEditsAndExports) {
    vorn::Session day;
    for (int i = 0; i < 3; ++i) {
        vorn::Card c;
        c.id = "00000000000000c" + std::to_string(i);
        c.section_title = "Renal";
        c.text = i == 1 ? "What is the commonest cause of AKI in hospital?" : "{{c1::ATN}} is card " + std::to_string(i) + ".";
        if (i == 1) {
            c.kind = vorn::CardKind::basic;
            c.answer = "Acute tubular necrosis";
        }
        c.tags = {"Nephro::AKI"};
        c.created_at = vorn::LocalDateTime::now();
        // Gives the cards the distinct seconds 0, 7 and 14, so their creation times do not tie;
        // the remainder keeps the value a valid second.
        c.created_at.second = (i * 7) % 60;
        day.add(c);
    }
    std::vector<bool> exports;
    // The panel gets a fresh Session from the first callback, not the day object above; it shows
    // the three cards because both work on the same day's stored files. The second callback only
    // records its flag and returns the text for the status line.
    tavrin::ReviewPanel review([] { return vorn::Session(); }, [&](bool open) {
        exports.push_back(open);
        return std::string("Exported vorn-" + vorn::today() + ".apkg");
    });
    review.open();
    auto& web = review.web();
    ASSERT_TRUE(page_shows(web, "document.querySelectorAll('.rcard').length", 3));
    EXPECT_TRUE(page_shows(web, text_of("title"), "Cards for " + vorn::today()));
    auto size = window_size("Today's cards");
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::make_pair(760, 600));
    shoot(web, "review");

    // Deleting a card in the page files a new version of it.
    const size_t lines = vorn::read_file(day.cards_path()).size();
    eval(web, "document.querySelector('.rcard[data-id=\"00000000000000c2\"] [data-act=delete]').click(); true");
    ASSERT_TRUE(page_shows(web, text_of("status"), "Saved"));
    EXPECT_GT(vorn::read_file(day.cards_path()).size(), lines);
    auto cards = day.load();
    // The file now holds an extra record for the third card, yet loading still yields three cards:
    // the newer version replaces the older, and the deleted card stays in the list with accepted
    // false.
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_FALSE(cards[2].accepted);

    eval(web, "document.getElementById('export').click(); true");
    ASSERT_TRUE(page_shows(web, text_of("status"), "Exported vorn-" + vorn::today() + ".apkg"));
    // Exactly one call, with the flag false: this button exports without asking to open the
    // package.
    EXPECT_EQ(exports, std::vector<bool>{false});
    shoot(web, "review-exported");
    review.hide();
}

TEST_F(AppPanels, TodaysCardsGoStraightIntoAnki) {
    vorn::test::AnkiConnectStandIn anki;
    anki.add_occlusion_model();
    // The learner's collection already holds one of the cards.
    auto ours = vorn::cloze_model({"Source"});
    anki.add_model(ours->name, ours->fields, true);
    // The same text as the first card below, so that card will be refused as a duplicate while the
    // other two can be added.
    anki.add_note(ours->name, "Default", {"The {{c1::mitral}} valve has two cusps."});
    vorn::Session day;
    const char* texts[] = {"The {{c1::mitral}} valve has two cusps.", "The {{c1::tricuspid}} valve has three cusps.",
                           "Which valve guards the left AV orifice?"};
    for (int i = 0; i < 3; ++i) {
        vorn::Card c;
        c.id = "00000000000000a" + std::to_string(i);
        c.kind = i == 2 ? vorn::CardKind::basic : vorn::CardKind::cloze;
        c.section_title = "Heart valves";
        c.text = texts[i];
        c.answer = i == 2 ? "The mitral valve" : "";
        c.tags = {"Cardio::Valves"};
        c.created_at = vorn::LocalDateTime::now();
        c.created_at.second = i;
        day.add(c);
    }
    Json cfg = vorn::DEFAULT_CONFIG();
    cfg["anki_connect_url"] = anki.url();
    ScopedEnv no_key("ANKICONNECT_API_KEY", "");
    // The application's sender: the network on a worker, the result on the main loop.
    tavrin::AnkiSender sender([](std::function<void()> fn) { vorn::platform::call_after(std::move(fn)); },
                              [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); });
    // The sender is declared before the panel and so outlives it. It reads cfg by reference at
    // each send, which lets the test change the address later without building a new panel.
    tavrin::ReviewPanel review([] { return vorn::Session(); }, [](bool) { return std::string("Exported"); },
                               [&](std::function<void(const Json&)> done) { sender.send(cfg, std::move(done)); });
    review.open();
    auto& web = review.web();
    ASSERT_TRUE(page_shows(web, "document.querySelectorAll('.rcard').length", 3));

    eval(web, "document.getElementById('send-anki').click(); true");
    // One refusal is enough to mark the whole status as an error, even though two cards went in.
    ASSERT_TRUE(page_shows(web, text_of("status"), "Sent to Anki: 2 sent, 1 refused"));
    EXPECT_TRUE(page_shows(web, "document.getElementById('status').classList.contains('error')", true));
    EXPECT_TRUE(page_shows(web, "[...document.querySelectorAll('.badge.anki')].map((b) => b.textContent).join(',')",
                           "Anki: refused,Anki: sent,Anki: sent"));
    EXPECT_TRUE(page_shows(web, "document.querySelector('.rcard[data-id=\"00000000000000a0\"] .anki-why').textContent",
                           "cannot create note because it is a duplicate"));
    // The note that was there from the start plus the two sent; the refused card added nothing.
    EXPECT_EQ(anki.notes().size(), 3u);
    shoot(web, "review-anki");

    // An edit after the send: the page's copy now carries the note, and the next send updates it.
    eval(web, "document.querySelector('.rcard[data-id=\"00000000000000a1\"] [data-act=edit]').click(); true");
    eval(web, "document.getElementById('edit-text').innerHTML = 'The {{c1::tricuspid}} valve usually has three cusps.'; "
              "document.getElementById('edit-save').click(); true");
    ASSERT_TRUE(page_shows(web, text_of("status"), "Saved"));
    eval(web, "document.getElementById('send-anki').click(); true");
    // The edited card is updated, the basic card has not changed since it was sent, and the first
    // card is tried again and refused again. The total of three notes below shows the update did
    // not add a second note.
    ASSERT_TRUE(page_shows(web, text_of("status"), "Sent to Anki: 1 updated, 1 unchanged, 1 refused"));
    EXPECT_EQ(anki.notes().size(), 3u);
    // The id stored by the first send has to survive the edit, or this would dereference an empty
    // optional.
    EXPECT_EQ(anki.note(*day.load()[1].anki_note_id)->field("Text"), "The {{c1::tricuspid}} valve usually has three cusps.");

    // Anki gone: the message says what to do and the package is offered.
    cfg["anki_connect_url"] = "http://127.0.0.1:" + std::to_string(vorn::test::closed_port());
    eval(web, "document.getElementById('send-anki').click(); true");
    ASSERT_TRUE(page_shows(web, text_of("status"), "Anki is not reachable: nothing was sent"));
    EXPECT_TRUE(page_shows(web, "document.getElementById('anki-notice').textContent.includes('enter the code 2055492159')", true));
    EXPECT_TRUE(page_shows(web, "document.activeElement.id", "export-open"));
    // The button is usable again after the failure, so the learner can retry once Anki is running.
    EXPECT_TRUE(page_shows(web, "document.getElementById('send-anki').disabled", false));
    shoot(web, "review-anki-unreachable");
    review.hide();
}

}  // namespace
