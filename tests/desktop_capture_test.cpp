// Region capture and the clipboard's image on the test X server: the learner's drag and Escape
// played with xdotool, clipboard contents offered by xclip.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <vips/vips8>

#include "platform/screen_capture.hpp"
#include "support/desktop.hpp"
#include "support/scoped_env.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/vips.hpp"

// Last: Xlib defines macros (None, Status) that clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

using namespace vorn;
using namespace vorn::platform;
using vorn::test::wait_for;
namespace fs = std::filesystem;

namespace {

// A private temporary folder for the files the captures write.
class CaptureTest : public ::testing::Test {
protected:
    fs::path tmp = make_private_temp_dir("vorn-capture-test");
    test::ScopedEnv tmpdir{"TMPDIR", tmp.string()};
    void TearDown() override { fs::remove_all(tmp); }

    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path());
        return out;
    }
};

// Whether another client (the selection tool) holds the pointer: our own grab is refused then.
bool pointer_grabbed_elsewhere() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    int r = XGrabPointer(dpy, DefaultRootWindow(dpy), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                         None, CurrentTime);
    if (r == GrabSuccess) XUngrabPointer(dpy, CurrentTime);
    XCloseDisplay(dpy);
    return r == AlreadyGrabbed;
}

bool keyboard_grabbed_elsewhere() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    int r = XGrabKeyboard(dpy, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (r == GrabSuccess) XUngrabKeyboard(dpy, CurrentTime);
    XCloseDisplay(dpy);
    return r == AlreadyGrabbed;
}

// Whether the selection tool draws a rectangle from about (x, y) of about this size: its overlay
// covers the screen and is shaped to the rectangle's outline (the border adds a little).
bool selection_drawn(int x, int y, int width, int height) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    bool found = false;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &kids, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(dpy, kids[i], &a) || a.map_state != IsViewable || !a.override_redirect) continue;
            Bool bounding = False, clip = False;
            int bx, by, cx, cy;
            unsigned int bw, bh, cw, ch;
            if (XShapeQueryExtents(dpy, kids[i], &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) && bounding &&
                std::abs(bx - x) <= 3 && std::abs(by - y) <= 3 &&
                std::abs(static_cast<int>(bw) - width) <= 12 && std::abs(static_cast<int>(bh) - height) <= 12)
                found = true;
        }
        if (kids) XFree(kids);
    }
    XCloseDisplay(dpy);
    return found;
}

// Starts a capture on a worker thread (it blocks as long as the learner takes) and waits until
// the selection tool has taken the pointer and the keyboard.
std::future<std::optional<std::string>> start_capture() {
    auto f = std::async(std::launch::async, [] { return capture_region(); });
    EXPECT_TRUE(wait_for([] { return pointer_grabbed_elsewhere() && keyboard_grabbed_elsewhere(); }));
    return f;
}

// The selection tool sometimes lets an Esc pass right after it has taken the keyboard, so Esc
// is pressed until the capture ends, as a learner would.
bool press_escape_until_done(std::future<std::optional<std::string>>& f) {
    return wait_for([&] {
        if (f.wait_for(std::chrono::milliseconds(150)) == std::future_status::ready) return true;
        test::run_tool({"xdotool", "key", "Escape"});
        return false;
    });
}

std::optional<std::string> finish(std::future<std::optional<std::string>>& f) {
    EXPECT_TRUE(wait_for([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return f.get();
}

vips::VImage image_file(const std::string& path) {
    media::ensure_vips();
    return vips::VImage::new_from_file(path.c_str());
}

// A small picture: a red left half and a blue right half.
vips::VImage two_colours() {
    media::ensure_vips();
    vips::VImage red = vips::VImage::black(20, 12).new_from_image({200, 30, 30});
    vips::VImage blue = vips::VImage::black(20, 12).new_from_image({30, 30, 200});
    return red.join(blue, VIPS_DIRECTION_HORIZONTAL).cast(VIPS_FORMAT_UCHAR);
}

// Offers `data` on the clipboard as `type`, and waits until the clipboard has it.
void offer(const fs::path& file, const std::string& type) {
    pid_t pid = test::start_tool({"xclip", "-selection", "clipboard", "-t", type, "-i", file.string()});
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);  // xclip forks a server that keeps the selection
    ASSERT_TRUE(wait_for([&] {
        return test::run_tool({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}).out.find(type) !=
               std::string::npos;
    }));
}

}  // namespace

TEST_F(CaptureTest, DraggedRegionBecomesAPng) {
    auto f = start_capture();
    // The selection tool may take the pointer a moment before it follows it, and it notices the
    // press on its own schedule: the pointer stays put until its rectangle has begun at the press,
    // or the drag would start wherever the pointer had got to. A press it missed is released (a
    // click selects nothing) and the drag starts again, as a learner would.
    bool drawn = false;
    for (int attempt = 0; attempt < 5 && !drawn; ++attempt) {
        ASSERT_EQ(test::run_tool({"xdotool", "mousemove", "100", "120", "mousedown", "1"}).status, 0);
        if (wait_for([] { return selection_drawn(100, 120, 0, 0); }, 2.0)) {
            ASSERT_EQ(test::run_tool({"xdotool", "mousemove", "200", "200"}).status, 0);
            ASSERT_EQ(test::run_tool({"xdotool", "mousemove", "300", "270"}).status, 0);
            drawn = wait_for([] { return selection_drawn(100, 120, 200, 150); }, 4.0);
        }
        if (!drawn) {
            ASSERT_EQ(test::run_tool({"xdotool", "mouseup", "1"}).status, 0);
        }
    }
    EXPECT_TRUE(drawn);
    ASSERT_EQ(test::run_tool({"xdotool", "mouseup", "1"}).status, 0);
    auto path = finish(f);
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path).parent_path(), tmp);
    std::string name = fs::path(*path).filename().string();
    EXPECT_EQ(name.rfind("vorn-capture-", 0), 0u) << name;
    EXPECT_EQ(fs::path(name).extension(), ".png");
    vips::VImage img = image_file(*path);
    EXPECT_NEAR(img.width(), 200, 2);
    EXPECT_NEAR(img.height(), 150, 2);
}

TEST_F(CaptureTest, EscapeOrAClickWithoutADragGivesNothing) {
    auto esc = start_capture();
    EXPECT_TRUE(press_escape_until_done(esc));
    EXPECT_FALSE(finish(esc));

    // A click is not taken as a selection (nor as the window under the pointer); Esc then ends it.
    auto click = start_capture();
    ASSERT_EQ(test::run_tool({"xdotool", "mousemove", "400", "300", "click", "1"}).status, 0);
    EXPECT_TRUE(press_escape_until_done(click));
    EXPECT_FALSE(finish(click));

    for (const auto& p : files()) EXPECT_EQ(fs::file_size(p), 0u) << p;
}

TEST_F(CaptureTest, MissingToolIsAClearFailure) {
    test::ScopedEnv path("PATH", tmp.string());
    try {
        capture_region();
        ADD_FAILURE() << "captured without maim";
    } catch (const vorn::Error& e) {
        EXPECT_EQ(e.kind(), "CaptureToolMissing");
        EXPECT_NE(e.message().find("install the Debian package maim"), std::string::npos) << e.message();
    }
    EXPECT_FALSE(screen_ok());
    EXPECT_EQ(request_screen(), "Install maim to capture screen regions: sudo apt install maim");
}

TEST_F(CaptureTest, ChecksOnThisDesktop) {
    EXPECT_TRUE(screen_ok());
    EXPECT_EQ(request_screen(), "");
    EXPECT_TRUE(accessibility_ok());  // openbox names the active window
    EXPECT_EQ(request_accessibility(), "");
    test::ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
    EXPECT_FALSE(accessibility_ok());
    EXPECT_NE(request_accessibility(), "");
}

TEST_F(CaptureTest, ClipboardPngIsWrittenUnchanged) {
    fs::path png = tmp / "offered.png";
    two_colours().write_to_file(png.c_str());
    std::string bytes = read_file(png);
    offer(png, "image/png");
    auto path = clipboard_image();
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path).filename().string().rfind("vorn-clip-", 0), 0u);
    EXPECT_EQ(read_file(*path), bytes);
}

TEST_F(CaptureTest, ClipboardImagesOfOtherTypesBecomePng) {
    struct Case {
        const char* type;
        const char* file;
    } cases[] = {{"image/jpeg", "offered.jpg"}, {"image/tiff", "offered.tif"}, {"image/webp", "offered.webp"},
                 {"image/gif", "offered.gif"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        fs::path file = tmp / c.file;
        two_colours().write_to_file(file.c_str());
        offer(file, c.type);
        auto path = clipboard_image();
        ASSERT_TRUE(path);
        EXPECT_EQ(read_file(*path).substr(1, 3), "PNG");
        vips::VImage img = image_file(*path);
        EXPECT_EQ(img.width(), 40);
        EXPECT_EQ(img.height(), 12);
        std::vector<double> left = img.getpoint(5, 5), right = img.getpoint(35, 5);
        EXPECT_NEAR(left[0], 200, 20);
        EXPECT_NEAR(right[2], 200, 20);
        fs::remove(*path);
    }
}

TEST_F(CaptureTest, ClipboardWithoutAnImageGivesNothing) {
    fs::path text = tmp / "text.txt";
    std::ofstream(text) << "just some words";
    offer(text, "UTF8_STRING");
    EXPECT_FALSE(clipboard_image());

    fs::path garbage = tmp / "garbage.bin";
    std::ofstream(garbage) << "this is not a picture at all";
    offer(garbage, "image/jpeg");
    EXPECT_FALSE(clipboard_image());

    offer(garbage, "image/png");  // claims PNG, is not
    EXPECT_FALSE(clipboard_image());

    for (const auto& p : files()) EXPECT_EQ(p.filename().string().rfind("vorn-clip-", 0), std::string::npos) << p;
}
