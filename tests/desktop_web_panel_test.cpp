// Web panels with real pages in a real WebKitGTK view under the test X server: the call queue,
// the call encoding, message decoding, the close button, hiding and showing, and the lock-down.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/gtk_support.hpp"
#include "platform/main_loop.hpp"
#include "platform/web_panel.hpp"
#include "support/desktop.hpp"
#include "support/stub_server.hpp"

// Last: Xlib defines macros (None, Status) that clash with names in the headers above.
#include <X11/Xlib.h>

using namespace vorn;
using namespace vorn::platform;
using vorn::test::wait_for;

namespace {

// A page that records every call of window.app.record and can post what it is asked to post.
const char* RECORDING_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title></head>
<body style="font: 16px sans-serif">
<h1>Recording page</h1>
<input id="field" autofocus>
<script>
window.received = [];
window.app = {
  record: function () { window.received.push(Array.prototype.slice.call(arguments)); },
  post: function (body) { window.webkit.messageHandlers.vorn.postMessage(body); },
};
</script>
</body></html>)";

// The callback keeps a pointer to this object, so it must stay in place and outlive the panel. The
// tests declare it before the panel, which makes it the later of the two to be destroyed.
struct Collected {
    std::vector<PanelMessage> messages;
    MessageCallback callback() {
        return [this](const PanelMessage& m) { messages.push_back(m); };
    }
};

PanelOptions options(const std::string& title, const char* page = RECORDING_PAGE) {
    PanelOptions o;
    o.title = title;
    o.html = page;
    o.width = 480;
    o.height = 320;
    return o;
}

// Evaluates a script in the page and waits for its value.
Json eval(WebPanel& panel, const std::string& script) {
    const test::PageAnswer a = test::evaluate_in(panel, script);
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. After
    // a failure the caller still gets a.value, so the test goes on.
    EXPECT_TRUE(a.answered) << script;
    EXPECT_EQ(a.error, "") << script;
    return a.value;
}

std::string active_window_name() {
    auto r = test::run_tool({"xdotool", "getactivewindow", "getwindowname"});
    // With no active window xdotool fails and the name is empty, which simply lets a polling
    // caller try again.
    return r.status == 0 ? test::trimmed(r.out) : "";
}

// Whether a window of this title is mapped on the X server.
bool on_screen(const std::string& title) {
    // xdotool treats the name as a regular expression; the anchors keep a title from matching a
    // longer one. The exit status is 0 only when a window was found.
    return test::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).status == 0;
}

// Sends the window manager the request its close button makes (_NET_CLOSE_WINDOW).
bool ask_window_manager_to_close(const std::string& title) {
    auto found = test::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    if (found.status != 0) return false;
    // xdotool prints decimal ids, one to a line. stoul stops at the first character that is not a
    // digit, so with several matches the first window is used.
    Window window = std::stoul(test::trimmed(found.out));
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    XEvent e{};
    // The event names the window to close but is sent to the root window below, where the window
    // manager listens through the two substructure masks.
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(dpy, "_NET_CLOSE_WINDOW", False);
    // Format 32 says that the data is held as longs, which is why the values go into data.l.
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // from a pager or a user action
    Status ok = XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    // Closing the connection also flushes the buffered event to the server. A true result says
    // only that the request was sent, not that the window reacted.
    XCloseDisplay(dpy);
    return ok != 0;
}

bool pure_ascii(const std::string& s) {
    // char may be signed, and then a byte such as 0xC3 is -61 and would pass as below 0x80 without
    // the cast.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

TEST(EncodeCall, ScriptFormsAreExact) {
    struct Case {
        const char* fn;
        std::vector<Json> args;
        const char* script;
    } cases[] = {
        {"status", {"Saved"}, R"(window.app.status("Saved"))"},
        {"reviseFailed", {2, "no luck"}, R"(window.app.reviseFailed(2, "no luck"))"},
        {"clear", {}, "window.app.clear()"},
        {"setCards", {Json::parse(R"({"b": [true, false, null], "a": {"x": 1.5, "y": -3}})")},
         R"(window.app.setCards({"b": [true, false, null], "a": {"x": 1.5, "y": -3}}))"},
        {"status", {"caf\u00e9 \U0001F600"}, R"(window.app.status("caf\u00e9 \ud83d\ude00"))"},
        {"status", {"a \"q\" \\ b\nc\t"}, R"(window.app.status("a \"q\" \\ b\nc\t"))"},
        {"setDepth", {0.1, 2.0, 7}, "window.app.setDepth(0.1, 2.0, 7)"},
        {"line", {"\u2028"}, R"(window.app.line("\u2028"))"},
    };
    for (const auto& c : cases) {
        std::string script = encode_call(c.fn, c.args);
        EXPECT_EQ(script, c.script);
        // ASCII output also covers U+2028, which JSON allows unescaped but older JavaScript took
        // as a line end inside a string literal.
        EXPECT_TRUE(pure_ascii(script)) << script;
    }
}

// An object passes unchanged. A string is used as an object only if it parses to one; otherwise
// its own text becomes the action, so "[1, 2]" keeps its space and "\"quoted\"" its quotes. Other
// values become their compact JSON text: the array 1, "a" gives [1,"a"] and null gives "null".
TEST(DecodeMessage, EveryBodyBecomesAnObjectMessage) {
    struct Case {
        // Json(text) is a JSON string holding that text, while Json::parse(text) is the value it
        // describes. The first two rows therefore send one message in both forms.
        Json body;
        Json message;
    } cases[] = {
        {Json::parse(R"({"action": "generate", "hint": "x"})"), Json::parse(R"({"action": "generate", "hint": "x"})")},
        {Json(R"({"action": "generate", "hint": "x"})"), Json::parse(R"({"action": "generate", "hint": "x"})")},
        {Json("cancel"), Json::parse(R"({"action": "cancel"})")},
        {Json("not json {"), Json::parse(R"({"action": "not json {"})")},
        {Json("[1, 2]"), Json::parse(R"({"action": "[1, 2]"})")},
        {Json("\"quoted\""), Json::parse(R"({"action": "\"quoted\""})")},
        {Json(""), Json::parse(R"({"action": ""})")},
        {Json(42), Json::parse(R"({"action": "42"})")},
        {Json(true), Json::parse(R"({"action": "true"})")},
        {Json::array({1, "a"}), Json::parse(R"({"action": "[1,\"a\"]"})")},
        {Json(), Json::parse(R"({"action": "null"})")},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_message(c.body), c.message) << c.body.dump();
}

TEST(WebPanel, EarlyCallsQueueInOrderAndLaterCallsGoStraightThrough) {
    Collected got;
    WebPanel panel(options("Queue test"), got.callback());
    // Nothing has let the main loop run since the panel was made, so the page cannot have reported
    // itself yet and the count of three below does not depend on timing.
    EXPECT_FALSE(panel.loaded());
    panel.call("record", {1});
    panel.call("record", {"two"});
    // Raw scripts share the queue with encoded calls: [3] must end up after ["two"] and before
    // [4].
    panel.js("window.app.record(3)");
    EXPECT_EQ(panel.queued(), 3u);

    ASSERT_TRUE(wait_for([&] { return panel.loaded(); }));
    EXPECT_EQ(panel.queued(), 0u);
    panel.call("record", {4});
    EXPECT_EQ(panel.queued(), 0u);  // evaluated at once, not queued
    panel.call("record");

    // record stores its argument list as an array, so a call with one argument gives [1] and the
    // call without arguments gives [].
    EXPECT_EQ(eval(panel, "window.received"), Json::parse(R"([[1], ["two"], [3], [4], []])"));
}

TEST(WebPanel, ReadyCallbacksRunOnceThePageAnswersAndNotForADroppedPanel) {
    Collected got;
    int dropped_ran = 0;
    {
        WebPanel dropped(options("Dropped panel"), got.callback());
        // The panel is destroyed at the end of this block, before the main loop has run, so the
        // callback is still pending when its owner goes.
        dropped.when_ready([&] { ++dropped_ran; });
    }
    WebPanel panel(options("Ready test"), got.callback());
    std::vector<bool> loaded_when_run;
    // Storing loaded() from inside the callback shows that the panel already counted as loaded
    // when it ran, not just afterwards.
    panel.when_ready([&] { loaded_when_run.push_back(panel.loaded()); });
    ASSERT_TRUE(wait_for([&] { return !loaded_when_run.empty(); }));
    EXPECT_EQ(loaded_when_run, std::vector<bool>{true});
    // Asked again once ready: it runs (on the main loop), and the first does not run twice.
    panel.when_ready([&] { loaded_when_run.push_back(panel.loaded()); });
    ASSERT_TRUE(wait_for([&] { return loaded_when_run.size() == 2; }));
    EXPECT_EQ(eval(panel, "1 + 1"), Json(2));  // a round trip later, nothing else has run
    EXPECT_EQ(loaded_when_run.size(), 2u);
    // Checked last, after the main loop has loaded a second panel and answered a script, so a
    // callback left over from the dropped panel would have had time to run.
    EXPECT_EQ(dropped_ran, 0);
}

TEST(WebPanel, TextArgumentsArriveUnchanged) {
    Collected got;
    WebPanel panel(options("Text test"), got.callback());
    // Each text holds something that would end or change a script if pasted in unescaped: quotes,
    // backslashes, line ends, a closing script tag, or characters that need two UTF-16 units.
    const std::vector<std::string> texts = {
        "He said \"hi\" and 'bye'",
        "back\\slash \\n not a line break \\u0041",
        "line one\nline two\r\nthree\ttab",
        "caf\u00e9 na\u00efve \u00c5ngstr\u00f6m \u4e2d\u6587",
        "emoji \U0001F600 \U0001F9EA and a flag \U0001F1EB\U0001F1F7",
        "</script><script>window.hacked = 1</script>",
        "separators \u2028 \u2029 and a nul-free end",
    };
    // These calls are made before the page has loaded, so the texts pass through the queue as well
    // as the encoding.
    for (const auto& t : texts) panel.call("record", {t});
    ASSERT_TRUE(wait_for([&] { return panel.loaded(); }));
    Json received = eval(panel, "window.received");
    ASSERT_EQ(received.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(received[i][0], texts[i]);
    // The script tag in the texts must stay plain text; had the page run it, window.hacked would
    // be a number.
    EXPECT_EQ(eval(panel, "typeof window.hacked"), "undefined");
}

TEST(WebPanel, PostedBodiesBecomeMessages) {
    Collected got;
    WebPanel panel(options("Message test"), got.callback());
    ASSERT_TRUE(wait_for([&] { return panel.loaded(); }));
    panel.js(R"(window.app.post({action: "generate", hint: "caf\u00e9", n: 2.0, tags: ["a::b"], ok: true}))");
    panel.js(R"(window.app.post(JSON.stringify({action: "generate", hint: "caf\u00e9", n: 2.0, tags: ["a::b"], ok: true})))");
    panel.js(R"(window.app.post("cancel"))");
    panel.js(R"(window.app.post("this is not { json"))");
    panel.js(R"(window.app.post(42))");
    panel.js(R"(window.app.post([1, 2]))");
    panel.js(R"(window.app.post({action: "done"}))");
    // Seven posts give seven messages in the order sent, so the checks below can go by index. The
    // first two differ only in that the second posts JSON text, and both must decode alike.
    ASSERT_TRUE(wait_for([&] { return got.messages.size() == 7; }));

    Json generate = Json::parse(R"({"action": "generate", "hint": "café", "n": 2, "tags": ["a::b"], "ok": true})");
    EXPECT_EQ(got.messages[0], generate);
    EXPECT_EQ(got.messages[1], generate);
    EXPECT_EQ(got.messages[2], Json::parse(R"({"action": "cancel"})"));
    EXPECT_EQ(got.messages[3], Json::parse(R"({"action": "this is not { json"})"));
    EXPECT_EQ(got.messages[4], Json::parse(R"({"action": "42"})"));
    EXPECT_EQ(got.messages[5], Json::parse(R"({"action": "[1,2]"})"));
    EXPECT_EQ(got.messages[6], Json::parse(R"({"action": "done"})"));
}

TEST(WebPanel, CloseButtonSendsOneCancelAndKeepsTheWindow) {
    Collected got;
    WebPanel panel(options("Close test"), got.callback());
    ASSERT_TRUE(wait_for([&] { return panel.loaded(); }));
    panel.show_key();
    // Being the active window and having focus are separate states that may arrive at different
    // times, so both are awaited before the close request.
    ASSERT_TRUE(wait_for([&] { return active_window_name() == "Close test" && panel.focused(); }));

    // The close button's request: the window manager is asked to close the window and asks the
    // window in turn.
    ASSERT_TRUE(ask_window_manager_to_close("Close test"));
    ASSERT_TRUE(wait_for([&] { return !got.messages.empty(); }));
    // A round trip through the page: anything else the close caused has arrived by now.
    panel.js(R"(window.app.post({action: "marker"}))");
    // The wait accepts more than two messages so that a second cancel ends it as well and then
    // fails the exact count below.
    ASSERT_TRUE(wait_for([&] { return got.messages.size() >= 2; }));
    ASSERT_EQ(got.messages.size(), 2u);
    EXPECT_EQ(got.messages[0], Json::parse(R"({"action": "cancel"})"));
    EXPECT_EQ(got.messages[1], Json::parse(R"({"action": "marker"})"));
    // Closing only reports a cancel; hiding or dropping the panel is left to whoever receives the
    // message.
    EXPECT_TRUE(panel.visible());
    EXPECT_EQ(active_window_name(), "Close test");
}

TEST(WebPanel, HiddenAndShownAgainKeepsThePage) {
    Collected got;
    WebPanel panel(options("State test"), got.callback());
    ASSERT_TRUE(wait_for([&] { return panel.loaded(); }));
    panel.show_key();
    ASSERT_TRUE(wait_for([&] { return active_window_name() == "State test" && panel.focused(); }));
    // Typing reaches the page's field: the window and the page have keyboard focus.
    eval(panel, "document.getElementById('field').focus(); 1");
    // The keys go through the X server to whichever window has the focus, so this depends on the
    // wait for focus above.
    ASSERT_EQ(test::run_tool({"xdotool", "type", "--delay", "20", "kept"}).status, 0);
    ASSERT_TRUE(wait_for([&] { return eval(panel, "document.getElementById('field').value") == "kept"; }));
    panel.call("record", {"before hiding"});

    panel.hide();
    // The X server unmaps the window some time after hide returns, so its view is polled. After
    // show, visible() must be true at once, while the mapping is again awaited.
    ASSERT_TRUE(wait_for([&] { return !on_screen("State test"); }));
    EXPECT_FALSE(panel.visible());
    // Hiding does not stop the page: this call must arrive like any other and is found in
    // window.received afterwards.
    panel.call("record", {"while hidden"});
    panel.show();
    EXPECT_TRUE(panel.visible());
    ASSERT_TRUE(wait_for([&] { return on_screen("State test"); }));
    EXPECT_EQ(eval(panel, "document.getElementById('field').value"), "kept");
    EXPECT_EQ(eval(panel, "window.received"), Json::parse(R"([["before hiding"], ["while hidden"]])"));
}

// The environment of each web process this test program started.
std::vector<std::vector<std::string>> web_process_environments() {
    std::vector<std::vector<std::string>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        // Only directories with purely numeric names in /proc are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process may end during the scan. The line then stays empty, no bracket is found, and
        // the entry is skipped.
        std::getline(stat, line);
        // "pid (comm) state ppid ..."
        const size_t close = line.rfind(')');
        // The kernel cuts process names to 15 characters, so the 16 letters of WebKitWebProcess
        // lose the last. The name may itself contain a bracket, which is why the last one in the
        // line marks its end.
        if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
        // Two characters on from the bracket skips it and the space, leaving the state and then
        // the parent's id.
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != static_cast<long>(getpid())) continue;
        std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
        std::vector<std::string> env;
        // Entries in environ end with a zero byte instead of a line break, hence the binary mode
        // and the separator.
        for (std::string var; std::getline(environ_file, var, '\0');) env.push_back(var);
        found.push_back(env);
    }
    return found;
}

TEST(WebPanel, WebProcessInterpretsScriptsAndStartedProgramsDoNotInheritTheEngineSettings) {
    Collected got;
    WebPanel panel(options("Engine test"), got.callback());
    ASSERT_TRUE(wait_for([&] { return panel.loaded(); }));
    auto has = [](const std::vector<std::string>& env, const std::string& entry) {
        return std::find(env.begin(), env.end(), entry) != env.end();
    };
    const auto webs = web_process_environments();
    // Without this the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(webs.empty());
    for (const auto& env : webs) {
        EXPECT_TRUE(has(env, "JSC_useJIT=false"));
        EXPECT_TRUE(has(env, "WEBKIT_DISABLE_DMABUF_RENDERER=1"));
    }
    // Programs started for the learner (file manager, browser) get everything else.
    const std::vector<std::string> child = gtk::child_environment();
    for (const std::string& var : child) {
        // rfind with position 0 tests for a prefix. The equals sign is part of it, so a variable
        // whose name merely begins the same way is not caught.
        EXPECT_NE(var.rfind("JSC_useJIT=", 0), 0u);
        EXPECT_NE(var.rfind("WEBKIT_DISABLE_DMABUF_RENDERER=", 0), 0u);
    }
    // PATH must have survived, so an empty environment would not pass as one with the two settings
    // removed.
    EXPECT_TRUE(has(child, std::string("PATH=") + std::getenv("PATH")));
}

TEST(WebPanel, PageCannotLeaveOpenWindowsOrReachTheNetwork) {
    test::StubServer server;
    Collected got;
    WebPanel panel(options("Lockdown test"), got.callback());
    ASSERT_TRUE(wait_for([&] { return panel.loaded(); }));
    // The marker lives only in this document's window object, so a reload or a navigation would
    // lose it.
    eval(panel, "window.marker = 'still here'; 1");

    // A fetch to a server that answers: refused before it gets there.
    panel.js("fetch('" + server.url() + "/x').then(() => window.app.post({action: 'fetched'}))"
             ".catch(() => window.app.post({action: 'fetch failed'}))");
    // An image from the same server.
    panel.js("(() => { const i = new Image(); i.onload = () => window.app.post({action: 'image loaded'});"
             " i.onerror = () => window.app.post({action: 'image failed'}); i.src = '" + server.url() + "/i.png'; })()");
    ASSERT_TRUE(wait_for([&] { return got.messages.size() == 2; }));
    std::vector<std::string> actions;
    for (const auto& m : got.messages) actions.push_back(m["action"]);
    // The fetch and the image fail independently and may report in either order; sorting makes the
    // comparison independent of that.
    std::sort(actions.begin(), actions.end());
    EXPECT_EQ(actions, (std::vector<std::string>{"fetch failed", "image failed"}));
    // The failures alone could also come from the server; an empty request list shows that nothing
    // reached it.
    EXPECT_TRUE(server.requests().empty());

    // Navigation away and new windows are refused; the page stays as it was.
    panel.js("window.location.href = '" + server.url() + "/away'");
    panel.js("window.open('" + server.url() + "/popup')");
    panel.js("window.location.href = 'file:///etc/hostname'");
    // Posted after the three attempts, so its arrival shows that the page still runs scripts and
    // can still send messages.
    panel.js("window.app.post({action: 'after'})");
    ASSERT_TRUE(wait_for([&] { return got.messages.size() == 3; }));
    EXPECT_EQ(eval(panel, "window.marker"), "still here");
    EXPECT_EQ(eval(panel, "location.href"), "about:blank");
    EXPECT_TRUE(server.requests().empty());
}

TEST(WebPanel, CaptureWindowSitsAboveTheCentreAndShowsThePage) {
    Collected got;
    PanelOptions o = options("Placement test");
    o.width = 720;
    o.height = 520;
    // raise lifts the window's centre above that of the screen: 1000 / 2 - 80 = 420. With a height
    // of 520 the top edge belongs near 420 - 260 = 160.
    o.raise = 80;
    WebPanel panel(o, got.callback());
    ASSERT_TRUE(wait_for([&] { return panel.loaded(); }));
    panel.show_key();
    ASSERT_TRUE(wait_for([&] { return active_window_name() == "Placement test" && panel.focused(); }));

    // The test X server is 1600x1000 with no panels: the work area is the whole screen.
    auto geo = test::run_tool({"xdotool", "search", "--name", "^Placement test$", "getwindowgeometry", "--shell"});
    ASSERT_EQ(geo.status, 0);
    // The --shell form prints KEY=number lines. stoi stops at the line's end, and a missing key
    // gives -1, which fails the size checks.
    auto value = [&](const std::string& key) {
        size_t at = geo.out.find(key + "=");
        return at == std::string::npos ? -1 : std::stoi(geo.out.substr(at + key.size() + 1));
    };
    EXPECT_EQ(value("WIDTH"), 720);
    EXPECT_EQ(value("HEIGHT"), 520);
    // Half of the 720 width added to X is the window's centre, which should be half of 1600, so X
    // lies near 440.
    EXPECT_NEAR(value("X") + 360, 800, 10);
    // The frame's title bar pushes the page down a little from where the window was placed.
    EXPECT_NEAR(value("Y") + 260, 500 - 80, 40);

    std::string png = (std::filesystem::temp_directory_path() / "vorn-panel-snapshot.png").string();
    // When the variable names a directory the picture goes there and is kept; otherwise it is a
    // temporary file removed at the end.
    if (const char* dir = std::getenv("VORN_TEST_SHOTS")) png = std::string(dir) + "/panel-snapshot.png";
    ASSERT_TRUE(test::snapshot_written(panel, png));
    // The first 24 bytes of a PNG are the 8-byte signature, 4 bytes of length, the 4 letters IHDR,
    // then width at 16 and height at 20.
    std::string head = vorn::test::run_tool({"head", "-c", "24", png}).out;
    ASSERT_EQ(head.substr(1, 3), "PNG");
    auto be32 = [&](size_t at) {
        // PNG stores numbers with the high byte first: 720 is 00 00 02 D0. The casts stop a byte
        // like D0 from being extended as a negative number and spoiling the sum.
        return (static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
               (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
    };
    EXPECT_EQ(be32(16), 720);
    EXPECT_EQ(be32(20), 520);
    if (!std::getenv("VORN_TEST_SHOTS")) std::filesystem::remove(png);
}

TEST(WebPanel, WindowsSharingAWebProcessKeepTheirOwnPagesAndMessages) {
    Collected first_got, second_got;
    WebPanel first(options("First window"), first_got.callback());
    WebPanel second(options("Second window"), second_got.callback());
    ASSERT_TRUE(wait_for([&] { return first.loaded() && second.loaded(); }));
    first.call("record", {"to the first"});
    // The second window posts first, so a mix-up that handed messages out by order of arrival
    // would show in the checks below.
    second.call("post", {Json{{"action", "from the second"}}});
    first.call("post", {Json{{"action", "from the first"}}});
    ASSERT_TRUE(wait_for([&] { return first_got.messages.size() == 1 && second_got.messages.size() == 1; }));
    EXPECT_EQ(first_got.messages[0]["action"], "from the first");
    EXPECT_EQ(second_got.messages[0]["action"], "from the second");
    EXPECT_EQ(eval(first, "window.received"), Json::parse(R"([["to the first"]])"));
    // The second page was never asked to record, so an entry here would mean that the first
    // window's call had reached the wrong page.
    EXPECT_EQ(eval(second, "window.received"), Json::array());
    {
        // A window made after the oldest one is gone still works.
        Collected third_got;
        WebPanel third(options("Third window"), third_got.callback());
        ASSERT_TRUE(wait_for([&] { return third.loaded(); }));
        third.call("post", {Json{{"action", "from the third"}}});
        ASSERT_TRUE(wait_for([&] { return third_got.messages.size() == 1; }));
    }
}
