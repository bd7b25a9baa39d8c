#pragma once
// "Cards for pages…" of the capture window: cards for a page range of the PDF the learner is
// reading, sent in the background while the window shows how far it got. The range is chosen,
// read, batched, sent and journalled by the core (vorn/chapters), as `vorn gen BOOK.pdf --pages`
// does; this is what the application adds around it: when the offer is made, what the page may
// ask for, the progress it shows, the texts of failures, and the one run at a time.
//
// The cards are filed into the session as awaiting review (Card::awaiting_review): they wait in
// today's cards, grouped by section, until the learner accepts or leaves out each section.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/ai/generate.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/card.hpp"

namespace tavrin {

inline constexpr const char* PAGES_RUNNING = "Cards for pages are being made already; stop that run first";
inline constexpr const char* PAGES_NEED_RANGE = "Type the pages, for example 12-18 or 12-18, 21";
inline constexpr const char* PAGES_NO_OCCLUSION = "Image occlusion works on one figure at a time; choose another mode for pages";
inline constexpr const char* PAGES_NO_PDF = "The window no longer shows a PDF whose file is known";
// A range of more pages than this is sent only after the learner has seen the estimate.
inline constexpr size_t PAGES_CONFIRM_ABOVE = 20;

// What the capture window offers when the learner's window shows a PDF whose file is known.
struct PageOffer {
    std::string pdf;       // the file (never sent to the page)
    std::string document;  // its file name
    int page = 0;          // the page shown, 1-based
    std::optional<std::string> label;  // its printed label
    // Runs of this book that stopped before every page was done (quitting, a failure, Stop): the
    // page offers to continue them as they were asked for.
    struct Left {
        std::vector<int> pages;
        size_t done = 0;
        std::string mode, depth, hint;
    };
    std::vector<Left> unfinished;
};

// The offer for a capture's context: the PDF file confirmed by the viewer (`pdf`) and the page the
// context names. Nothing without a readable PDF file or a page within it.
std::optional<PageOffer> page_offer(const vorn::SourceRef& source, const std::optional<std::string>& pdf);

// The offer as the page gets it: {"document", "page", "label" (text, empty without one),
// "unfinished": [{"range" ("3-20, 25"), "done", "total", "mode", "depth", "hint"}]}.
vorn::Json offer_payload(const PageOffer& offer);

// What the page asks for with "pages_run": {"range", "by": "pages" | "labels", "mode", "depth",
// "hint", "confirmed"}.
struct PageAsk {
    std::string range;
    bool by_labels = false;
    std::string mode = "textbook";
    std::string depth = "standard";
    std::string hint;
    bool confirmed = false;  // the learner has seen the estimate of a long range
};
// Reads a "pages_run" message; an empty range or the occlusion mode is refused (ValueError).
PageAsk page_ask(const vorn::Json& msg);

// How far a run got, as the window and the status item show it.
struct PageProgress {
    enum class State { preparing, confirm, running, done, stopped, failed };
    State state = State::preparing;
    std::string document;
    std::string range;          // "pages 12-18 (p. 10-16)"
    size_t pages_total = 0;     // pages of the range
    size_t pages_done = 0;      // done, before this run and in it (blank pages included)
    size_t requests_total = 0;  // requests of this run
    size_t requests_done = 0;
    size_t cards = 0;           // cards of the range, before this run and in it
    std::string continued;      // said when an earlier run had finished part of the range
    std::string estimate;       // what a long range costs, for the learner to agree to
    std::string notice;         // waits before another attempt, splits
    std::string error;          // why the run failed, in the learner's words
    std::optional<std::int64_t> remaining;  // the allowance the hosted service last reported left

    // "3 of 7 pages done · 1 of 3 requests · 4 cards so far".
    std::string line() const;
    // The status item's short form: "pages 3/7".
    std::string status_text() const;
    bool finished() const { return state == State::done || state == State::stopped || state == State::failed; }
    // {"state", "document", "range", "pages_total", "pages_done", "requests_total", "requests_done",
    // "cards", "line", "continued", "estimate", "notice", "error"}.
    vorn::Json to_json() const;
};
std::string to_string(PageProgress::State state);

// The learner-facing text of a failed batch ("Kind: message" as the core reports it): the
// capture window's texts for the hosted service, keys, connection and rate limits.
std::string page_failure_text(const std::vector<int>& pages, const std::string& failure);

// A failure to choose the pages (the core words it for the command line's --pages and --labels)
// in the window's words: what to type instead of which option to give, first letter capital.
std::string range_failure_text(std::string message);

// One run of a range, start to end, on the calling thread (a worker): the pages chosen, the
// journal of the session folder opened (a stopped run of the same range continues), the batches
// sent and each one's cards filed as awaiting review. `report` gets the progress after every
// step; `stop` is read between requests.
void run_page_range(const PageOffer& offer, const PageAsk& ask, const vorn::GenConfig& config, const vorn::Json& cfg,
                    const std::function<void(const PageProgress&)>& report, const std::atomic<bool>& stop);

// The application's one page-range run at a time. Every entry runs on the main loop; the run
// itself on a worker started through `start_worker`, whose progress comes back through `post`.
class PageRanges {
public:
    using Post = std::function<void(std::function<void()>)>;
    using Progress = std::function<void(const PageProgress&)>;
    PageRanges(Post post, Post start_worker, Progress on_progress);

    bool running() const { return running_; }
    // The latest progress (also of a finished run, until the next starts).
    const std::optional<PageProgress>& progress() const { return progress_; }

    // Starts a run (ValueError-kind vorn::Error while one runs).
    void start(const PageOffer& offer, const PageAsk& ask, const vorn::GenConfig& config, const vorn::Json& cfg);
    // Asks the run to stop after the requests in flight; what is done stays done.
    void stop();

private:
    Post post_, start_worker_;
    Progress on_progress_;
    bool running_ = false;
    std::optional<PageProgress> progress_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace tavrin
