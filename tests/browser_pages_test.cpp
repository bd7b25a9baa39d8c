// The address of a browser's page: browsers and their window titles, the recorded form of an
// address, profiles found the way the browsers list them, and the page found by its title in real
// SQLite databases in the browsers' schemas and in a record of open windows written with liblz4 —
// also while another process holds the database open and locked in WAL mode, as a running
// browser does — without a byte or a time of the profile changing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/browser_profiles.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/capture/browsers.hpp"
#include "vorn/capture/history.hpp"
#include "vorn/capture/page_url.hpp"
#include "vorn/capture/profile_files.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::browsers;
using vorn::test::HistoryRow;
using std::chrono::seconds;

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

// This program doubles as a running browser's database writer: started as
//   browser_pages_test --hold-database DB URL TITLE READY
// it opens DB as Firefox does (exclusive locking, write-ahead log), adds the page, tells READY and
// keeps the database open and locked until it is killed. The page then exists only in the log.
[[noreturn]] void hold_database(const std::vector<std::string>& args) {
    sqlite3* db = nullptr;
    if (sqlite3_open(args.at(2).c_str(), &db) != SQLITE_OK) _exit(2);
    auto exec = [&](const std::string& sql) {
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
    };
    exec("PRAGMA locking_mode=EXCLUSIVE");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA wal_autocheckpoint=0");
    exec("INSERT INTO moz_places (url, title, last_visit_date, visit_count, guid) VALUES ('" + args.at(3) + "', '" +
         args.at(4) + "', " + std::to_string(test::unix_us_ago(seconds(0))) + ", 1, 'heldheldheld')");
    std::ofstream(args.at(5)) << "ready";
    for (;;) pause();
}

const bool started_as_holder = [] {
    std::vector<std::string> args = own_arguments();
    if (args.size() >= 6 && args[1] == "--hold-database") hold_database(args);
    return false;
}();

const auto* env = ::testing::AddGlobalTestEnvironment(new test::TempHomeEnvironment("browser-pages-test", "app"));
const fs::path& g_dir = test::TempHomeEnvironment::current();

// Lookups of this program make their copies in a runtime folder of its own, so that counting the
// copies left sees none of another test program running at the same time.
class PrivateRuntimeDir : public ::testing::Environment {
public:
    void SetUp() override {
        const fs::path dir = g_dir / "runtime";
        fs::create_directory(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        env_ = std::make_unique<test::ScopedEnv>("XDG_RUNTIME_DIR", dir.string());
    }
    void TearDown() override { env_.reset(); }

private:
    std::unique_ptr<test::ScopedEnv> env_;
};
const auto* runtime_env = ::testing::AddGlobalTestEnvironment(new PrivateRuntimeDir);

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}

// A deadline far enough for any machine: these tests check answers; the time is the benchmark's.
std::chrono::steady_clock::time_point patient() { return std::chrono::steady_clock::now() + seconds(20); }

// The bytes of a file, read without touching its access time (this test runs as the files' owner).
std::string quiet_bytes(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY);
    std::string out;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return out;
}

// Every file of a folder with its bytes and times (access time included), to show that a lookup
// changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        std::ostringstream s;
        s << st.st_mode << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' '
          << st.st_atim.tv_sec << '.' << st.st_atim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
        if (S_ISREG(st.st_mode)) s << ' ' << quiet_bytes(entry.path());
        out[entry.path().string()] = s.str();
    }
    return out;
}

size_t copies_left() {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(copies_folder()))
        if (entry.path().filename().string().rfind("copy-", 0) == 0) ++n;
    return n;
}

}  // namespace

TEST(BrowserWindows, BrowsersAreKnownByClassOrProcess) {
    struct Case {
        const char* cls;
        const char* instance;
        Family family;
        const char* brand;
    };
    const Case cases[] = {
        {"firefox-esr", "Navigator", Family::firefox, "firefox"},
        {"firefox", "Navigator", Family::firefox, "firefox"},
        {"firefoxdeveloperedition", "Navigator", Family::firefox, "firefox"},
        {"org.mozilla.firefox", "", Family::firefox, "firefox"},
        {"Chromium", "chromium", Family::chromium, "chromium"},
        {"Google-chrome", "google-chrome", Family::chromium, "google-chrome"},
        {"Google-chrome-beta", "google-chrome-beta", Family::chromium, "google-chrome-beta"},
        {"Brave-browser", "brave-browser", Family::chromium, "brave"},
        {"Microsoft-edge", "microsoft-edge", Family::chromium, "microsoft-edge"},
        {"Vivaldi-stable", "vivaldi-stable", Family::chromium, "vivaldi"},
        {"Evince", "evince", Family::none, ""},
        {"", "", Family::none, ""},
    };
    for (const Case& c : cases) {
        Browser b = browser_of(ActiveWindow{c.cls, c.instance, "x", 0});
        EXPECT_EQ(b.family, c.family) << c.cls;
        EXPECT_EQ(b.brand, c.brand) << c.cls;
    }
}

TEST(BrowserWindows, TitlesGiveThePageTitle) {
    const Browser firefox{Family::firefox, "firefox"};
    const Browser chrome{Family::chromium, "google-chrome"};
    const Browser edge{Family::chromium, "microsoft-edge"};
    const Browser brave{Family::chromium, "brave"};
    struct Case {
        Browser browser;
        const char* window_title;
        const char* page;
        const char* person;
        bool is_private;
    };
    const Case cases[] = {
        {firefox, "Krebs cycle \u2014 Mozilla Firefox", "Krebs cycle", "", false},
        {firefox, "(3) Inbox \u2014 Mozilla Firefox", "Inbox", "", false},
        {firefox, "(99+) Inbox \u2014 Mozilla Firefox", "Inbox", "", false},
        {firefox, "Notes - Part 2 - Mozilla Firefox", "Notes - Part 2", "", false},
        {firefox, "Notes \u2014 Firefox Developer Edition", "Notes", "", false},
        {firefox, "Lecture 3 \u2014 Mozilla Firefox Private Browsing", "Lecture 3", "", true},
        {firefox, "Mozilla Firefox", "", "", false},
        {firefox, "A title without the suffix", "A title without the suffix", "", false},
        {firefox, "(2021) A film \u2014 Mozilla Firefox", "(2021) A film", "", false},
        {chrome, "Cell biology - Google Chrome", "Cell biology", "", false},
        {chrome, "Cell biology - Google Chrome - Work", "Cell biology", "Work", false},
        {chrome, "Lecture - Audio playing - Google Chrome", "Lecture", "", false},
        {chrome, "Secret - Google Chrome (Incognito)", "Secret", "", true},
        {edge, "Docs - Microsoft\u200b Edge", "Docs", "", false},
        {brave, "(1) Feed - Brave", "Feed", "", false},
        {chrome, "Google Chrome", "", "", false},
    };
    for (const Case& c : cases) {
        TitledPage page = titled_page(c.window_title, c.browser);
        EXPECT_EQ(page.title, c.page) << c.window_title;
        EXPECT_EQ(page.profile_name, c.person) << c.window_title;
        EXPECT_EQ(page.is_private, c.is_private) << c.window_title;
    }
}

TEST(RecordedUrl, WebAddressesLoseCredentialsAndOthersAreLeftOut) {
    struct Case {
        const char* url;
        bool file_paths;
        const char* recorded;
    };
    const Case cases[] = {
        {"https://example.org/notes?q=1#s2", true, "https://example.org/notes?q=1#s2"},
        {"https://ann:s3cret@example.org/notes", true, "https://example.org/notes"},
        {"http://ann@example.org", true, "http://example.org"},
        {"HTTPS://ann:x@Example.org:8443/a@b", true, "https://Example.org:8443/a@b"},
        {"ftp://u:p@files.example.org/pub/", true, "ftp://files.example.org/pub/"},
        {"  https://example.org/  ", true, "https://example.org/"},
        {"file:///home/ann/Notes%20one.html", true, "/home/ann/Notes one.html"},
        {"file:///home/ann/book.pdf#page=3", true, "/home/ann/book.pdf"},
        {"file://localhost/home/ann/a.html", true, "/home/ann/a.html"},
        {"file://server/share/a.html", true, ""},
        {"file:///home/ann/Notes%20one.html", false, ""},
        {"file:///x%00y", true, ""},
        {"about:reader?url=https%3A%2F%2Fu%3Ap%40example.org%2Fpost", true, "https://example.org/post"},
        {"about:newtab", true, ""},
        {"about:blank", true, ""},
        {"chrome://settings/", true, ""},
        {"chrome-extension://abc/page.html", true, ""},
        {"moz-extension://abc/page.html", true, ""},
        {"data:text/html,<p>secret</p>", true, ""},
        {"javascript:alert(1)", true, ""},
        {"https:", true, ""},
        {"", true, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(recorded_url(c.url, c.file_paths), c.recorded) << c.url;
}

TEST(RecordedUrl, HostsOfWebAddresses) {
    struct Case {
        const char* url;
        const char* host;
    };
    const Case cases[] = {
        {"https://en.example.org/wiki/A", "en.example.org"},
        {"HTTP://User@WWW.Example.org:8080", "www.example.org"},
        {"https://[::1]:8443/x", "[::1]"},
        {"ftp://files.example.org/pub", "files.example.org"},
        {"/home/ann/notes.html", ""},
        {"file:///home/ann/notes.html", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(MozLz4, ReadsWhatLz4WroteAndRefusesTheRest) {
    std::string text(5000, 'a');
    text += "{\"windows\": []}";
    EXPECT_EQ(read_mozlz4(test::mozlz4(text)), text);
    EXPECT_EQ(read_mozlz4(test::mozlz4("")), "");
    struct Bad {
        const char* what;
        std::string bytes;
    };
    std::string damaged = test::mozlz4(text);
    damaged.resize(damaged.size() - 3);
    std::string huge = test::mozlz4("x");
    huge[11] = '\x7f';  // claims nearly 2 GB
    const Bad bad[] = {
        {"no magic", "jsonlz4 not really"},
        {"short", std::string("mozLz40\0", 8)},
        {"cut off", damaged},
        {"too large", huge},
    };
    for (const Bad& b : bad) {
        try {
            read_mozlz4(b.bytes);
            ADD_FAILURE() << b.what;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), "ValueError") << b.what;
        }
    }
}

TEST(FirefoxHistory, TheNewestVisitWithTheTitleWins) {
    fs::path home = g_dir / "ff-newest";
    fs::path profile = test::make_firefox_profile(home / ".mozilla" / "firefox", "abcd1234.default-esr",
                                                  {
                                                      {"https://old.example.org/krebs", "Krebs cycle", test::unix_us_ago(seconds(7200))},
                                                      {"https://new.example.org/krebs", "Krebs cycle", test::unix_us_ago(seconds(60))},
                                                      {"https://mid.example.org/krebs", "Krebs cycle", test::unix_us_ago(seconds(600))},
                                                      {"https://example.org/inbox", "(4) Inbox", test::unix_us_ago(seconds(30))},
                                                      {"https://example.org/other", "Glycolysis", test::unix_us_ago(seconds(10))},
                                                      // Visits long ago, found by a walk of the whole history.
                                                      {"https://older.example.org/atlas", "Atlas", test::unix_us_ago(seconds(60 * 86400))},
                                                      {"https://old.example.org/atlas", "Atlas", test::unix_us_ago(seconds(45 * 86400))},
                                                      {"https://oldest.example.org/atlas", "(2) Atlas", test::unix_us_ago(seconds(90 * 86400))},
                                                  });
    auto found = firefox_history_page(profile / "places.sqlite", "Krebs cycle");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->url, "https://new.example.org/krebs");
    // A count of unread items is no part of the title, in the window or in the history.
    EXPECT_EQ(firefox_history_page(profile / "places.sqlite", "Inbox")->url, "https://example.org/inbox");
    EXPECT_EQ(firefox_history_page(profile / "places.sqlite", "Atlas")->url, "https://old.example.org/atlas");
    EXPECT_FALSE(firefox_history_page(profile / "places.sqlite", "No such page"));
    EXPECT_FALSE(firefox_history_page(profile / "places.sqlite", ""));
    EXPECT_FALSE(firefox_history_page(profile / "missing.sqlite", "Krebs cycle"));
}

TEST(FirefoxHistory, TheOpenWindowsRecordWinsWhenFresher) {
    fs::path home = g_dir / "ff-session";
    fs::path profile = test::make_firefox_profile(home / ".mozilla" / "firefox", "s.default",
                                                  {{"https://history.example.org/", "Shared title", test::unix_us_ago(seconds(3600))}});
    const std::int64_t now_ms = test::unix_us_ago(seconds(0)) / 1000;
    test::write_session(profile, {
        // The selected tab's shown entry has the title: it wins, being used after the visit.
        {{{{{"https://first.example.org/", "Other"}, {"https://open.example.org/", "Shared title"}}, 2, now_ms - 5000},
          {{{"https://background.example.org/", "Shared title"}}, 1, now_ms}},
         1},
        // A tab that is not selected does not count, even though it was used later.
    });
    auto open = firefox_session_page(profile / "sessionstore-backups" / "recovery.jsonlz4", "Shared title");
    ASSERT_TRUE(open);
    EXPECT_EQ(open->url, "https://open.example.org/");
    EXPECT_EQ(profile_page(Family::firefox, profile, "Shared title")->url, "https://open.example.org/");

    // A visit after the tab was last used wins over the record.
    test::add_places(profile / "places.sqlite", {{"https://revisited.example.org/", "Shared title", test::unix_us_ago(seconds(0)) + 1000000}});
    EXPECT_EQ(profile_page(Family::firefox, profile, "Shared title")->url, "https://revisited.example.org/");

    // A damaged record is passed over; the history still answers.
    std::ofstream(profile / "sessionstore-backups" / "recovery.jsonlz4", std::ios::binary) << "mozLz40\0garbage";
    EXPECT_EQ(profile_page(Family::firefox, profile, "Shared title")->url, "https://revisited.example.org/");
}

TEST(ChromiumHistory, TheNewestVisitWithTheTitleWins) {
    fs::path user_data = g_dir / "cr-newest" / ".config" / "chromium";
    fs::path profile = test::make_chromium_profile(user_data, "Default", "Ann",
                                                   {
                                                       {"https://a.example.org/", "Cell biology", test::unix_us_ago(seconds(900))},
                                                       {"https://b.example.org/", "Cell biology", test::unix_us_ago(seconds(90))},
                                                       {"https://example.org/feed", "(12) Feed", test::unix_us_ago(seconds(9))},
                                                       {"https://older.example.org/", "Atlas", test::unix_us_ago(seconds(70 * 86400))},
                                                       {"https://old.example.org/", "Atlas", test::unix_us_ago(seconds(40 * 86400))},
                                                   });
    auto found = chromium_history_page(profile / "History", "Cell biology");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->url, "https://b.example.org/");
    // Chromium counts from 1601: the time comes back in Unix microseconds.
    EXPECT_NEAR(static_cast<double>(found->when_us), static_cast<double>(test::unix_us_ago(seconds(90))), 5e6);
    EXPECT_EQ(chromium_history_page(profile / "History", "Feed")->url, "https://example.org/feed");
    EXPECT_EQ(chromium_history_page(profile / "History", "Atlas")->url, "https://old.example.org/");
    EXPECT_FALSE(chromium_history_page(profile / "History", "Nothing"));
    // A history without the visits table (an older or trimmed one) still answers.
    { test::TestDb db(profile / "History"); db.exec("DROP TABLE visits"); }
    EXPECT_EQ(chromium_history_page(profile / "History", "Cell biology")->url, "https://b.example.org/");
}

TEST(BrowserProfiles, FoundTheWayTheBrowsersListThem) {
    fs::path home = g_dir / "profiles";
    fs::path root = home / ".mozilla" / "firefox";
    fs::path def = test::make_firefox_profile(root, "xyz.default-release", {});
    // A second profile, not the default, and a snap install's profile.
    fs::create_directories(root / "other.work");
    fs::copy_file(def / "places.sqlite", root / "other.work" / "places.sqlite");
    std::ofstream(root / "profiles.ini", std::ios::app)
        << "\n[Profile1]\nName=work\nIsRelative=1\nPath=other.work\n";
    fs::path snap = test::make_firefox_profile(home / "snap" / "firefox" / "common" / ".mozilla" / "firefox", "snap.default", {});

    auto dirs = [](const std::vector<Profile>& ps) {
        std::vector<std::string> out;
        for (const Profile& p : ps) out.push_back(p.dir.filename().string() + (p.exact ? "!" : ""));
        return out;
    };
    // No process to ask: the defaults of every install.
    EXPECT_EQ(dirs(profiles_for({Family::firefox, "firefox"}, 0, "", home, {})),
              (std::vector<std::string>{"xyz.default-release", "snap.default"}));
    // A running Firefox links its profile's lock to its process: that profile alone.
    fs::create_symlink("127.0.1.1:+" + std::to_string(getpid()), root / "other.work" / "lock");
    EXPECT_EQ(dirs(profiles_for({Family::firefox, "firefox"}, getpid(), "", home, {})), (std::vector<std::string>{"other.work!"}));

    // Chromium: the profiles Local State lists as open, the person a title names first.
    fs::path user_data = home / ".config" / "google-chrome";
    test::make_chromium_profile(user_data, "Default", "Ann", {});
    test::make_chromium_profile(user_data, "Profile 1", "Work", {});
    test::make_chromium_profile(user_data, "Profile 2", "Old", {}, false);
    EXPECT_EQ(dirs(profiles_for({Family::chromium, "google-chrome"}, 0, "", home, {})),
              (std::vector<std::string>{"Default", "Profile 1"}));
    EXPECT_EQ(dirs(profiles_for({Family::chromium, "google-chrome"}, 0, "Old", home, {})),
              (std::vector<std::string>{"Profile 2", "Default", "Profile 1"}));
    // $XDG_CONFIG_HOME moves the Chromium family's folders.
    EXPECT_TRUE(profiles_for({Family::chromium, "google-chrome"}, 0, "", home / "elsewhere", home / ".config").size() == 2);
    // Brave and the Flatpak installs keep their own folders.
    EXPECT_EQ(chromium_roots("brave", home, {}).front(), home / ".config" / "BraveSoftware" / "Brave-Browser");
    EXPECT_EQ(chromium_roots("chromium", home, {}).back(), home / ".var" / "app" / "org.chromium.Chromium" / "config" / "chromium");
    EXPECT_EQ(firefox_roots(home)[1], home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox");
}

// A running browser holds its history open and locked, with the newest visits only in its
// write-ahead log: the page is still found (through the private copy of database and log), the
// profile is left exactly as it was, and no copy stays behind.
TEST(BrowserPageUrl, ALockedDatabaseAnswersAndIsLeftUntouched) {
    fs::path home = g_dir / "locked";
    fs::path profile = test::make_firefox_profile(home / ".mozilla" / "firefox", "lock.default-esr",
                                                  {{"https://ann:pw@old.example.org/", "Lecture 3", test::unix_us_ago(seconds(3600))}});
    fs::path ready = g_dir / "locked-ready";
    pid_t holder = fork();
    if (holder == 0) {
        execl("/proc/self/exe", "browser_pages_test", "--hold-database", (profile / "places.sqlite").c_str(),
              "https://ann:secret@lectures.example.org/3", "Lecture 3", ready.c_str(), nullptr);
        _exit(127);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); })) << "the writer never took the database";
    ASSERT_TRUE(fs::exists(profile / "places.sqlite-wal"));
    // SQLite's own read-only open of the live database is refused while the writer holds it.
    {
        sqlite3* db = nullptr;
        sqlite3_open_v2((profile / "places.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        EXPECT_NE(sqlite3_exec(db, "SELECT count(*) FROM moz_places", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const auto before = snapshot(profile);
    const auto root_before = snapshot(home / ".mozilla" / "firefox");

    // The window of a browser process with this test's name: the profile comes from profiles.ini.
    ActiveWindow window{"firefox-esr", "Navigator", "Lecture 3 \u2014 Mozilla Firefox", 0};
    PageUrlOptions options{true, home, {}};
    EXPECT_EQ(browser_page_url(window, options, patient()), "https://lectures.example.org/3");
    ASSERT_TRUE(finish_page_url_lookups(seconds(20)));

    EXPECT_EQ(snapshot(profile), before);
    EXPECT_EQ(snapshot(home / ".mozilla" / "firefox"), root_before);
    EXPECT_EQ(copies_left(), 0u);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

TEST(BrowserPageUrl, NothingForPrivateWindowsOtherProgramsAndUnknownPages) {
    fs::path home = g_dir / "nothing";
    test::make_firefox_profile(home / ".mozilla" / "firefox", "n.default",
                               {{"https://example.org/a", "Known", test::unix_us_ago(seconds(60))},
                                {"about:newtab", "New Tab", test::unix_us_ago(seconds(1))},
                                {"file:///home/ann/page.html", "Local page", test::unix_us_ago(seconds(1))}});
    PageUrlOptions options{true, home, {}};
    struct Case {
        ActiveWindow window;
        const char* url;
        bool started;
    };
    const Case cases[] = {
        {{"firefox", "Navigator", "Known \u2014 Mozilla Firefox", 0}, "https://example.org/a", true},
        {{"firefox", "Navigator", "Known \u2014 Mozilla Firefox Private Browsing", 0}, "", false},
        {{"firefox", "Navigator", "Unknown \u2014 Mozilla Firefox", 0}, "", true},
        {{"firefox", "Navigator", "New Tab \u2014 Mozilla Firefox", 0}, "", true},
        {{"firefox", "Navigator", "Local page \u2014 Mozilla Firefox", 0}, "/home/ann/page.html", true},
        {{"firefox", "Navigator", "Mozilla Firefox", 0}, "", false},
        {{"Gedit", "gedit", "Known \u2014 Mozilla Firefox", 0}, "", false},
    };
    for (const Case& c : cases) {
        PageUrlLookup lookup(c.window, options);
        EXPECT_EQ(lookup.started(), c.started) << c.window.title;
        EXPECT_EQ(lookup.get(patient()), c.url) << c.window.title;
    }
    // The learner's setting keeps local files' paths off the card.
    PageUrlOptions no_files{false, home, {}};
    EXPECT_EQ(browser_page_url({"firefox", "Navigator", "Local page \u2014 Mozilla Firefox", 0}, no_files, patient()), "");
    ASSERT_TRUE(finish_page_url_lookups(seconds(20)));
    EXPECT_EQ(copies_left(), 0u);
}

TEST(BrowserPageUrl, ChromiumProfilesGiveTheNewestPage) {
    fs::path home = g_dir / "chromium";
    fs::path user_data = home / ".config" / "chromium";
    test::make_chromium_profile(user_data, "Default", "Ann", {{"https://a.example.org/", "Histology", test::unix_us_ago(seconds(600))}});
    test::make_chromium_profile(user_data, "Profile 1", "Work", {{"https://b.example.org/", "Histology", test::unix_us_ago(seconds(60))}});
    PageUrlOptions options{true, home, {}};
    EXPECT_EQ(browser_page_url({"Chromium", "chromium", "Histology - Chromium", 0}, options, patient()), "https://b.example.org/");
    // Not reached in time: an empty address at once, and the lookup still cleans up after itself.
    PageUrlLookup late({"Chromium", "chromium", "Histology - Chromium", 0}, options);
    EXPECT_TRUE(late.started());
    (void)late.get(std::chrono::steady_clock::now() - seconds(1));
    ASSERT_TRUE(finish_page_url_lookups(seconds(20)));
    EXPECT_EQ(copies_left(), 0u);
}

// Copies that a killed reader left behind go with the next lookup; the profile's files are the
// source of each copy, never touched.
TEST(PrivateCopies, LeftoversOfAKilledReaderAreRemoved) {
    fs::path folder = copies_folder();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(folder / "copy-AbC123") << "a copy of a history";
    std::ofstream(folder / "copy-AbC123-wal") << "its log";
    fs::path db = g_dir / "copy-source.sqlite";
    { test::TestDb d(db); d.exec("CREATE TABLE t(x)"); }
    {
        DatabaseCopy copy(db);
        EXPECT_TRUE(fs::exists(copy.path()));
        EXPECT_FALSE(fs::exists(folder / "copy-AbC123"));
        EXPECT_FALSE(fs::exists(folder / "copy-AbC123-wal"));
        EXPECT_EQ(read_file(copy.path()), read_file(db));
    }
    EXPECT_EQ(copies_left(), 0u);
    EXPECT_THROW(DatabaseCopy(g_dir / "missing.sqlite"), Error);
    EXPECT_EQ(copies_left(), 0u);
}
