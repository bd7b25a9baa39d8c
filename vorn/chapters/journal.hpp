#pragma once
// The journal of a page-range run: an append-only file in the session folder that the run files
// into, APP_DIR/sessions/{day}/page_runs/{key}.jsonl, where {key} names what was asked for (the
// book's path, the pages, mode, depth, hint and whether cards are filed). It lets the same
// command, run again after a crash, Ctrl+C or kill -9, continue with the pages not yet done, and
// never file a page's cards twice.
//
// Lines (one compact JSON object each):
//   the run itself   {"run": "pages", "pdf": ..., "file_time": ..., "pages": [...], "mode": ..., ...}
//   a start over     {"restart": "2025-03-14T09:26:53"}: every line before it counts no more
//   before filing    {"filing": [pages], "cards": [card, ...]}: the cards about to be appended
//   after filing     {"done": [pages], "cards": n, "at": ...}: those pages are finished
// A batch's cards are appended to the day's cards.jsonl only after its "filing" line is on disk,
// and its "done" line only after the last card. On opening, a "filing" line without its "done"
// line is finished first: the cards of it that the day's file lacks are appended, then "done".
// Only the last line can be torn by a kill; it is ignored. A damaged line elsewhere stops the run
// with its path and line number rather than risk filing twice.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/cards/card.hpp"
#include "vorn/cards/session.hpp"

namespace vorn::chapters {

// What a run is asked for; two runs with the same identity are one run.
struct RunIdentity {
    std::string pdf;              // absolute path of the book
    std::int64_t file_time = 0;   // its modification time, nanoseconds
    std::vector<int> pages;
    std::string mode, depth, hint;
    bool save = false;

    // The book at `pdf` as it is now, with the rest as given.
    static RunIdentity of(const std::string& pdf, std::vector<int> pages, std::string mode, std::string depth,
                          std::string hint, bool save);
    Json to_object() const;
    // 16 hex digits of the SHA-1 of the identity without the file's time (which the journal's
    // first line records): the same book saved again with an annotation is still the same run.
    std::string key() const;
};

class Journal {
public:
    // The run's journal: found in a day folder of the session store (today's first, then the
    // others, newest first), else, with `create`, made in today's folder (else nothing is written
    // and the journal is empty). With `create` the journal is also held for this process: a second
    // run of the same pages at the same time is refused (kind "RuntimeError").
    static Journal open(const RunIdentity& identity, bool create);

    Journal(Journal&&) noexcept;
    Journal& operator=(Journal&&) noexcept;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();

    const std::filesystem::path& path() const { return path_; }
    // The day whose session the run files into.
    const std::string& day() const { return day_; }
    // An earlier run left finished pages.
    bool resumed() const { return !done_.empty(); }
    const std::set<int>& done_pages() const { return done_; }
    size_t done_cards() const { return done_cards_; }

    // Starts over: appends a restart line; what came before counts no more.
    void restart();
    // Finishes what a stopped run left half filed (see above); returns the number of cards appended.
    size_t finish_unfinished(const Session& session);
    // The write-ahead line of a batch's cards, before any of them is appended.
    void filing(const std::vector<int>& pages, const std::vector<Card>& cards);
    // The pages are finished (their cards filed, or written out when nothing is filed).
    void done(const std::vector<int>& pages, size_t cards);

private:
    Journal() = default;
    void read();
    void append(const Json& line);

    std::filesystem::path path_;
    std::string day_;
    bool writable_ = false;
    int lock_fd_ = -1;
    std::set<int> done_;
    size_t done_cards_ = 0;
    struct Unfinished {
        std::vector<int> pages;
        std::vector<Card> cards;
    };
    std::vector<Unfinished> unfinished_;
};

// A run of a book that files its cards and has pages not yet done, found in a session folder.
struct RunLeft {
    RunIdentity identity;   // as the journal's first line records it
    std::set<int> done;     // the pages finished
    std::string day;        // the session the run files into
};

// The filing runs of the book at `pdf` with pages left, today's first, then the other days
// newest first. A journal that cannot be read is reported on standard error with its path and
// left out.
std::vector<RunLeft> unfinished_runs(const std::string& pdf);

}  // namespace vorn::chapters
