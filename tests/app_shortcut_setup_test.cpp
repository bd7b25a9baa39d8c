// How the setup guide and the settings show the shortcuts on each kind of desktop: the lines for
// a compositor's configuration, and the state object of each way.
#include <gtest/gtest.h>

#include "app/logic/shortcut_setup.hpp"
#include "app/logic/welcome_logic.hpp"

namespace {

using tavrin::ShortcutSituation;
using tavrin::ShortcutWay;
using vorn::Json;

struct LinesCase {
    const char* desktop;
    const char* hotkey;
    const char* text_hotkey;
    const char* expected;
};

TEST(ShortcutSetup, ConfigLinesForEachCompositor) {
    const LinesCase cases[] = {
        {"sway", "<ctrl>+<alt>+s", "<ctrl>+<alt>+t",
         "bindsym Ctrl+Alt+s exec tavrin --capture-region\nbindsym Ctrl+Alt+t exec tavrin --text-card\n"},
        {"", "<cmd>+<shift>+<f5>", "<ctrl>+<page_up>",
         "bindsym Mod4+Shift+F5 exec tavrin --capture-region\nbindsym Ctrl+Prior exec tavrin --text-card\n"},
        {"hyprland", "<ctrl>+<alt>+s", "<ctrl>+<alt>+t",
         "bind = CTRL ALT, S, exec, tavrin --capture-region\nbind = CTRL ALT, T, exec, tavrin --text-card\n"},
        {"river", "<ctrl>+<alt>+s", "<alt>+t",
         "riverctl map normal Control+Alt s spawn 'tavrin --capture-region'\nriverctl map normal Alt t spawn 'tavrin --text-card'\n"},
        {"labwc", "<ctrl>+<alt>+s", "<cmd>+t",
         "<keybind key=\"C-A-s\"><action name=\"Execute\" command=\"tavrin --capture-region\"/></keybind>\n"
         "<keybind key=\"W-t\"><action name=\"Execute\" command=\"tavrin --text-card\"/></keybind>\n"},
        // a combination that does not parse is left out
        {"sway", "s", "<ctrl>+<alt>+t", "bindsym Ctrl+Alt+t exec tavrin --text-card\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tavrin::config_lines(c.desktop, c.hotkey, c.text_hotkey), c.expected) << c.desktop << " " << c.hotkey;
    EXPECT_EQ(tavrin::config_lines("sway", "<ctrl>+<alt>+s", "", "/opt/tavrin/bin/tavrin"),
              "bindsym Ctrl+Alt+s exec /opt/tavrin/bin/tavrin --capture-region\n");
}

TEST(ShortcutSetup, StateOfEachWay) {
    const Json cfg = {{"hotkey", "<ctrl>+<alt>+s"}, {"text_hotkey", "<ctrl>+<alt>+t"}};
    ShortcutSituation s;
    s.desktop = "sway";
    s.way = ShortcutWay::lines;
    Json st = tavrin::shortcuts_state(cfg, s);
    EXPECT_EQ(st["how"], "lines");
    EXPECT_EQ(st["lines_for"], "sway");
    EXPECT_NE(st["lines"].get<std::string>().find("bindsym Ctrl+Alt+s exec tavrin --capture-region"), std::string::npos);
    EXPECT_NE(st["note"].get<std::string>().find("Add these lines"), std::string::npos);

    s.way = ShortcutWay::portal;
    s.bound = {{"capture-region", "Ctrl+Alt+S"}, {"text-card", ""}};
    st = tavrin::shortcuts_state(cfg, s);
    EXPECT_EQ(st["lines"], "");
    ASSERT_EQ(st["bound"].size(), 2u);
    EXPECT_EQ(st["bound"][0]["label"], "Capture a region");
    EXPECT_EQ(st["bound"][0]["trigger"], "Ctrl+Alt+S");
    EXPECT_EQ(st["bound"][1]["trigger"], "not bound");

    s.way = ShortcutWay::gnome;
    s.gnome_added = false;
    st = tavrin::shortcuts_state(cfg, s);
    EXPECT_EQ(st["gnome_button"], tavrin::ADD_TO_GNOME);
    EXPECT_EQ(st["gnome_button"], "Add the shortcuts to GNOME");
    s.gnome_added = true;
    EXPECT_EQ(tavrin::shortcuts_state(cfg, s)["gnome_button"], "Remove the shortcuts from GNOME");

    // Without a status area the guide names the launcher's entries.
    s.status_area = false;
    EXPECT_NE(tavrin::shortcuts_state(cfg, s)["note"].get<std::string>().find("Today's cards and Settings"), std::string::npos);
}

TEST(ShortcutSetup, TheGuideCarriesItAndAddsToGnome) {
    std::vector<std::pair<std::string, std::vector<Json>>> calls;
    tavrin::PageCalls page{[&](const std::string& fn, std::vector<Json> args) { calls.emplace_back(fn, args); }, [] {}};
    tavrin::DesktopChecks d;
    d.global_shortcuts_available = [] { return false; };
    std::vector<bool> asked;
    ShortcutSituation s;
    s.way = ShortcutWay::gnome;
    d.shortcuts = [&](const Json& cfg) { return tavrin::shortcuts_state(cfg, s); };
    d.gnome_shortcuts = [&](bool add, const Json&) {
        asked.push_back(add);
        s.gnome_added = add;
        return std::string();
    };
    tavrin::WelcomeLogic guide([] { return Json{{"hotkey", "<ctrl>+<alt>+s"}, {"text_hotkey", "<ctrl>+<alt>+t"}}; }, [] {},
                               page, d);
    guide.open();
    ASSERT_EQ(calls.back().first, "init");
    EXPECT_EQ(calls.back().second[0]["shortcuts"]["how"], "gnome");
    EXPECT_EQ(calls.back().second[0]["shortcuts_note"], calls.back().second[0]["shortcuts"]["note"]);
    guide.on_message({{"action", "gnome_shortcuts"}, {"add", true}});
    EXPECT_EQ(asked, std::vector<bool>{true});
    EXPECT_EQ(calls.back().first, "state");
    EXPECT_EQ(calls.back().second[0]["shortcuts"]["gnome_added"], true);
    guide.on_message({{"action", "gnome_shortcuts"}, {"add", false}});
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
}

}  // namespace
