#pragma once
// The address of the page a browser window shows, as a capture records it.
//
// The address is looked up by the page's title in the browser's profile (history.hpp). A lookup
// starts together with the capture and runs beside the rest of the context; the capture waits for
// it only until its time is up (50 ms after the capture started) and records an empty address when
// the answer is not there by then. Nothing but the one address is kept: the private copies of the
// profile's files are removed when the lookup ends, also when the capture stopped waiting for it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "vorn/base/desktop_context.hpp"

namespace vorn::browsers {

struct PageUrlOptions {
    // A local page (file:) is recorded as the file's path; off: not recorded.
    bool file_paths = true;
    // The learner's home folder and $XDG_CONFIG_HOME; empty: from the environment.
    std::filesystem::path home;
    std::filesystem::path config_home;
};

// The time a capture waits for the address of its page (ContextOptions::url_budget's default).
inline constexpr std::chrono::milliseconds PAGE_URL_BUDGET{50};

// The form an address is recorded in: web addresses (http, https, ftp) without the name and password
// some carry ("https://user:pass@host/" gives "https://host/"); a local file's address (file:) as the
// file's path when `file_paths` allows; a page that Firefox's reader view shows as the page's own
// address; the browser's own pages (about:, chrome:, extensions) and anything else empty.
std::string recorded_url(const std::string& url, bool file_paths);

// The host of a web address ("https://user@en.example.org:8443/a" gives "en.example.org"); empty
// for anything else (a file's path included).
std::string url_host(const std::string& url);

// A lookup of a window's page address, started at once on a thread of its own.
class PageUrlLookup {
public:
    // Starts nothing for a window that is not a browser's or shows no page.
    PageUrlLookup(const ActiveWindow& window, PageUrlOptions options);
    ~PageUrlLookup();
    PageUrlLookup(const PageUrlLookup&) = delete;
    PageUrlLookup& operator=(const PageUrlLookup&) = delete;

    // Whether the window is a browser's (a lookup was worth starting).
    bool started() const { return state_ != nullptr; }

    // The recorded address once the lookup has answered, waiting until `deadline` at most; empty
    // when it has not answered by then or found nothing.
    std::string get(std::chrono::steady_clock::time_point deadline);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Looks up and waits in one: the recorded address of the window's page, or empty.
std::string browser_page_url(const ActiveWindow& window, const PageUrlOptions& options,
                             std::chrono::steady_clock::time_point deadline);

// Waits, up to `limit`, for lookups still running (at the end of a program, so that their private
// copies are gone before it exits). Returns whether none is left.
bool finish_page_url_lookups(std::chrono::milliseconds limit);

}  // namespace vorn::browsers
