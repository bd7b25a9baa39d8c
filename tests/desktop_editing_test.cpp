// The editing keys in the pages' text fields, as a learner presses them in the real capture page
// inside a real WebKitGTK window: select all, cut, copy, paste, undo and redo come from the web
// view's own key handling.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/main_loop.hpp"
#include "platform/web_panel.hpp"
#include "support/desktop.hpp"
#include "vorn/base/data_paths.hpp"

using vorn::Json;
using vorn::platform::PanelOptions;
using vorn::platform::WebPanel;
using vorn::test::wait_for;

namespace {

// The value of a script in the page, waiting for it.
Json value_of(WebPanel& web, const std::string& script) {
    const vorn::test::PageAnswer a = vorn::test::evaluate_in(web, script, 10);
    EXPECT_TRUE(a.answered) << script;
    return a.value;
}

void press(const std::string& keys) {
    ASSERT_EQ(vorn::test::run_tool({"xdotool", "key", "--clearmodifiers", "--delay", "40", keys}).status, 0);
}

}  // namespace

TEST(PageEditing, EditingKeysWorkInTheCaptureText) {
    PanelOptions options;
    options.title = "Editing test";
    options.html = vorn::platform::read_page((vorn::pages_dir() / "panel.html").string());
    options.width = 720;
    options.height = 520;
    std::vector<Json> messages;
    WebPanel panel(options, [&](const Json& m) { messages.push_back(m); });
    ASSERT_TRUE(wait_for([&] { return panel.loaded(); }));
    panel.call("init", {Json{{"thumb", ""}, {"ctx", ""}, {"pinned", Json::array()}, {"mode", "textbook"},
                             {"taglist", Json::array()}, {"status", ""}, {"depth", "standard"}}});
    panel.show_key();
    ASSERT_TRUE(wait_for([&] { return panel.focused(); }));
    value_of(panel, "document.getElementById('content').focus(), true");
    ASSERT_TRUE(wait_for([&] { return value_of(panel, "document.activeElement.id") == "content"; }));

    const std::string content = "document.getElementById('content').value";
    auto shows = [&](const std::string& expected) {
        EXPECT_TRUE(wait_for([&] { return value_of(panel, content) == expected; }, 10))
            << "the field holds " << value_of(panel, content).dump() << ", expected \"" << expected << "\"";
    };

    ASSERT_EQ(vorn::test::run_tool({"xdotool", "type", "--delay", "30", "alpha"}).status, 0);
    shows("alpha");
    press("ctrl+a");
    press("ctrl+x");  // cut
    shows("");
    press("ctrl+v");  // paste
    shows("alpha");
    press("ctrl+v");
    shows("alphaalpha");
    press("ctrl+z");  // undo the second paste
    shows("alpha");
    press("ctrl+shift+z");  // redo it
    shows("alphaalpha");
    press("ctrl+a");
    press("ctrl+c");  // copy the whole text, then paste it at the end
    press("End");
    press("ctrl+v");
    shows("alphaalphaalphaalpha");
    EXPECT_TRUE(messages.empty()) << messages.front().dump();  // editing keys post nothing
}
