// The time a browser page's address adds to a capture's context: the context of a Firefox window
// and of a Chromium window whose page is found in a history of 100,000 pages (the database held
// open and locked by another process, its newest visits in the write-ahead log, as a running
// browser keeps it), beside the context of a window that is no browser's. Rounds alternate, so that
// load on the machine falls on all alike; the 50th and 99th percentiles are printed, and the goal
// is an added time under 50 ms at the 99th percentile.
//   bench_context [rounds] [pages]
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/browser_profiles.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/capture/context.hpp"
#include "vorn/capture/page_url.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::vector<test::HistoryRow> history(int pages) {
    std::vector<test::HistoryRow> rows;
    rows.reserve(static_cast<size_t>(pages));
    for (int i = 0; i < pages; ++i)
        rows.push_back({"https://site" + std::to_string(i % 997) + ".example.org/articles/" + std::to_string(i) + "?ref=feed",
                        "Article number " + std::to_string(i) + " on a subject of some length",
                        test::unix_us_ago(std::chrono::seconds(pages - i + 3600))});
    return rows;
}

// A process that holds the database open and locked with a visit only in the log, until killed.
pid_t hold(const fs::path& db, const std::string& url, const std::string& title) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
    sqlite3_exec(h, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
    std::string sql = "INSERT INTO moz_places (url, title, last_visit_date, guid) VALUES ('" + url + "', '" + title + "', " +
                      std::to_string(test::unix_us_ago(std::chrono::seconds(0))) + ", 'benchheld')";
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(1);
    for (;;) pause();
}

double context_ms(const ActiveWindow& window, const context::ContextOptions& options, std::string* url = nullptr) {
    // Captures are seconds apart: the lookup of the one before has ended.
    browsers::finish_page_url_lookups(std::chrono::seconds(60));
    const auto start = Clock::now();
    SourceRef ref = context::capture_context_of(window, options, start).source;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (url) *url = ref.url;
    return ms;
}

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The lookup alone, waited for to its end however long it takes; `cpu` receives the processor
// time it used (on a busy machine a truer measure of its cost than the time it took).
double lookup_ms(const ActiveWindow& window, const browsers::PageUrlOptions& options, std::string* url,
                 std::vector<double>* cpu = nullptr) {
    browsers::finish_page_url_lookups(std::chrono::seconds(60));  // alone: no earlier lookup still runs
    const double cpu_start = cpu_ms();
    const auto start = Clock::now();
    *url = browsers::browser_page_url(window, options, start + std::chrono::seconds(60));
    browsers::finish_page_url_lookups(std::chrono::seconds(60));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (cpu) cpu->push_back(cpu_ms() - cpu_start);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const int pages = argc > 2 ? std::atoi(argv[2]) : 100000;
    const fs::path home = make_private_temp_dir("vorn-bench-context-");
    std::cout << "making a history of " << pages << " pages for Firefox and for Chromium ..." << std::flush;
    const fs::path places =
        test::make_firefox_profile(home / ".mozilla" / "firefox", "bench.default-esr", history(pages)) / "places.sqlite";
    std::vector<test::SessionWindow> open_windows(3);
    for (auto& w : open_windows)
        for (int t = 0; t < 30; ++t)
            w.tabs.push_back({{{"https://tab" + std::to_string(t) + ".example.org/", "Tab " + std::to_string(t)}}, 1, 0});
    test::write_session(places.parent_path(), open_windows);
    test::make_chromium_profile(home / ".config" / "chromium", "Default", "Bench", history(pages));
    std::cout << " done (places.sqlite " << fs::file_size(places) / 1024 << " KB)\n";
    const pid_t holder = hold(places, "https://now.example.org/reading", "The page being read");

    context::ContextOptions options;
    options.home = home;
    options.config_home = home / ".config";
    const browsers::PageUrlOptions url_options{true, home, home / ".config"};
    const ActiveWindow other{"Gedit", "gedit", "notes.txt", 0};
    const ActiveWindow firefox{"firefox-esr", "Navigator", "The page being read \u2014 Mozilla Firefox", 0};
    const ActiveWindow old_page{"firefox-esr", "Navigator", "Article number 1234 on a subject of some length \u2014 Mozilla Firefox", 0};
    const ActiveWindow chromium{"Chromium", "chromium", "Article number 99990 on a subject of some length - Chromium", 0};

    std::string url;
    for (int i = 0; i < 5; ++i) lookup_ms(firefox, url_options, &url), context_ms(other, options);  // warm the caches
    if (url != "https://now.example.org/reading") {
        std::cerr << "the page held in the log was not found: '" << url << "'\n";
        return 1;
    }
    std::vector<double> plain, with_firefox, with_old, with_chromium, lookup_firefox, lookup_chromium;
    std::vector<double> cpu_firefox, cpu_chromium;
    int missed = 0;
    for (int i = 0; i < rounds; ++i) {
        plain.push_back(context_ms(other, options));
        with_firefox.push_back(context_ms(firefox, options, &url));
        missed += url.empty() ? 1 : 0;
        with_old.push_back(context_ms(old_page, options));
        with_chromium.push_back(context_ms(chromium, options));
        lookup_firefox.push_back(lookup_ms(firefox, url_options, &url, &cpu_firefox));
        lookup_chromium.push_back(lookup_ms(chromium, url_options, &url, &cpu_chromium));
        browsers::finish_page_url_lookups(std::chrono::seconds(60));  // no lookup runs into the next round
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    fs::remove_all(home);

    const double base50 = percentile(plain, 50), base99 = percentile(plain, 99);
    auto line = [&](const char* what, const std::vector<double>& v, bool added) {
        std::cout << "  " << std::left << std::setw(46) << what << std::right << std::fixed << std::setprecision(2)
                  << std::setw(8) << percentile(v, 50) << " ms  p99 " << std::setw(8) << percentile(v, 99) << " ms";
        if (added) std::cout << "   added p99 " << std::setw(7) << percentile(v, 99) - base99 << " ms";
        std::cout << "\n";
    };
    std::cout << "percentiles over " << rounds << " alternating rounds (p50, p99):\n";
    line("context, no browser", plain, false);
    line("context, Firefox, page in the log (locked)", with_firefox, true);
    line("context, Firefox, page deep in the history", with_old, true);
    line("context, Chromium, page in the history", with_chromium, true);
    line("lookup alone, Firefox (not cut at 50 ms)", lookup_firefox, false);
    line("lookup alone, Chromium (not cut at 50 ms)", lookup_chromium, false);
    line("  its processor time, Firefox", cpu_firefox, false);
    line("  its processor time, Chromium", cpu_chromium, false);
    std::cout << "Firefox captures that had to go without the address: " << missed << " of " << rounds << "\n"
              << "goal: added time under " << browsers::PAGE_URL_BUDGET.count() << " ms at p99 (base p50 " << base50
              << " ms)\n";
    return 0;
}
