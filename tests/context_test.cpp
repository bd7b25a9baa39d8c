// Capture context: the title rules, the PDF viewer's document from its process, and a real window
// on the X server that the test command starts (Xvfb with openbox).
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"
#include "support/test_pdf.hpp"
#include "vorn/base/desktop_context.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/capture/context.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

// This test program doubles as a stand-in PDF viewer: started as
//   context_test --fake-viewer TITLE ARGS...
// it shows a window titled TITLE with the class of a known viewer (when a display is there) and
// waits; its arguments, like a real viewer's, name the document.
[[noreturn]] void fake_viewer(const std::vector<std::string>& args) {
    const std::string& title = args.at(2);
    Display* d = title.empty() ? nullptr : XOpenDisplay(nullptr);
    if (d) {
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 300, 200, 0, 0, 0xffffff);
        XClassHint hint;
        hint.res_name = const_cast<char*>("evince");
        hint.res_class = const_cast<char*>("Evince");
        XSetClassHint(d, w, &hint);
        Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        long pid = getpid();
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        XMapRaised(d, w);
        XFlush(d);
    }
    for (;;) pause();
}

const bool started_as_viewer = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::vector<std::string> args;
    std::string raw = s.str();
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    if (args.size() >= 3 && args[1] == "--fake-viewer") fake_viewer(args);
    return false;
}();

// A child process running the stand-in viewer in `cwd`; killed when the object goes.
struct Viewer {
    pid_t pid = -1;
    Viewer(const std::string& title, const std::vector<std::string>& extra, const fs::path& cwd) {
        std::vector<std::string> args{"context_test", "--fake-viewer", title};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = fork();
        if (pid == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(127);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv("/proc/self/exe", argv.data());
            _exit(127);
        }
    }
    ~Viewer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

const auto* env = ::testing::AddGlobalTestEnvironment(new test::TempHomeEnvironment("context-test", "home"));
const fs::path& g_dir = test::TempHomeEnvironment::current();

// A 30-page book: pages i..x, then 1..20.
fs::path make_book(const fs::path& path) {
    std::vector<testpdf::Page> pages(30);
    for (size_t i = 0; i < pages.size(); ++i)
        pages[i].texts.push_back(testpdf::Text{72, 100, "Times-Roman", 11, "Page " + std::to_string(i + 1)});
    testpdf::write_pdf(path, pages, {}, {{0, "r", "", 1}, {10, "D", "", 1}});
    return path;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f();
}

}  // namespace

TEST(TitlePage, PhrasesGivePageAndDocument) {
    struct Case {
        const char* title;
        const char* document;
        std::optional<std::int64_t> page;
    };
    const Case cases[] = {
        {"book.pdf \u2013 Page 21 of 896", "book.pdf", 21},
        {"Seite 3 von 10 \u2013 Skript", "Skript", 3},
        {"PAGE 5 / 9", "", 5},
        {"Homepage 3 of 4", "Home", 3},
        {"a \u2014 page 2 of 9 \u2014 page 7 of 9 \u2014 b", "a \u2014  \u2014  \u2014 b", 2},
        {"x.pdf \u2013 Page 0 of 3", "x.pdf", 0},
        {"Notes \u2014 Page\u00a012\u2003of\u00a040 -", "Notes", 12},
        {"Page \u0663 of \u0669", "", 3},
        {"Pages 3 of 4", "Pages 3 of 4", std::nullopt},
        {"Page 3 of", "Page 3 of", std::nullopt},
        {"Plain window", "Plain window", std::nullopt},
    };
    for (const Case& c : cases) {
        auto [document, page] = context::split_title(c.title);
        EXPECT_EQ(document, c.document) << c.title;
        EXPECT_EQ(page, c.page) << c.title;
    }
}

TEST(CaptureContext, WindowsOfOtherApplicationsKeepTheirTitle) {
    SourceRef ref = context::capture_context_for(ActiveWindow{"Okular-like", "okularish", "Seite 3 von 10 \u2013 Skript", 0});
    EXPECT_EQ(ref.app, "Okular-like");
    EXPECT_EQ(ref.document, "Skript");
    EXPECT_EQ(ref.page_index, 3);
    EXPECT_FALSE(ref.page_label);
    EXPECT_EQ(ref.url, "");
    EXPECT_EQ(ref.breadcrumb, "");
    EXPECT_EQ(ref.image, "");
    // No application name: the title is not read either.
    SourceRef none = context::capture_context_for(ActiveWindow{"", "", "Page 4 of 9", 0});
    EXPECT_EQ(none.document, "");
    EXPECT_FALSE(none.page_index);
    // Browsers: the URL cannot be read here and stays empty.
    EXPECT_EQ(context::capture_context_for(ActiveWindow{"Google-chrome", "google-chrome", "News", 0}).url, "");
}

TEST(PdfViewerDocument, FromTheViewerProcessArguments) {
    fs::path docs = g_dir / "docs";
    fs::create_directories(docs / "sub");
    make_book(docs / "book.pdf");
    make_book(docs / "sub" / "Other Book.PDF");
    std::ofstream(docs / "notes.txt") << "x";
    Viewer viewer("", {"--page=3", "notes.txt", "missing.pdf", "file:///" + (docs / "sub").string().substr(1) + "/Other%20Book.PDF",
                       "book.pdf"}, docs);
    ASSERT_TRUE(eventually([&] { return process_arguments(viewer.pid).size() == 8; }));

    ActiveWindow w{"Evince", "evince", "book.pdf \u2013 Page 21 of 896", viewer.pid};
    EXPECT_EQ(pdf_viewer_document(w), (docs / "book.pdf").string());
    w.title = "Untitled";
    EXPECT_EQ(pdf_viewer_document(w), (docs / "sub" / "Other Book.PDF").string());
    // Recognised by the instance name, and not at all for other applications.
    w.app = "Something";
    EXPECT_TRUE(pdf_viewer_document(w));
    w.instance = "something";
    EXPECT_FALSE(pdf_viewer_document(w));

    SourceRef ref = context::capture_context_for(ActiveWindow{"Evince", "evince", "book.pdf \u2013 Page 21 of 896", viewer.pid});
    EXPECT_EQ(ref.document, "book.pdf");
    EXPECT_EQ(ref.page_index, 21);
    EXPECT_EQ(ref.page_label, "11");
    // Page 0: no label lookup and no file name; past the end: no label but the file name.
    SourceRef zero = context::capture_context_for(ActiveWindow{"Evince", "evince", "book.pdf \u2013 Page 0 of 3", viewer.pid});
    EXPECT_EQ(zero.document, "book.pdf");
    EXPECT_EQ(zero.page_index, 0);
    EXPECT_FALSE(zero.page_label);
    SourceRef past = context::capture_context_for(ActiveWindow{"Evince", "evince", "book.pdf \u2013 Page 99 of 99", viewer.pid});
    EXPECT_EQ(past.document, "book.pdf");
    EXPECT_FALSE(past.page_label);
    SourceRef plain = context::capture_context_for(ActiveWindow{"Evince", "evince", "book.pdf", viewer.pid});
    EXPECT_EQ(plain.document, "book.pdf");
    EXPECT_FALSE(plain.page_index);
}

TEST(DesktopContext, NoDisplayOrADeadOneGivesNothing) {
    const char* saved = std::getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    ActiveWindow w = active_window();
    EXPECT_EQ(w.app, "");
    EXPECT_EQ(w.title, "");
    EXPECT_EQ(w.pid, 0);
    EXPECT_EQ(context::frontmost(), (std::pair<std::string, std::string>{"", ""}));
    setenv("DISPLAY", ":4711", 1);
    EXPECT_EQ(active_window().title, "");
    SourceRef ref = context::capture_context();
    EXPECT_EQ(ref.app, "");
    EXPECT_FALSE(ref.page_index);
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
    else unsetenv("DISPLAY");
}

TEST(DesktopContext, RealViewerWindowIsReadBack) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of scripts/with-services.sh";
    fs::path folder = g_dir / "x11";
    fs::create_directories(folder);
    fs::path book = make_book(folder / "book.pdf");
    const std::string title = "book.pdf \u2013 Page 21 of 896";
    Viewer viewer(title, {book.string()}, folder);
    ASSERT_TRUE(eventually([&] { return active_window().pid == viewer.pid; })) << "the viewer window never became active";

    ActiveWindow w = active_window();
    EXPECT_EQ(w.app, "Evince");
    EXPECT_EQ(w.title, title);
    EXPECT_EQ(context::frontmost(), (std::pair<std::string, std::string>{"Evince", title}));
    EXPECT_EQ(context::preview_document_path("Preview"), book.string());
    EXPECT_EQ(context::preview_document_path("Evince"), book.string());
    EXPECT_FALSE(context::preview_document_path("Safari"));

    SourceRef ref = context::capture_context();
    EXPECT_EQ(ref.app, "Evince");
    EXPECT_EQ(ref.document, "book.pdf");
    EXPECT_EQ(ref.page_index, 21);
    EXPECT_EQ(ref.page_label, "11");
    EXPECT_EQ(ref.url, "");
}

// A window of the program itself (its settings, today's cards) says nothing of what the learner
// reads: the source is read from the topmost window of another program beneath it, and is empty
// when no other program has a window on screen.
TEST(DesktopContext, OwnWindowIsPassedOverForTheOneBeneath) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the X server of scripts/with-services.sh";
    fs::path folder = g_dir / "own";
    fs::create_directories(folder);
    fs::path book = make_book(folder / "book.pdf");
    const std::string title = "book.pdf \u2013 Page 12 of 896";
    auto viewer = std::make_unique<Viewer>(title, std::vector<std::string>{book.string()}, folder);
    const pid_t viewer_pid = viewer->pid;
    ASSERT_TRUE(eventually([&] { return active_window().pid == viewer_pid; })) << "the viewer window never became active";

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window own = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 200, 120, 0, 0, 0xffffff);
    XStoreName(d, own, "Settings");
    long self = getpid();
    XChangeProperty(d, own, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&self), 1);
    XMapRaised(d, own);
    XFlush(d);
    auto active_is_own = [&] {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        bool is_own = false;
        if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                               XA_WINDOW, &type, &format, &items, &after, &data) == Success && data) {
            is_own = items == 1 && *reinterpret_cast<long*>(data) == static_cast<long>(own);
            XFree(data);
        }
        return is_own;
    };
    ASSERT_TRUE(eventually(active_is_own)) << "our own window never became active";

    ActiveWindow w = active_window();
    EXPECT_EQ(w.pid, viewer_pid);
    EXPECT_EQ(w.app, "Evince");
    EXPECT_EQ(w.title, title);
    SourceRef ref = context::capture_context();
    EXPECT_EQ(ref.document, "book.pdf");
    EXPECT_EQ(ref.page_index, 12);

    viewer.reset();
    EXPECT_TRUE(eventually([&] { return active_window().pid == 0; })) << "still read: " << active_window().title;
    EXPECT_TRUE(active_is_own());
    EXPECT_EQ(active_window().title, "");
    XDestroyWindow(d, own);
    XCloseDisplay(d);
}
