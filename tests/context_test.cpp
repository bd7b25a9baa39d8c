// Capture context: the title rules, program names from desktop entries, the PDF and page a viewer
// shows (from its process, its answer on the session bus and the file's metadata), and real
// windows on the X server that the test command starts (Xvfb with openbox): stand-in programs
// started under a viewer's or a browser's name, and the real Zathura and Evince.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/browser_profiles.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/test_pdf.hpp"
#include "vorn/base/app_names.hpp"
#include "vorn/base/desktop_context.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/processes.hpp"
#include "vorn/base/viewer_state.hpp"
#include "vorn/capture/context.hpp"
#include "vorn/capture/page_url.hpp"
#include "vorn/capture/viewers.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using std::chrono::seconds;

extern char** environ;

namespace {

std::vector<std::string> own_arguments() {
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
    return args;
}

// ------------------------------------------------------------------------ the stand-in programs

// Okular's parts on the session bus: /okular, /okular2 … each with its document and page.
struct OkularPart {
    std::string document;
    guint32 page = 0;
};

void serve_okular(const std::vector<OkularPart>& parts) {
    static const char* xml =
        "<node><interface name='org.kde.okular'>"
        "<method name='currentDocument'><arg type='s' direction='out'/></method>"
        "<method name='currentPage'><arg type='u' direction='out'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) _exit(4);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
            auto* part = static_cast<OkularPart*>(data);
            if (std::strcmp(method, "currentDocument") == 0)
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", part->document.c_str()));
            else
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", part->page));
        },
        nullptr, nullptr, {nullptr}};
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string path = i == 0 ? "/okular" : "/okular" + std::to_string(i + 1);
        if (!g_dbus_connection_register_object(bus, path.c_str(), info->interfaces[0], &vtable, new OkularPart(parts[i]),
                                               nullptr, nullptr))
            _exit(5);
    }
    const std::string name = "org.kde.okular-" + std::to_string(getpid());
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "RequestName", g_variant_new("(su)", name.c_str(), 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) _exit(6);
    g_variant_unref(reply);
}

// This test program doubles as the programs whose windows the context reads. Started as
//   NAME --fake-window CLASS INSTANCE TITLE [--open FILE]... [--hold DB [URL PAGE-TITLE]]
//        [--okular DOCUMENT PAGE]... [-- ARGS...]
// (NAME being a link to it under a viewer's or browser's name), it opens the files and keeps them
// open as a viewer does, holds a history database open and locked as a running browser does
// (adding a page that then exists only in the write-ahead log), answers for Okular on the session
// bus, then shows a window with that class and title (when TITLE is not empty) and waits.
[[noreturn]] void fake_window(const std::vector<std::string>& args) {
    const std::string cls = args.at(2), instance = args.at(3), title = args.at(4);
    std::vector<int> held;
    std::vector<OkularPart> parts;
    for (size_t i = 5; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (args[i] == "--open") {
            held.push_back(::open(args.at(++i).c_str(), O_RDONLY));
        } else if (args[i] == "--hold") {
            sqlite3* db = nullptr;
            if (sqlite3_open(args.at(++i).c_str(), &db) != SQLITE_OK) _exit(2);
            auto exec = [&](const std::string& sql) {
                if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
            };
            exec("PRAGMA locking_mode=EXCLUSIVE");
            exec("PRAGMA wal_autocheckpoint=0");
            if (i + 2 < args.size() && args[i + 1].rfind("--", 0) != 0) {
                exec("INSERT INTO moz_places (url, title, last_visit_date, visit_count, guid) VALUES ('" + args[i + 1] +
                     "', '" + args[i + 2] + "', " + std::to_string(test::unix_us_ago(seconds(0))) + ", 1, 'held')");
                i += 2;
            } else {
                exec("SELECT count(*) FROM sqlite_master");  // takes the lock
            }
        } else if (args[i] == "--okular") {
            parts.push_back({args.at(i + 1), static_cast<guint32>(std::stoul(args.at(i + 2)))});
            i += 2;
        }
    }
    if (!parts.empty()) serve_okular(parts);
    Display* d = title.empty() ? nullptr : XOpenDisplay(nullptr);
    if (d) {
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 300, 200, 0, 0, 0xffffff);
        XClassHint hint;
        hint.res_name = const_cast<char*>(instance.c_str());
        hint.res_class = const_cast<char*>(cls.c_str());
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
    if (!parts.empty()) g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    for (;;) pause();
}

const bool started_as_program = [] {
    std::vector<std::string> args = own_arguments();
    if (args.size() >= 5 && args[1] == "--fake-window") fake_window(args);
    return false;
}();

// --------------------------------------------------------------------------- the test's folders

// A private folder for the whole program, with the learner's data folder (XDG_DATA_HOME) in it
// from the start, before GIO first reads it: desktop entries written there name the stand-ins.
class ContextEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir() = make_private_temp_dir("context-test");
        original_data_home() = env_or_empty("XDG_DATA_HOME");
        app_home_ = std::make_unique<test::ScopedEnv>("ANKIVORN_HOME", (dir() / "app").string());
        data_home_ = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", (dir() / "data").string());
        fs::create_directories(dir() / "data" / "applications");
        auto entry = [&](const std::string& file, const std::string& body) {
            std::ofstream(dir() / "data" / "applications" / file) << "[Desktop Entry]\nType=Application\n" << body;
        };
        entry("tavrin-test-viewer.desktop", "Name=Test Document Viewer\nExec=true %U\nStartupWMClass=Evince\n");
        entry("firefox-esr.desktop", "Name=Firefox ESR\nExec=true %u\nStartupWMClass=firefox-esr\n");
        entry("chromium.desktop", "Name=Chromium\nExec=true %U\nStartupWMClass=chromium\n");
        entry("org.example.Notebook.desktop", "Name=Notebook\nExec=true\n");
        // An entry is read only when its program exists.
        entry("tavrin-test-program.desktop",
              "Name=Context Program\nExec=" + fs::read_symlink("/proc/self/exe").string() + " --x\n");
        entry("tavrin-test-hidden.desktop", "Name=Hidden Helper\nExec=true\nStartupWMClass=Notebook\nNoDisplay=true\n");
    }
    void TearDown() override {
        data_home_.reset();
        app_home_.reset();
        std::error_code ec;
        fs::remove_all(dir(), ec);
    }
    static fs::path& dir() {
        static fs::path d;
        return d;
    }
    static std::string& original_data_home() {
        static std::string d;
        return d;
    }

private:
    std::unique_ptr<test::ScopedEnv> app_home_, data_home_;
};

const auto* env = ::testing::AddGlobalTestEnvironment(new ContextEnvironment);

// The environment of this process with `changes` made, as execve takes it. Made before fork():
// the child of a process with threads may only call what is safe after fork.
struct Environment {
    std::vector<std::string> entries;
    std::vector<char*> pointers;
    explicit Environment(const std::map<std::string, std::string>& changes) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            size_t eq = kv.find('=');
            if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : changes) vars[k] = v;
        for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
        for (auto& e : entries) pointers.push_back(e.data());
        pointers.push_back(nullptr);
    }
};

struct Arguments {
    std::vector<std::string> items;
    std::vector<char*> pointers;
    explicit Arguments(std::vector<std::string> all) : items(std::move(all)) {
        for (auto& a : items) pointers.push_back(a.data());
        pointers.push_back(nullptr);
    }
};

// The full path of a program on PATH; empty when there is none.
std::string program_path(const std::string& program) {
    std::string path = env_or_empty("PATH");
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return (fs::path(dir) / program).string();
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

bool installed(const char* program) { return !program_path(program).empty(); }

// A child process running this program under `name` in `cwd`; killed when the object goes.
struct Program {
    pid_t pid = -1;
    Program(const std::string& name, const std::vector<std::string>& args, const fs::path& cwd) {
        fs::path link = ContextEnvironment::dir() / "bin" / name;
        std::error_code ec;
        fs::create_directories(link.parent_path(), ec);
        if (!fs::exists(link, ec)) fs::create_symlink(fs::read_symlink("/proc/self/exe"), link, ec);
        std::vector<std::string> all{name};
        all.insert(all.end(), args.begin(), args.end());
        Arguments argv(all);
        pid = fork();
        if (pid == 0) {
            if (chdir(cwd.c_str()) != 0) _exit(127);
            execv(link.c_str(), argv.pointers.data());
            _exit(127);
        }
    }
    ~Program() { stop(); }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

// A real program (a viewer) started with its arguments and environment; ended when the object goes.
struct RealProgram {
    pid_t pid = -1;
    RealProgram(std::vector<std::string> args, const std::map<std::string, std::string>& env, const fs::path& log) {
        const std::string exe = program_path(args.at(0));
        Arguments argv(std::move(args));
        Environment envp(env);
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execve(exe.c_str(), argv.pointers.data(), envp.pointers.data());
            _exit(127);
        }
    }
    ~RealProgram() {
        if (pid > 0) {
            kill(-pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A 30-page book: pages i..x, then 1..20.
fs::path make_book(const fs::path& path) {
    std::vector<testpdf::Page> pages(30);
    for (size_t i = 0; i < pages.size(); ++i)
        pages[i].texts.push_back(testpdf::Text{72, 100, "Times-Roman", 11, "Page " + std::to_string(i + 1)});
    testpdf::write_pdf(path, pages, {}, {{0, "r", "", 1}, {10, "D", "", 1}});
    return path;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return f();
}

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// The context, once the active window is the one of `pid` (or of a process named `name`).
bool window_of(long pid) { return active_window().pid == pid; }
bool window_named(const std::string& instance) { return active_window().instance == instance; }

// What `vorn context` prints with the current active window, run in `dir` with this process's
// environment (and so its data folder).
Json vorn_context(const fs::path& dir) {
    test::ProgramResult r = test::run_program(test::vorn_program(), {"context"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return Json::parse(r.out, nullptr, false);
}

// `vorn context` names book.pdf, its page 13 and the printed label "3" for the active viewer.
void expect_vorn_context_names_page_13(const fs::path& dir) {
    Json printed = vorn_context(dir);
    EXPECT_EQ(printed["document"], "book.pdf") << printed.dump();
    EXPECT_EQ(printed["page_index"], 13) << printed.dump();
    EXPECT_EQ(printed["page_label"], "3") << printed.dump();
}

// The options a test's context is read with: generous time for a loaded machine (the time a
// capture allows is the benchmark's matter).
context::ContextOptions patient_options(const fs::path& home = {}) {
    context::ContextOptions o;
    o.viewer_timeout = std::chrono::milliseconds(5000);
    o.home = home;
    return o;
}

}  // namespace

// ------------------------------------------------------------------------------------ titles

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

TEST(TitlePage, ViewersOwnForms) {
    struct Case {
        const char* viewer;
        const char* title;
        const char* document;
        std::optional<std::int64_t> page;
    };
    const Case cases[] = {
        {"mupdf", "book.pdf - 13/30 (96 dpi)", "book.pdf", 13},
        {"mupdf", "Anatomy - Thorax.pdf - 2/9 (72.5 dpi)", "Anatomy - Thorax.pdf", 2},
        {"mupdf", "book.pdf - 13/30", "book.pdf", 13},
        {"zathura", "/home/ann/book.pdf [13/30]", "/home/ann/book.pdf", 13},
        {"zathura", "book.pdf", nullptr, std::nullopt},
        {"evince", "book.pdf - 13/30 (96 dpi)", nullptr, std::nullopt},  // other viewers' titles are their own
        {"mupdf", "Budget 2024/25", nullptr, std::nullopt},
        {"mupdf", "a - b.pdf - 4/5 (wide dpi)", nullptr, std::nullopt},
        {"zathura", "notes [draft].pdf [3/9]", "notes [draft].pdf", 3},
        {"zathura", "book.pdf[3/9]", "book.pdf", 3},
        {"zathura", "book.pdf [3/]", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        auto found = viewers::title_page(c.title, c.viewer);
        if (!c.document) {
            EXPECT_FALSE(found) << c.title;
            continue;
        }
        ASSERT_TRUE(found) << c.title;
        EXPECT_EQ(found->first, c.document) << c.title;
        EXPECT_EQ(found->second, c.page) << c.title;
    }
}

TEST(ProgramNames, FromDesktopEntries) {
    struct Case {
        ActiveWindow window;
        const char* name;
    };
    const Case cases[] = {
        {{"Evince", "evince", "", 0}, "Test Document Viewer"},     // StartupWMClass, any letter case
        {{"firefox-esr", "Navigator", "", 0}, "Firefox ESR"},     // StartupWMClass
        {{"Notebook", "notebook", "", 0}, "Notebook"},            // the entry's name; the hidden helper loses
        {{"Unknown", "unknown", "", getpid()}, "Context Program"},  // the program the process runs
        {{"Unknown", "unknown", "", 0}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(application_name(c.window), c.name) << c.window.app;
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
    // The program's own name after a dash is no part of the document.
    SourceRef named = context::capture_context_for(ActiveWindow{"Notebook", "notebook", "Week 3 \u2013 Notebook", 0});
    EXPECT_EQ(named.app, "Notebook");
    EXPECT_EQ(named.document, "Week 3");
    EXPECT_EQ(context::capture_context_for(ActiveWindow{"Notebook", "notebook", "Notebook", 0}).document, "Notebook");
}

// ------------------------------------------------------------------------ the viewer's process

TEST(ViewerDocument, TheFileComesFromTheViewerProcess) {
    fs::path docs = ContextEnvironment::dir() / "docs";
    fs::create_directories(docs / "sub");
    make_book(docs / "book.pdf");
    make_book(docs / "data.pdf");
    make_book(docs / "a.pdf");
    make_book(docs / "sub" / "Other Book.PDF");
    std::ofstream(docs / "notes.txt") << "x";
    const std::string other_uri = "file:///" + (docs / "sub").string().substr(1) + "/Other%20Book.PDF";
    // Held open: the files shown, whatever the command line says.
    Program held("evince", {"--fake-window", "Evince", "evince", "", "--open", (docs / "a.pdf").string(), "--open",
                            (docs / "data.pdf").string(), "--open", (docs / "notes.txt").string(), "--", "book.pdf"},
                 docs);
    // Read whole at start: the files its command line names.
    Program started("evince", {"--fake-window", "Evince", "evince", "", "--", "--page=3", "notes.txt", "missing.pdf",
                               other_uri, "book.pdf"},
                    docs);
    ASSERT_TRUE(eventually([&] { return process_open_files(held.pid).size() >= 3 && process_arguments(started.pid).size() == 11; }));

    struct Case {
        pid_t pid;
        const char* title;
        std::optional<std::string> confirmed;
        std::vector<std::string> candidates;
    };
    const std::string a = (docs / "a.pdf").string(), data = (docs / "data.pdf").string();
    const std::string book = (docs / "book.pdf").string(), other = (docs / "sub" / "Other Book.PDF").string();
    const Case cases[] = {
        {held.pid, "data.pdf", data, {}},          // "a.pdf" is inside "data.pdf": the longer name wins
        {held.pid, "a.pdf \u2014 Page 3", a, {}},
        {held.pid, "data \u2014 notes", data, {}},  // the name without its extension
        {held.pid, "Untitled", std::nullopt, {a, data}},
        {started.pid, "book.pdf", book, {}},
        {started.pid, "Other Book.PDF", other, {}},
        {started.pid, "Untitled", std::nullopt, {other, book}},
    };
    for (const Case& c : cases) {
        viewers::ViewerDocument d = viewers::viewer_document(ActiveWindow{"Evince", "evince", c.title, c.pid}, seconds(5));
        EXPECT_EQ(d.path, c.confirmed) << c.title;
        EXPECT_EQ(d.candidates, c.candidates) << c.title;
    }
    // Windows of other programs show no PDF.
    EXPECT_FALSE(viewers::viewer_document(ActiveWindow{"Something", "something", "a.pdf", getpid()}, seconds(5)).path);

    // Only a confirmed file names the card's document and gives its label.
    SourceRef ref = context::capture_context_for(ActiveWindow{"Evince", "evince", "book.pdf \u2013 Page 21 of 896", started.pid});
    EXPECT_EQ(ref.app, "Test Document Viewer");
    EXPECT_EQ(ref.document, "book.pdf");
    EXPECT_EQ(ref.page_index, 21);
    EXPECT_EQ(ref.page_label, "11");
    SourceRef unsure = context::capture_context_for(ActiveWindow{"Evince", "evince", "Untitled \u2013 Page 21 of 896", held.pid});
    EXPECT_EQ(unsure.document, "Untitled");
    EXPECT_EQ(unsure.page_index, 21);
    EXPECT_FALSE(unsure.page_label);
    auto full = context::capture_context_of(ActiveWindow{"Evince", "evince", "Untitled \u2013 Page 21 of 896", held.pid},
                                            patient_options(), std::chrono::steady_clock::now());
    EXPECT_FALSE(full.pdf);
    EXPECT_EQ(full.pdf_candidates, (std::vector<std::string>{a, data}));
    // Page 0: no label lookup and no file name; past the end: no label but the file name.
    SourceRef zero = context::capture_context_for(ActiveWindow{"Evince", "evince", "book.pdf \u2013 Page 0 of 3", started.pid});
    EXPECT_EQ(zero.document, "book.pdf");
    EXPECT_EQ(zero.page_index, 0);
    EXPECT_FALSE(zero.page_label);
    SourceRef past = context::capture_context_for(ActiveWindow{"Evince", "evince", "book.pdf \u2013 Page 99 of 99", started.pid});
    EXPECT_EQ(past.document, "book.pdf");
    EXPECT_FALSE(past.page_label);
}

// Okular answers on the session bus for each of its tabs: the one the title names is shown.
TEST(ViewerDocument, OkularTellsItsDocumentAndPage) {
    fs::path docs = ContextEnvironment::dir() / "okular";
    fs::create_directories(docs);
    const std::string first = make_book(docs / "first.pdf").string(), second = make_book(docs / "second.pdf").string();
    Program okular("okular", {"--fake-window", "okular", "okular", "", "--okular", first, "4", "--okular",
                              "file://" + second, "13", "--", first},
                   docs);
    auto answered = [&] { return ask_okular(okular.pid, "", seconds(5)).has_value(); };
    ASSERT_TRUE(eventually(answered)) << "the stand-in never answered on the bus";

    auto report = ask_okular(okular.pid, "second.pdf \u2014 Okular", seconds(5));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->document, second);
    EXPECT_EQ(report->page, 13);
    EXPECT_EQ(ask_okular(okular.pid, "Something else", seconds(5))->document, first);

    SourceRef ref = context::capture_context_for(ActiveWindow{"okular", "okular", "second.pdf \u2014 Okular", okular.pid},
                                                 patient_options());
    EXPECT_EQ(ref.document, "second.pdf");
    EXPECT_EQ(ref.page_index, 13);
    EXPECT_EQ(ref.page_label, "3");
    // No such service: nothing, at once.
    EXPECT_FALSE(ask_okular(getpid(), "", seconds(5)));
    EXPECT_FALSE(ask_zathura(getpid(), seconds(5)));
}

// ----------------------------------------------------------------------------- the X server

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
    if (!have_display()) GTEST_SKIP() << "needs the X server of scripts/with-services.sh";
    fs::path folder = ContextEnvironment::dir() / "x11";
    fs::create_directories(folder);
    fs::path book = make_book(folder / "book.pdf");
    const std::string title = "book.pdf \u2013 Page 21 of 896";
    Program viewer("evince", {"--fake-window", "Evince", "evince", title, "--", book.string()}, folder);
    ASSERT_TRUE(eventually([&] { return window_of(viewer.pid); })) << "the viewer window never became active";

    ActiveWindow w = active_window();
    EXPECT_EQ(w.app, "Evince");
    EXPECT_EQ(w.title, title);
    EXPECT_EQ(context::frontmost(), (std::pair<std::string, std::string>{"Test Document Viewer", title}));
    EXPECT_EQ(context::preview_document_path("Preview"), book.string());
    EXPECT_EQ(context::preview_document_path("Evince"), book.string());
    EXPECT_EQ(context::preview_document_path("Test Document Viewer"), book.string());
    EXPECT_FALSE(context::preview_document_path("Safari"));

    SourceRef ref = context::capture_context();
    EXPECT_EQ(ref.app, "Test Document Viewer");
    EXPECT_EQ(ref.document, "book.pdf");
    EXPECT_EQ(ref.page_index, 21);
    EXPECT_EQ(ref.page_label, "11");
    EXPECT_EQ(ref.url, "");
}

// A window of the program itself (its settings, today's cards) says nothing of what the learner
// reads: the source is read from the topmost window of another program beneath it, and is empty
// when no other program has a window on screen.
TEST(DesktopContext, OwnWindowIsPassedOverForTheOneBeneath) {
    if (!have_display()) GTEST_SKIP() << "needs the X server of scripts/with-services.sh";
    fs::path folder = ContextEnvironment::dir() / "own";
    fs::create_directories(folder);
    fs::path book = make_book(folder / "book.pdf");
    const std::string title = "book.pdf \u2013 Page 12 of 896";
    auto viewer = std::make_unique<Program>("evince", std::vector<std::string>{"--fake-window", "Evince", "evince", title,
                                                                               "--", book.string()},
                                            folder);
    const pid_t viewer_pid = viewer->pid;
    ASSERT_TRUE(eventually([&] { return window_of(viewer_pid); })) << "the viewer window never became active";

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

// `vorn context` with a browser's window active names the page's address, read from the
// browser's profile while the browser (a stand-in under the browser's name) holds its history
// open and locked, the newest visit only in its write-ahead log.
TEST(BrowserWindows, VornContextNamesThePageAddress) {
    if (!have_display()) GTEST_SKIP() << "needs the X server of scripts/with-services.sh";
    const fs::path home = ContextEnvironment::dir() / "browser-home";
    const fs::path places =
        test::make_firefox_profile(home / ".mozilla" / "firefox", "t3st.default-esr",
                                   {{"https://old.example.org/3", "Lecture 3", test::unix_us_ago(seconds(86400))}}) /
        "places.sqlite";
    const fs::path history =
        test::make_chromium_profile(home / ".config" / "chromium", "Default", "Ann",
                                    {{"https://ann:pw@histology.example.org/slides?x=1", "Histology slides",
                                      test::unix_us_ago(seconds(60))}}) /
        "History";
    const std::map<std::string, std::string> vorn_env{{"HOME", home.string()},
                                                      {"XDG_CONFIG_HOME", (home / ".config").string()},
                                                      {"XDG_DATA_HOME", (ContextEnvironment::dir() / "data").string()}};
    struct Case {
        const char* program;
        std::vector<std::string> args;
        const char* app;
        const char* document;
        const char* url;
    };
    const Case cases[] = {
        {"firefox-esr",
         {"--fake-window", "firefox-esr", "Navigator", "(2) Lecture 3 \u2014 Mozilla Firefox", "--hold", places.string(),
          "https://lectures.example.org/3", "Lecture 3"},
         "Firefox ESR", "Lecture 3", "https://lectures.example.org/3"},
        {"chromium",
         {"--fake-window", "Chromium", "chromium", "Histology slides - Chromium", "--hold", history.string()},
         "Chromium", "Histology slides", "https://histology.example.org/slides?x=1"},
    };
    for (const Case& c : cases) {
        Program browser(c.program, c.args, home);
        ASSERT_TRUE(eventually([&] { return window_of(browser.pid); })) << c.program << ": the window never became active";
        test::ProgramResult r = test::run_program(test::vorn_program(), {"context"}, home, vorn_env);
        ASSERT_EQ(r.status, 0) << r.err;
        Json j = Json::parse(r.out);
        EXPECT_EQ(j["app"], c.app) << r.out;
        EXPECT_EQ(j["document"], c.document) << r.out;
        EXPECT_EQ(j["url"], c.url) << r.out;
        // The profile holds nothing of ours afterwards.
        for (const auto& entry : fs::recursive_directory_iterator(home))
            EXPECT_EQ(entry.path().filename().string().find("copy-"), std::string::npos) << entry.path();
    }
}

// ------------------------------------------------------------------------------ real viewers

// Zathura, opened on page 13 of a book by its command line, answers on the session bus with its
// file and page; a document it opens afterwards (as through its ":open") is the one named.
TEST(RealViewers, Zathura) {
    if (!have_display()) GTEST_SKIP() << "needs the X server of scripts/with-services.sh";
    if (!installed("zathura")) GTEST_SKIP() << "zathura is not installed (scripts/setup.sh installs it)";
    fs::path folder = ContextEnvironment::dir() / "zathura";
    fs::create_directories(folder);
    const fs::path book = make_book(folder / "book.pdf"), other = make_book(folder / "other.pdf");
    RealProgram zathura({"zathura", "--page=13", book.string()}, {{"XDG_CONFIG_HOME", (folder / "config").string()}},
                        folder / "zathura.log");
    ASSERT_TRUE(eventually([&] { return window_named("org.pwmt.zathura") && ask_zathura(zathura.pid, seconds(5)); }))
        << read_file(folder / "zathura.log");

    SourceRef ref = context::capture_context(patient_options());
    EXPECT_EQ(ref.app, "Zathura");
    EXPECT_EQ(ref.document, "book.pdf");
    EXPECT_EQ(ref.page_index, 13);
    EXPECT_EQ(ref.page_label, "3");
    expect_vorn_context_names_page_13(folder);

    // Another document, opened in the running viewer at its page 21: not on the command line.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const std::string service = "org.pwmt.zathura.PID-" + std::to_string(zathura.pid);
    GVariant* opened = g_dbus_connection_call_sync(bus, service.c_str(), "/org/pwmt/zathura", "org.pwmt.zathura",
                                                   "OpenDocument", g_variant_new("(ssi)", other.c_str(), "", 20),
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(opened, nullptr);
    g_variant_unref(opened);
    g_object_unref(bus);
    ASSERT_TRUE(eventually([&] {
        auto r = ask_zathura(zathura.pid, seconds(5));
        return r && r->document == other.string() && r->page == 21;
    }));
    SourceRef again = context::capture_context(patient_options());
    EXPECT_EQ(again.document, "other.pdf");
    EXPECT_EQ(again.page_index, 21);
    EXPECT_EQ(again.page_label, "11");
}

// Okular, opened on page 13 by its command line, tells its document and page over its bus.
TEST(RealViewers, Okular) {
    if (!have_display()) GTEST_SKIP() << "needs the X server of scripts/with-services.sh";
    if (!installed("okular")) GTEST_SKIP() << "okular is not installed (scripts/setup.sh installs it)";
    fs::path folder = ContextEnvironment::dir() / "okular-real";
    fs::create_directories(folder);
    const fs::path book = make_book(folder / "book.pdf");
    RealProgram okular({"okular", "--page", "13", book.string()},
                       {{"QT_QPA_PLATFORM", "xcb"},
                        {"XDG_CONFIG_HOME", (folder / "config").string()},
                        {"XDG_DATA_HOME", (folder / "data").string()},
                        {"XDG_CACHE_HOME", (folder / "cache").string()}},
                       folder / "okular.log");
    ASSERT_TRUE(eventually([&] {
        auto r = ask_okular(okular.pid, "", seconds(5));
        return window_named("okular") && r && r->page == 13;
    })) << read_file(folder / "okular.log");

    SourceRef ref = context::capture_context(patient_options());
    EXPECT_EQ(ref.app, "Okular");
    EXPECT_EQ(ref.document, "book.pdf");
    EXPECT_EQ(ref.page_index, 13);
    EXPECT_EQ(ref.page_label, "3");
    expect_vorn_context_names_page_13(folder);
}

// Evince, opened on page 13 by its command line, keeps the page in the file's metadata (through
// the desktop's metadata store, here on a bus of its own with this test's data folder).
TEST(RealViewers, Evince) {
    if (!have_display()) GTEST_SKIP() << "needs the X server of scripts/with-services.sh";
    if (!installed("evince") || !installed("dbus-run-session")) GTEST_SKIP() << "evince is not installed (scripts/setup.sh installs it)";
    fs::path folder = ContextEnvironment::dir() / "evince";
    fs::create_directories(folder / "tmp");
    const fs::path book = make_book(folder / "book.pdf");
    // Evince keeps no metadata for files in the temporary folder, where this test's files are.
    RealProgram evince({"dbus-run-session", "--", "evince", "-i", "13", book.string()},
                       {{"TMPDIR", (folder / "tmp").string()},
                        {"XDG_CONFIG_HOME", (folder / "config").string()},
                        {"XDG_CACHE_HOME", (folder / "cache").string()}},
                       folder / "evince.log");
    ASSERT_TRUE(eventually([&] { return window_named("evince"); })) << read_file(folder / "evince.log");
    ASSERT_TRUE(eventually([&] { return context::capture_context(patient_options()).page_index == 13; }))
        << "page: " << context::capture_context(patient_options()).page_index.value_or(-1) << "\n"
        << read_file(folder / "evince.log");
    SourceRef ref = context::capture_context(patient_options());
    EXPECT_EQ(ref.app, "Test Document Viewer");
    EXPECT_EQ(ref.document, "book.pdf");
    EXPECT_EQ(ref.page_label, "3");
    EXPECT_EQ(remembered_page(book.string(), "evince"), 13);
    expect_vorn_context_names_page_13(folder);
    EXPECT_FALSE(remembered_page(book.string(), "atril"));
}
