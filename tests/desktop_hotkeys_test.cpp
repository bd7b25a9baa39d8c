// Shortcuts: the notation's parser and display forms (a table of cases), and real system-wide
// grabs on the test X server, pressed with xdotool.

#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/hotkeys.hpp"
#include "support/desktop.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"

using namespace vorn;
using namespace vorn::platform;
using vorn::test::wait_for;
namespace fs = std::filesystem;

namespace {

// Virtual key codes as the macOS headers define them.
constexpr std::uint32_t kVK_ANSI_A = 0x00, kVK_ANSI_S = 0x01, kVK_ANSI_X = 0x07, kVK_ANSI_I = 0x22,
                        kVK_ANSI_Z = 0x06, kVK_ANSI_0 = 0x1D, kVK_ANSI_9 = 0x19, kVK_ANSI_5 = 0x17,
                        kVK_ANSI_Minus = 0x1B, kVK_ANSI_Grave = 0x32, kVK_ANSI_Backslash = 0x2A,
                        kVK_ANSI_Quote = 0x27, kVK_ANSI_Slash = 0x2C, kVK_F1 = 0x7A, kVK_F5 = 0x60,
                        kVK_F20 = 0x5A, kVK_Space = 0x31, kVK_Return = 0x24, kVK_Delete = 0x33,
                        kVK_ForwardDelete = 0x75, kVK_PageUp = 0x74, kVK_PageDown = 0x79, kVK_Escape = 0x35,
                        kVK_UpArrow = 0x7E;

}  // namespace

// Case, spaces and tabs, a no-break space, a repeated modifier and the order of the pieces must
// make no difference to the result. In the row "<ctrl> + a" the key is 0x00 and the mask 0x1000,
// so a key code of zero is a real key and can't stand for "no key".
TEST(ShortcutParse, AcceptedShortcuts) {
    struct Case {
        const char* combo;
        // The mask is the OR of the modifiers: "<ctrl>+<alt>+s" expects key 0x01 and mask 0x1000 |
        // 0x800 = 0x1800.
        std::uint32_t key, mask;
    } cases[] = {
        {"<ctrl>+<alt>+s", kVK_ANSI_S, controlKey | optionKey},
        {"<CMD>+<Shift>+X", kVK_ANSI_X, cmdKey | shiftKey},
        {"<cmd>+<shift>+x", kVK_ANSI_X, cmdKey | shiftKey},
        {"<ctrl> + a", kVK_ANSI_A, controlKey},
        {"  <ctrl>\t+\u00a0a  ", kVK_ANSI_A, controlKey},
        {"<shift>+<shift>+a", kVK_ANSI_A, shiftKey},
        {"a+<ctrl>", kVK_ANSI_A, controlKey},
        {"<ctrl>+z", kVK_ANSI_Z, controlKey},
        {"<ctrl>+<f5>", kVK_F5, controlKey},
        {"<ctrl>+<f05>", kVK_F5, controlKey},
        {"<ctrl>+<f1>", kVK_F1, controlKey},
        {"<ctrl>+<F20>", kVK_F20, controlKey},
        {"<ctrl>+0", kVK_ANSI_0, controlKey},
        {"<ctrl>+9", kVK_ANSI_9, controlKey},
        {"<ctrl>+5", kVK_ANSI_5, controlKey},
        {"<ctrl>+-", kVK_ANSI_Minus, controlKey},
        {"<ctrl>+`", kVK_ANSI_Grave, controlKey},
        {"<ctrl>+\\", kVK_ANSI_Backslash, controlKey},
        {"<ctrl>+'", kVK_ANSI_Quote, controlKey},
        {"<ctrl>+/", kVK_ANSI_Slash, controlKey},
        {"<ctrl>+<space>", kVK_Space, controlKey},
        {"<ctrl>+<enter>", kVK_Return, controlKey},
        {"<ctrl>+<backspace>", kVK_Delete, controlKey},
        {"<ctrl>+<delete>", kVK_ForwardDelete, controlKey},
        {"<ctrl>+<page_up>", kVK_PageUp, controlKey},
        {"<ctrl>+<page_down>", kVK_PageDown, controlKey},
        {"<alt>+<esc>", kVK_Escape, optionKey},
        {"<alt>+<up>", kVK_UpArrow, optionKey},
        {"<ctrl>+<alt>+<cmd>+<shift>+s", kVK_ANSI_S, controlKey | optionKey | cmdKey | shiftKey},
        // letters whose upper-case form is one of A to Z
        {"<ctrl>+\u0131", kVK_ANSI_I, controlKey},  // dotless i
        {"<ctrl>+\u017f", kVK_ANSI_S, controlKey},  // long s
        {"<ctrl>+\u212a", 0x28, controlKey},        // the Kelvin sign lower-cases to k
    };
    for (const auto& c : cases) {
        // Every row shares the same two checks, so the trace is what names the failing
        // combination.
        SCOPED_TRACE(c.combo);
        // An exception from parse leaves the loop, so the rows after a wrongly refused one are not
        // checked in that run.
        auto [key, mask] = parse(c.combo);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(mask, c.mask);
    }
    // Carbon's modifier masks.
    EXPECT_EQ(cmdKey, 0x100u);
    // The table builds its expected masks from these same constants and would not notice a changed
    // value; the literal numbers here pin them.
    EXPECT_EQ(shiftKey, 0x200u);
    EXPECT_EQ(optionKey, 0x800u);
    EXPECT_EQ(controlKey, 0x1000u);
}

// The rows also fix which complaint wins. An empty string has neither key nor modifier and gives
// "no key", while "s" has a key and gives "needs a modifier". A second key is reported before
// anyone asks whether it exists.
TEST(ShortcutParse, RefusedShortcuts) {
    struct Case {
        const char* combo;
        // Compared in full, quoting included: the piece stands in single quotes, or in double
        // quotes when it holds a single quote but no double one. Backslashes and line breaks are
        // shown escaped, so two typed backslashes appear as four.
        const char* message;
    } cases[] = {
        {"<ctrl>+a+b", "two keys in '<ctrl>+a+b'"},
        {"<CTRL>+A+B", "two keys in '<CTRL>+A+B'"},
        {"<ctrl>+a+<nope>", "two keys in '<ctrl>+a+<nope>'"},  // the second key is not looked up
        {"<ctrl>+a+\\", "two keys in '<ctrl>+a+\\\\'"},
        {"<ctrl>+a+'", "two keys in \"<ctrl>+a+'\""},
        {"<ctrl>+'+\"", "two keys in '<ctrl>+\\'+\"'"},
        {"s", "needs a modifier"},
        {"<f5>", "needs a modifier"},
        {"<ctrl>+<alt>", "no key"},
        {"<ctrl>++", "no key"},
        {"", "no key"},
        {"+ +", "no key"},
        {"<ctrl>+<f21>", "unknown key '<f21>'"},
        {"<ctrl>+<f0>", "unknown key '<f0>'"},
        {"<ctrl>+<f>", "unknown key '<f>'"},
        {"<ctrl>+<f-1>", "unknown key '<f-1>'"},
        {"<ctrl>+<f99999999999999999999>", "unknown key '<f99999999999999999999>'"},
        {"<ctrl>+\u00e9", "unknown key '\u00e9'"},
        {"<ctrl>+\u00c9", "unknown key '\u00e9'"},  // the piece is shown lower-cased
        {"<ctrl>+\u00df", "unknown key '\u00df'"},  // upper-cases to SS: not one letter
        {"<ctrl>+Space", "unknown key 'space'"},
        {"<ctrl>+<meta>", "unknown key '<meta>'"},
        {"<ctrl>+ab", "unknown key 'ab'"},
        {"<ctrl>+a b", "unknown key 'a b'"},
        {"<ctrl>+a\nb", "unknown key 'a\\nb'"},
        {"<ctrl>+it's", "unknown key \"it's\""},
        {"<ctrl>+\\\\", "unknown key '\\\\\\\\'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.combo);
        try {
            parse(c.combo);
            // This failure is not fatal, so one accepted row does not hide the result of the rows
            // below it.
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), "ValueError");
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

// The two forms work differently. _pretty edits the text as written, so "<ctrl> + <shift> +
// <shift> + 1" loses its pluses but keeps its spaces and both shifts. display_shortcut shows the
// parsed meaning, so the same text becomes "Ctrl+Shift+1", and text that doesn't parse comes back
// unchanged.
TEST(ShortcutDisplay, ShortAndLinuxForms) {
    struct Case {
        const char* combo;
        const char* pretty;
        const char* linux_form;
    } cases[] = {
        {"<ctrl>+<alt>+s", "\u2303\u2325S", "Ctrl+Alt+S"},
        {"<cmd>+<shift>+x", "\u2318\u21e7X", "Super+Shift+X"},
        {"<ctrl>+<f5>", "\u2303<F5>", "Ctrl+F5"},
        {"<ctrl>+<page_up>", "\u2303<PAGE_UP>", "Ctrl+Page Up"},
        {"<ctrl>+<alt>+t", "\u2303\u2325T", "Ctrl+Alt+T"},
        {"<CTRL>+s", "<CTRL>S", "Ctrl+S"},  // only the lower-case forms become symbols
        {"<ctrl> + <shift> + <shift> + 1", "\u2303  \u21e7  \u21e7  1", "Ctrl+Shift+1"},
        {"<alt>+<f05>", "\u2325<F05>", "Alt+F5"},
        {"<ctrl>+-", "\u2303-", "Ctrl+-"},
        {"<ctrl>+\u00df", "\u2303SS", "<ctrl>+\u00df"},  // not a shortcut: shown as written
        {"s", "S", "s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.combo);
        EXPECT_EQ(_pretty(c.combo), c.pretty);
        EXPECT_EQ(display_shortcut(c.combo), c.linux_form);
    }
}

namespace {

// Whether the X server's keyboard state has Caps Lock on.
bool caps_lock_on() {
    // A connection of its own, opened and closed per call, so the answer comes from the server and
    // not from anything HotKeys keeps. The result is also false when no display can be opened.
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    Window root, child;
    int rx, ry, wx, wy;
    unsigned int mask = 0;
    // Called only for the modifier state in mask; the window and position outputs are required by
    // Xlib and ignored.
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(dpy);
    return mask & LockMask;
}

// Another X client that holds a shortcut: this test program started again in holder mode.
class Holder {
public:
    // Two files in a private directory carry the signals: "hold" exists as long as the shortcut is
    // wanted, and the child creates "ready" once it has it. "hold" must be written before the
    // child starts, because the child stops as soon as it finds it missing.
    explicit Holder(const std::string& combo) : dir_(make_private_temp_dir("vorn-holder")) {
        std::ofstream(dir_ / "hold").put('1');
        std::vector<std::string> env;
        // The child gets the whole present environment plus two variables, since it needs the same
        // display as this process.
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("VORN_HOLD_SHORTCUT=" + combo);
        env.push_back("VORN_HOLD_DIR=" + dir_.string());
        std::vector<char*> envp;
        // The pointers are taken only after the last push_back to env, because growing the vector
        // would move the strings and leave them dangling.
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        // Limits the child to the holder test. Without the filter it would run the whole suite,
        // including the tests that start a Holder.
        std::string filter = "--gtest_filter=HotKeyHolder.HoldsWhileAsked";
        char* argv[] = {self.data(), filter.data(), nullptr};
        posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv, envp.data());
    }
    // Stays false if the child's bind throws, so callers wait with a time limit.
    bool ready() const { return fs::exists(dir_ / "ready"); }
    // The order matters: removing "hold" lets the child finish, waitpid then makes sure its
    // process and its grab are gone, and only then does the directory they share disappear.
    ~Holder() {
        fs::remove(dir_ / "hold");
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        fs::remove_all(dir_);
    }

private:
    fs::path dir_;
    pid_t pid_ = 0;
};

}  // namespace

// The holder's side: runs only when started by Holder.
TEST(HotKeyHolder, HoldsWhileAsked) {
    const char* combo = std::getenv("VORN_HOLD_SHORTCUT");
    // In an ordinary run the variable is unset and the test skips itself.
    if (!combo) GTEST_SKIP() << "started only as another program holding a shortcut";
    fs::path dir = std::getenv("VORN_HOLD_DIR");
    HotKeys held;
    held.bind(combo, [] {});
    // Written only after bind has returned, so "ready" means the shortcut is really held.
    std::ofstream(dir / "ready").put('1');
    // The limit ends the child by itself if the parent dies without removing "hold".
    EXPECT_TRUE(wait_for([&] { return !fs::exists(dir / "hold"); }, 120));
}

TEST(HotKeys, PressRunsTheCallbackOnTheMainLoopAlsoWithCapsLock) {
    ASSERT_TRUE(global_shortcuts_available());
    HotKeys keys;
    int presses = 0;
    std::thread::id where;
    keys.bind("<ctrl>+<alt>+s", [&] {
        ++presses;
        where = std::this_thread::get_id();
    });
    ASSERT_EQ(test::run_tool({"xdotool", "key", "ctrl+alt+s"}).status, 0);
    ASSERT_TRUE(wait_for([&] { return presses == 1; }));
    // The callback must run on the waiting thread; that is also why the plain int counters need no
    // lock.
    EXPECT_EQ(where, std::this_thread::get_id());

    // X counts Caps Lock among the modifiers of a key press, so a grab for exactly Ctrl+Alt would
    // not match while it is on.
    ASSERT_EQ(test::run_tool({"xdotool", "key", "Caps_Lock"}).status, 0);
    ASSERT_TRUE(caps_lock_on());
    ASSERT_EQ(test::run_tool({"xdotool", "key", "ctrl+alt+s"}).status, 0);
    // The result is kept and checked only after Caps Lock is switched off again; an ASSERT here
    // could leave it on for the tests that follow.
    bool pressed = wait_for([&] { return presses == 2; });
    test::run_tool({"xdotool", "key", "Caps_Lock"});
    EXPECT_TRUE(pressed);
    EXPECT_FALSE(caps_lock_on());

    // Other modifiers make another shortcut; a second combination works beside the first.
    int others = 0;
    keys.bind("<ctrl>+<shift>+<f5>", [&] { ++others; });
    ASSERT_EQ(test::run_tool({"xdotool", "key", "ctrl+shift+F5", "ctrl+alt+s"}).status, 0);
    // presses goes from 2 to 3 and others from 0 to 1, so each combination ran its own callback
    // once and not the other's.
    ASSERT_TRUE(wait_for([&] { return others == 1 && presses == 3; }));
}

TEST(HotKeys, ClearReleasesTheGrabs) {
    int first = 0, second = 0;
    {
        HotKeys keys;
        keys.bind("<ctrl>+<alt>+t", [&] { ++first; });
        // keys stays alive while again binds the same combination, so it is clear() and not the
        // destructor that must give up the grab.
        keys.clear();
        HotKeys again;
        again.bind("<ctrl>+<alt>+t", [&] { ++second; });
        ASSERT_EQ(test::run_tool({"xdotool", "key", "ctrl+alt+t"}).status, 0);
        ASSERT_TRUE(wait_for([&] { return second == 1; }));
        EXPECT_EQ(first, 0);
    }
    // Both objects are gone: another program can take the combination.
    Holder holder("<ctrl>+<alt>+t");
    EXPECT_TRUE(wait_for([&] { return holder.ready(); }, 60));
}

TEST(HotKeys, BadShortcutOrOneHeldElsewhereRegistersNothing) {
    HotKeys keys;
    try {
        keys.bind("s", [] {});
        ADD_FAILURE() << "bound a shortcut without a modifier";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "ValueError");
        EXPECT_EQ(e.message(), "needs a modifier");
    }

    Holder holder("<ctrl>+<alt>+h");
    // Without this wait the bind below could reach the server before the child's and succeed.
    ASSERT_TRUE(wait_for([&] { return holder.ready(); }, 60));
    try {
        keys.bind("<ctrl>+<alt>+h", [] {});
        ADD_FAILURE() << "bound a shortcut another program holds";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "HotKeyError");
        // The message shows the display form of the shortcut, not the notation passed to bind.
        EXPECT_EQ(e.message(), "Ctrl+Alt+H is already taken by another program");
    }
    // With Caps Lock variants and all: a free combination still binds afterwards.
    int presses = 0;
    // The same object is used after two refused binds, to show that neither left it unusable.
    keys.bind("<ctrl>+<alt>+j", [&] { ++presses; });
    ASSERT_EQ(test::run_tool({"xdotool", "key", "ctrl+alt+j"}).status, 0);
    EXPECT_TRUE(wait_for([&] { return presses == 1; }));
}
