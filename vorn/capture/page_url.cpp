/*
 * Finds the address of the page a browser window shows, on a background thread, and reduces it to
 * the form that may be recorded. The PageUrlLookup constructor does the early checks and starts a
 * detached worker, which searches the browser's profiles for the window's title, keeps the latest
 * visit and passes its address through recorded_url. get waits for the result until a deadline.
 * Worker and lookup object share one State, so either may end first. A process-wide count of
 * workers lets finish_page_url_lookups, also run at exit, wait for those still busy.
 */
#include "vorn/capture/page_url.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "vorn/base/fsutil.hpp"
#include "vorn/capture/browsers.hpp"
#include "vorn/capture/history.hpp"

namespace fs = std::filesystem;

namespace vorn::browsers {
namespace {

using Clock = std::chrono::steady_clock;

std::string ascii_lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; nothing when the result would hold a NUL byte.
std::optional<std::string> percent_decoded(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is copied as it stands, so "100%" survives. "%2F"
        // gives 2 * 16 + 15 = 47, a slash. Output is not decoded again: "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

std::string file_path_of(const std::string& rest) {
    // rest follows "file:": "///home/a.pdf", "//localhost/home/a.pdf" or "/home/a.pdf".
    std::string path = rest;
    if (path.rfind("//", 0) == 0) {
        // The search starts after the two slashes. In "//localhost/home/a.pdf" it finds position
        // 11 and the host is the 9 characters before it; in "///home/a.pdf" it finds position 2
        // and the host is empty, which also means this machine.
        size_t slash = path.find('/', 2);
        std::string host = path.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        if (!host.empty() && ascii_lower(host) != "localhost") return {};  // a file on another machine
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    // A viewer's place in the file ("#page=3") and any query are not part of the path.
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty() || path[0] != '/') return {};
    // Decoded only after the cut at "?" or "#", so an encoded mark stays in the name:
    // "/a%23b.pdf#page=3" gives "/a#b.pdf".
    return percent_decoded(path).value_or(std::string());
}

fs::path home_folder() {
    std::string home = env_or_empty("HOME");
    if (!home.empty()) return home;
    // The user database answers when HOME is unset or empty. getpwuid returns shared static
    // storage, so the folder is copied out at once.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

// Lookups under way, so that a program's end can wait for their copies to go.
struct Running {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

Running& running() {
    static auto* r = new Running;  // never destroyed: lookups may still end while the program exits
    return *r;
}

void finish_at_exit() {
    static std::once_flag once;
    // Registered once per process, however many lookups start. The wait at exit is bounded, so a
    // stuck lookup delays the end by two seconds at most.
    std::call_once(once, [] { std::atexit([] { finish_page_url_lookups(std::chrono::seconds(2)); }); });
}

}  // namespace

std::string recorded_url(const std::string& url, bool file_paths) {
    size_t b = url.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = url.find_last_not_of(" \t\r\n");
    const std::string text = url.substr(b, e - b + 1);
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    const std::string scheme = ascii_lower(text.substr(0, colon));
    // The scheme was lowercased first, so capitals pass this test; a space or slash before the
    // first colon means the text is no address.
    if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        }))
        return {};
    const std::string rest = text.substr(colon + 1);
    if (scheme == "http" || scheme == "https" || scheme == "ftp") {
        if (rest.rfind("//", 0) != 0) return {};
        // The authority ends at the first "/", "?" or "#" after the slashes, so an "@" later in
        // the path is not mistaken for the end of credentials.
        size_t end = rest.find_first_of("/?#", 2);
        std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        // Credentials ("user:password@") never reach a card.
        if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
        if (authority.empty()) return {};
        return scheme + "://" + authority + (end == std::string::npos ? std::string() : rest.substr(end));
    }
    if (scheme == "file") return file_paths ? file_path_of(rest) : std::string();
    if (scheme == "about" && rest.rfind("reader?", 0) == 0) {
        // Firefox's reader view of a page: "about:reader?url=<the page's address, encoded>".
        std::string query = rest.substr(7);
        for (size_t start = 0; start <= query.size();) {
            // The query is split before it is decoded, so an encoded "&" remains part of the
            // page's address: "url=a%26b&x=1" yields "a&b".
            size_t amp = query.find('&', start);
            std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
            if (pair.rfind("url=", 0) == 0) {
                auto inner = percent_decoded(pair.substr(4));
                // The inner address goes through the same rules as a direct one, including the
                // removal of credentials and the file_paths choice.
                return inner && inner->rfind("about:", 0) != 0 ? recorded_url(*inner, file_paths) : std::string();
            }
            if (amp == std::string::npos) break;
            start = amp + 1;
        }
    }
    return {};  // the browser's own pages, extensions, data and script addresses
}

// Gives the lowercased host without credentials or port, so "Host:8080" becomes "host". Empty for
// schemes other than http, https and ftp, which includes the plain paths recorded_url makes of
// local files.
std::string url_host(const std::string& url) {
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) return {};
    const std::string scheme = ascii_lower(url.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https" && scheme != "ftp") return {};
    size_t start = scheme_end + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (!authority.empty() && authority.front() == '[') {  // an IPv6 address: "[::1]:8080"
        // Handled before the cut at the first colon, which would fall inside the address; the
        // brackets are kept and the port is dropped.
        size_t close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(0, close + 1);
    }
    return ascii_lower(authority.substr(0, authority.find(':')));
}

// Shared by the lookup object and its worker; the mutex guards done and url, and url is final once
// done is true.
struct PageUrlLookup::State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::string url;
};

PageUrlLookup::PageUrlLookup(const ActiveWindow& window, PageUrlOptions options) {
    Browser browser = browser_of(window);
    if (browser.family == Family::none) return;
    TitledPage page = titled_page(window.title, browser);
    // Returning here leaves state_ null, which get answers with an empty address at once. Private
    // windows are never looked up.
    if (page.is_private || page.title.empty()) return;
    if (options.home.empty()) options.home = home_folder();
    if (options.config_home.empty()) {
        fs::path config = env_or_empty("XDG_CONFIG_HOME");
        // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and
        // config_home stays empty.
        if (config.is_absolute()) options.config_home = config;
    }
    state_ = std::make_shared<State>();
    finish_at_exit();
    {
        std::lock_guard<std::mutex> lock(running().mutex);
        // Counted before the thread exists, so finish_page_url_lookups cannot see zero while a
        // worker is about to start.
        ++running().count;
    }
    // Everything is captured by value and `this` is not, because the worker may outlive both the
    // lookup object and the caller's window.
    std::thread([state = state_, browser, page, options, pid = window.pid] {
        std::string url;
        try {
            std::optional<PageVisit> best;
            for (const Profile& profile : profiles_for(browser, pid, page.profile_name, options.home, options.config_home)) {
                auto found = profile_page(browser.family, profile.dir, page.title);
                // Keeps the newest visit across profiles; on equal times the earlier profile in
                // the list wins.
                if (found && (!best || found->when_us > best->when_us)) best = std::move(found);
            }
            if (best) url = recorded_url(best->url, options.file_paths);
        } catch (...) {
            url.clear();  // a lookup fails soft: no address
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->url = std::move(url);
            state->done = true;
        }
        state->done_cv.notify_all();
        std::lock_guard<std::mutex> lock(running().mutex);
        // Comes last, after the profile reads and their temporary copies are finished, so a count
        // of zero means none of that work remains.
        --running().count;
        running().changed.notify_all();
    }).detach();
}

PageUrlLookup::~PageUrlLookup() = default;

std::string PageUrlLookup::get(Clock::time_point deadline) {
    if (!state_) return {};
    std::unique_lock<std::mutex> lock(state_->mutex);
    // A finished result is returned even when the deadline has passed. On a timeout the worker
    // carries on, and a later call can still get the address.
    if (!state_->done_cv.wait_until(lock, deadline, [&] { return state_->done; })) return {};
    return state_->url;
}

std::string browser_page_url(const ActiveWindow& window, const PageUrlOptions& options, Clock::time_point deadline) {
    PageUrlLookup lookup(window, options);
    // On a timeout the lookup object goes away here without waiting for its worker.
    return lookup.get(deadline);
}

bool finish_page_url_lookups(std::chrono::milliseconds limit) {
    Running& r = running();
    std::unique_lock<std::mutex> lock(r.mutex);
    // True once no lookup is running, false when the limit passes first. Lookups started during
    // the wait count as well.
    return r.changed.wait_for(lock, limit, [&] { return r.count == 0; });
}

}  // namespace vorn::browsers
