#pragma once
// The address of a page a browser shows, found by its title in the browser's own records: the
// history database of a profile (Firefox's places.sqlite, the Chromium family's History) and
// Firefox's record of its open windows (sessionstore-backups/recovery.jsonlz4). Each is read
// through a private copy (profile_files.hpp); only the one address asked for leaves this module.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vorn/capture/browsers.hpp"

namespace vorn::browsers {

// A page's address and when it was last seen, in microseconds since 1970-01-01 UTC.
struct PageVisit {
    std::string url;
    std::int64_t when_us = 0;
};

// The most recently visited page whose title is `title` (a leading count of unread items ignored
// on both sides) in Firefox's history database (moz_places: url, title, last_visit_date).
std::optional<PageVisit> firefox_history_page(const std::filesystem::path& places, const std::string& title);

// The selected tab of each window in Firefox's record of open windows whose page has the title,
// the one used last; its time is when the tab was last used (the record's own time when missing).
std::optional<PageVisit> firefox_session_page(const std::filesystem::path& recovery, const std::string& title);

// The same from the record's text (its JSON), for a record written at `written_us`.
std::optional<PageVisit> open_tab_page(const std::string& session_json, const std::string& title, std::int64_t written_us);

// The same as firefox_history_page in a Chromium-family history database (urls: url, title,
// last_visit_time in microseconds since 1601-01-01).
std::optional<PageVisit> chromium_history_page(const std::filesystem::path& history, const std::string& title);

// The page of a profile with that title: of the history and, for Firefox, the open windows, the
// one seen last. Failures (a damaged or foreign file, no space for the copy) give nothing.
std::optional<PageVisit> profile_page(Family family, const std::filesystem::path& profile, const std::string& title);

// The text of a Mozilla LZ4 file ("mozLz40\0", the text's length as 32 bits little-endian, one
// LZ4 block). Throws vorn::Error ("ValueError") for anything else or a damaged block.
std::string read_mozlz4(const std::string& bytes);

}  // namespace vorn::browsers
