// The desktop shell: the main loop's order, notifications received by a real notification server
// (dunst) and the line printed without one, and the status item's label and menu.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <stdexcept>
#include <thread>

#include "platform/desktop_shell.hpp"
#include "platform/instance.hpp"
#include "platform/main_loop.hpp"
#include "support/desktop.hpp"
#include "support/scoped_env.hpp"
#include "vorn/base/fsutil.hpp"

using namespace vorn;
using namespace vorn::platform;
using vorn::test::wait_for;
namespace fs = std::filesystem;

// The worker only posts and is joined before the wait, so the calls are expected to run on this
// thread while it sits in wait_for. That is why a plain vector is enough for ran, while off_main,
// which would be written from a wrong thread, is atomic.
TEST(MainLoop, PostedFunctionsRunInOrderFromAnyThread) {
    std::vector<int> ran;
    std::thread::id main = std::this_thread::get_id();
    std::atomic<int> off_main{0};
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i)
            call_after([&, i] {
                if (std::this_thread::get_id() != main) ++off_main;
                ran.push_back(i);
            });
        // This call comes after value 199 and adds no entry, so 200 and 201 can only show up if
        // the loop outlives the exception.
        call_after([] { throw std::runtime_error("a failing call does not stop the ones after it"); });
        // A zero delay must keep its place among the call_after posts: 200 has to land between 199
        // and 201.
        call_later(0, [&] { ran.push_back(200); });
        // Posted before 201 but due 0.05 later, so it must come last. The value 1000 lies outside
        // the 0 to 201 sequence and would fail the index check if it ran early.
        call_later(0.05, [&] { ran.push_back(1000); });
        call_after([&] { ran.push_back(201); });
    });
    worker.join();
    // 203 is the 200 loop values plus 200, 201 and 1000; the throwing call is not counted.
    ASSERT_TRUE(wait_for([&] { return ran.size() == 203; }));
    for (int i = 0; i < 202; ++i) EXPECT_EQ(ran[i], i);
    EXPECT_EQ(ran.back(), 1000);
    EXPECT_EQ(off_main, 0);
}

namespace {

std::string dunst_history() {
    // dunst lists a notification in its history only once it has left the screen, so those still
    // showing are closed first.
    test::run_tool({"dunstctl", "close-all"});
    return test::run_tool({"dunstctl", "history"}).out;
}

}  // namespace

TEST(Notify, ReachesTheNotificationServer) {
    testing::internal::CaptureStdout();
    notify("2 cards saved", "", "");
    notify("Profile switched", "medicine. Resource fields: Source. Note: exports now use this note type.", "");
    notify("Session restored", "", "3 cards back in today's session.");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no fallback line
    std::string history;
    // Delivery takes time, so each round closes what has arrived and reads the history again. The
    // text is kept outside the lambda because the checks below search the same copy that satisfied
    // the wait.
    ASSERT_TRUE(wait_for([&] {
        history = dunst_history();
        return history.find("Session restored") != std::string::npos;
    }));
    // The quotes belong to the search text: dunstctl prints JSON, so this matches a whole string
    // value and not part of a longer one.
    EXPECT_NE(history.find("\"2 cards saved\""), std::string::npos) << history;
    EXPECT_NE(history.find("\"medicine. Resource fields: Source. Note: exports now use this note type.\""),
              std::string::npos);
    EXPECT_NE(history.find("\"3 cards back in today's session.\""), std::string::npos);
    EXPECT_NE(history.find("\"Tavrin\""), std::string::npos);  // the application name
}

// The fallback's side: runs only when started by the test below, without a session bus.
TEST(Notify, ChildWithoutServer) {
    if (!std::getenv("VORN_NOTIFY_CHILD")) GTEST_SKIP() << "started only by WithoutServerPrintsTheLine";
    notify("Nothing to restore", "", "");
    notify("Shortcut problem", "Ctrl+Alt+S is already taken by another program. Fix it in Settings.", "");
}

TEST(Notify, WithoutServerPrintsTheLine) {
    // The test binary starts itself again with a filter that picks the one child test.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    test::ScopedEnv child("VORN_NOTIFY_CHILD", "1");
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorn-no-bus");
    auto r = test::run_tool({self, "--gtest_filter=Notify.ChildWithoutServer"});
    // A skipped test also exits with 0, so the status alone proves little; the printed lines below
    // show that the child really called notify.
    EXPECT_EQ(r.status, 0);
    // Title, second and third argument are each followed by one space, even when empty. Two empty
    // arguments therefore leave three spaces before the bracket here, and one empty argument
    // leaves two in the next check.
    EXPECT_NE(r.out.find("[notify] Nothing to restore   (NotificationError)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[notify] Shortcut problem Ctrl+Alt+S is already taken by another program. Fix it in "
                         "Settings.  (NotificationError)\n"),
              std::string::npos)
        << r.out;
}

TEST(StatusItem, LabelAndMenuChangeInPlace) {
    StatusItem item("Tavrin", std::string(VORN_SOURCE_DIR) + "/app/data/tavrin.svg");
    item.set_title("\u25ce");
    EXPECT_EQ(item.title(), "\u25ce");
    EXPECT_FALSE(item.in_status_area());  // the test desktop runs no StatusNotifier host
    item.set_title("\u25ce 3");
    EXPECT_EQ(item.title(), "\u25ce 3");

    std::vector<std::string> clicked;
    // The label is copied into each action because the parameter ends when on returns; clicked is
    // held by reference so that all actions write to one list.
    auto on = [&](std::string what) { return [&clicked, what] { clicked.push_back(what); }; };
    std::vector<MenuEntry> menu;
    menu.push_back({"Captures left: \u2026", on("welcome"), {}, false, "remaining"});
    menu.push_back({"", {}, {}, true, ""});
    menu.push_back({"Capture region\tCtrl+Alt+S", on("capture"), {}, false, ""});
    MenuEntry profile{"Profile", {}, {}, false, ""};
    profile.submenu.push_back({"\u2713 General", on("general"), {}, false, ""});
    profile.submenu.push_back({"   Medicine", on("medicine"), {}, false, ""});
    menu.push_back(profile);
    menu.push_back({"Quit Tavrin", on("quit"), {}, false, ""});
    item.set_menu(menu);
    // The list is flat: the separator reads as "---", and submenu entries follow their parent with
    // two more spaces in front. "   Medicine" with three spaces thus becomes five.
    EXPECT_EQ(item.menu_titles(), (std::vector<std::string>{"Captures left: \u2026", "---",
                                                            "Capture region\tCtrl+Alt+S", "Profile",
                                                            "  \u2713 General", "     Medicine", "Quit Tavrin"}));

    // The entry is found by the "remaining" given as its last field, not by its title. Only the
    // title changes: activating the new one still records "welcome".
    item.set_item_title("remaining", "Captures left: 187 of 200");
    EXPECT_EQ(item.menu_titles()[0], "Captures left: 187 of 200");
    EXPECT_TRUE(item.activate("Captures left: 187 of 200"));
    // activate takes the title as it was given, with three spaces and without the list's indent,
    // and looks inside submenus too.
    EXPECT_TRUE(item.activate("   Medicine"));
    EXPECT_FALSE(item.activate("Profile"));  // a submenu has no action of its own
    EXPECT_FALSE(item.activate("No such item"));
    EXPECT_EQ(clicked, (std::vector<std::string>{"welcome", "medicine"}));

    // An action that rebuilds the menu (as a profile switch does) while its own item is clicked.
    item.set_menu({{"Rebuild", [&] { item.set_menu({{"Rebuilt", on("rebuilt"), {}, false, ""}}); }, {}, false, ""}});
    // The running action replaces the menu that holds it, so activate must not rely on the old
    // entry once the action has started.
    EXPECT_TRUE(item.activate("Rebuild"));
    EXPECT_EQ(item.menu_titles(), std::vector<std::string>{"Rebuilt"});
    EXPECT_TRUE(item.activate("Rebuilt"));
    EXPECT_EQ(clicked.back(), "rebuilt");
}

// One instance of the test application, started by SecondStartReachesTheFirstInstance.
TEST(Application, ChildInstance) {
    // The variable both turns the test into the child's role and names the directory where it
    // leaves its results.
    const char* dir = std::getenv("VORN_APP_CHILD_DIR");
    if (!dir) GTEST_SKIP() << "started only by SecondStartReachesTheFirstInstance";
    std::string switches = std::getenv("VORN_APP_CHILD_ARGS") ? std::getenv("VORN_APP_CHILD_ARGS") : "";
    std::vector<std::string> args{"tavrin-test"};
    if (!switches.empty()) args.push_back(switches);
    // The pointers refer to the strings in args, so args must not change from here on. The closing
    // null mirrors what main receives.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Application app("org.example.TavrinShellTest", static_cast<int>(args.size()), argv.data());
    int rc = app.run([&] { std::ofstream(fs::path(dir) / "started") << "1"; },
                     [&](const std::vector<std::string>& got) {
                         // One token line is written for each hand-over, even with an empty token
                         // or no switches, whereas commands gets a line only per switch.
                         std::ofstream(fs::path(dir) / "tokens", std::ios::app) << app.last_activation_token() << "\n";
                         std::ofstream out(fs::path(dir) / "commands", std::ios::app);
                         for (const auto& a : got) out << a << "\n";
                         if (!got.empty() && got[0] == "--quit") app.quit();
                     });
    EXPECT_EQ(rc, 0);
}

TEST(Application, SecondStartReachesTheFirstInstance) {
    fs::path dir = make_private_temp_dir("vorn-app-test");
    std::string self = fs::read_symlink("/proc/self/exe").string();
    test::ScopedEnv child("VORN_APP_CHILD_DIR", dir.string());
    pid_t first = 0;
    {
        test::ScopedEnv none("VORN_APP_CHILD_ARGS", std::nullopt);
        first = test::start_tool({self, "--gtest_filter=Application.ChildInstance"});
    }
    ASSERT_GT(first, 0);
    // Without this wait the next start could come up before the first one is registered and become
    // the first instance itself.
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "started"); }));
    // Each start runs to its end before the next, which fixes the order in the commands file.
    // "--quit" must be last because it ends the first instance.
    for (const char* s : {"--capture-region", "--text-card", "--quit"}) {
        test::ScopedEnv args("VORN_APP_CHILD_ARGS", s);
        auto second = test::run_tool({self, "--gtest_filter=Application.ChildInstance"});
        EXPECT_EQ(second.status, 0);
    }
    int status = 0;
    // WNOHANG keeps waitpid from blocking, so wait_for can give up if the child never ends. Exit
    // status 0 also means that the child's own expectations held.
    ASSERT_TRUE(wait_for([&] { return waitpid(first, &status, WNOHANG) == first; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(dir / "commands"), "--capture-region\n--text-card\n--quit\n");
    fs::remove_all(dir);
}

// What a launcher does without the toolkit (platform/instance.hpp): it reaches the running
// Application as the Application's own later start does, with the desktop's activation token, and
// finds nothing once the instance has ended.
TEST(Application, HandOverWithoutTheToolkitReachesTheFirstInstance) {
    // Must equal the id that ChildInstance gives its Application, or the hand-over finds nobody.
    const std::string id = "org.example.TavrinShellTest";
    fs::path dir = make_private_temp_dir("vorn-app-test");
    std::string self = fs::read_symlink("/proc/self/exe").string();
    test::ScopedEnv child("VORN_APP_CHILD_DIR", dir.string());
    // Both token variables are cleared for the whole test, so each block below sets exactly one
    // and the last two hand-overs carry none.
    test::ScopedEnv no_token("XDG_ACTIVATION_TOKEN", std::nullopt);
    test::ScopedEnv no_startup_id("DESKTOP_STARTUP_ID", std::nullopt);
    // nullopt means that no instance answered, while 0 is the result of a hand-over that worked.
    EXPECT_EQ(hand_to_running_instance(id, {"tavrin-test", "--text-card"}), std::nullopt) << "no instance runs yet";
    pid_t first = 0;
    {
        test::ScopedEnv none("VORN_APP_CHILD_ARGS", std::nullopt);
        first = test::start_tool({self, "--gtest_filter=Application.ChildInstance"});
    }
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "started"); }));

    // A later start of the Application itself, with a Wayland desktop's token: the token arrives
    // (GApplication's own hand-over from a GTK 3 program would drop it).
    {
        test::ScopedEnv token("XDG_ACTIVATION_TOKEN", "token-of-a-second-application");
        test::ScopedEnv args("VORN_APP_CHILD_ARGS", "--capture-region");
        EXPECT_EQ(test::run_tool({self, "--gtest_filter=Application.ChildInstance"}).status, 0);
    }
    {
        test::ScopedEnv token("XDG_ACTIVATION_TOKEN", "token-of-the-launcher");
        EXPECT_EQ(hand_to_running_instance(id, {"tavrin-test", "--text-card"}), 0);
    }
    {
        test::ScopedEnv startup_id("DESKTOP_STARTUP_ID", "startup-id-on-x11");
        EXPECT_EQ(hand_to_running_instance(id, {"tavrin-test", "--settings"}), 0);
    }
    EXPECT_EQ(hand_to_running_instance(id, {"tavrin-test"}), 0);  // a plain start: no switches, no token
    EXPECT_EQ(hand_to_running_instance(id, {"tavrin-test", "--quit"}), 0);
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return waitpid(first, &status, WNOHANG) == first; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(dir / "commands"), "--capture-region\n--text-card\n--settings\n--quit\n");
    // Five hand-overs give five lines: three tokens, then an empty line each for the plain start
    // and for "--quit".
    EXPECT_EQ(read_file(dir / "tokens"),
              "token-of-a-second-application\ntoken-of-the-launcher\nstartup-id-on-x11\n\n\n");
    EXPECT_EQ(hand_to_running_instance(id, {"tavrin-test", "--text-card"}), std::nullopt) << "the instance has ended";
    fs::remove_all(dir);
}
