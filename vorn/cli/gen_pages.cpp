// `vorn gen BOOK.pdf --pages 120-134 | --labels xii-xv | --chapter TITLE`: cards from a page range
// of a PDF, each naming its own page, label and breadcrumb. The range logic lives in
// vorn/chapters; this is the command around it: the plan a dry run prints, the question before a
// long range, the progress line, Ctrl+C, and the cards as text or as one JSON object per request.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "vorn/ai/gen_settings.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/chapters/batches.hpp"
#include "vorn/chapters/book.hpp"
#include "vorn/chapters/journal.hpp"
#include "vorn/chapters/page_run.hpp"
#include "vorn/chapters/page_selection.hpp"
#include "vorn/cli/cli.hpp"
#include "vorn/pdf/pdfmeta.hpp"
#include "vorn/settings/config.hpp"

namespace vorn::cli {

namespace {

using namespace vorn::chapters;
using Clock = std::chrono::steady_clock;

// A range longer than this is sent only after the learner agrees (or with --yes).
constexpr size_t ASK_ABOVE_PAGES = 20;

// Set by the signal handler and watched by run_batches. It is global because a signal handler gets
// no argument through which it could reach an object of ours.
std::atomic<bool> g_stop{false};

// Runs in signal context, where only a few calls are allowed: it sets the flag and uses write(),
// since std::cerr could be in the middle of output when the signal arrives.
void on_interrupt(int) {
    g_stop = true;
    // The array has its size at compile time, so sizeof less one is the length without the closing
    // zero and no strlen is needed.
    static const char text[] = "\nstopping after the requests in flight (Ctrl+C again stops at once)\n";
    // A failed write cannot be helped here; the result is taken only to quiet the compiler's
    // unused-result warning.
    ssize_t ignored = ::write(2, text, sizeof text - 1);
    (void)ignored;
}

// Ctrl+C asks the run to stop between requests; the handler is reset by its first call, so a
// second Ctrl+C ends the program at once (the journal is whole at every moment).
class InterruptHandler {
public:
    InterruptHandler() {
        // Cleared before the handler is installed: a stop left from an earlier run is forgotten,
        // while a Ctrl+C that arrives once the handler is in place is kept.
        g_stop = false;
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_);
    }
    // Puts back the action found at construction, also when the first Ctrl+C has already reset the
    // handler to the default.
    ~InterruptHandler() { sigaction(SIGINT, &old_, nullptr); }
    // A copy would restore the old action a second time, possibly while the first object still
    // needs its handler.
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

private:
    struct sigaction old_ {};
};

// Puts a comma before a digit when the digits from there to the end are a multiple of three, but
// not before the first. For 1234567 that is at i = 1 (six left) and i = 4 (three left), giving
// "1,234,567"; 100 stays as it is. The sign is taken off first so that it does not count as a
// digit.
std::string grouped(std::int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return (n < 0 ? "-" : "") + out;
}

// Only exactly one takes the singular: "1 page", "0 pages", "1,200 pages".
std::string count(std::int64_t n, const char* one, const char* many) {
    return grouped(n) + " " + (n == 1 ? one : many);
}

std::string pages_phrase(const std::vector<int>& pages) {
    return (pages.size() == 1 ? "page " : "pages ") + describe_pages(pages);
}

// "pages 120-123 (p. 97-100)".
std::string pages_with_labels(const std::vector<int>& pages, const Book& book) {
    // Without printed labels the bracket is left out, not shown empty.
    std::string printed = describe_labels(pages, book.labels);
    return pages_phrase(pages) + (printed.empty() ? "" : " (p. " + printed + ")");
}

// Under a minute it shows seconds, at least one, so 0.2 gives "1 s". From 60 on it rounds to whole
// minutes: 89 gives "1 min" and 90 gives "2 min".
std::string duration_text(double seconds) {
    if (seconds < 60) return std::to_string(std::max(1, static_cast<int>(std::lround(seconds)))) + " s";
    return std::to_string(static_cast<int>(std::lround(seconds / 60))) + " min";
}

// Keeps the order of `pages`. It is used both ways round: taking the done pages away leaves what
// is to be sent, and taking those away leaves what is done.
std::vector<int> without(const std::vector<int>& pages, const std::set<int>& done) {
    std::vector<int> out;
    for (int p : pages)
        if (!done.count(p)) out.push_back(p);
    return out;
}

// `e` must be the estimate of these same `batches`: the two lists are walked by one index, and the
// labels come from the batch while the figures come from the estimate.
Json figures_json(const Estimate& e, const std::vector<Batch>& batches) {
    Json list = Json::array();
    for (size_t i = 0; i < e.batches.size(); ++i) {
        const BatchFigures& f = e.batches[i];
        Json b = Json::object();
        b["pages"] = f.pages;
        Json labels = Json::array();
        // A page without a label gives null, so the labels keep the count and order of the batch's
        // pages.
        for (const BookPage& p : batches[i].pages) labels.push_back(p.label ? Json(*p.label) : Json(nullptr));
        b["labels"] = std::move(labels);
        b["sections"] = f.sections;
        b["chars"] = f.chars;
        b["images"] = f.images;
        b["input_tokens"] = f.input_tokens;
        list.push_back(std::move(b));
    }
    return list;
}

// The plan of a dry run, or the summary shown before asking.
void print_plan(std::ostream& out, const Book& book, const std::vector<int>& pages, const std::vector<int>& blank,
                const std::vector<Batch>& batches, const Estimate& e, bool detailed) {
    // The caller picks the stream: a dry run prints the plan as its result on standard output,
    // while the summary before the question goes to standard error.
    out << book.document << ": " << pages_with_labels(pages, book) << ", " << count(static_cast<std::int64_t>(batches.size()), "request", "requests") << "\n";
    if (detailed) {
        for (size_t i = 0; i < e.batches.size(); ++i) {
            // Each request must list at least one section, since front() on an empty list is
            // undefined. Pages ahead of any chapter come with an empty title, which is printed as
            // "before the first chapter".
            const BatchFigures& f = e.batches[i];
            out << "  " << i + 1 << ". " << pages_with_labels(f.pages, book) << "  " << count(static_cast<std::int64_t>(f.chars), "character", "characters");
            if (f.images) out << ", " << count(f.images, "image", "images");
            // The first section, and how many more the request carries.
            const std::string& first = f.sections.front();
            out << "  [" << (first.empty() ? "before the first chapter" : first);
            if (f.sections.size() > 1) out << "; " << f.sections.size() - 1 << " more";
            out << "]\n";
        }
    }
    if (!blank.empty()) out << "  left out, nothing on them: " << pages_phrase(blank) << "\n";
    out << "in all: " << count(static_cast<std::int64_t>(e.pages), "page", "pages") << ", "
        << count(static_cast<std::int64_t>(e.chars), "character", "characters") << ", " << count(e.images, "image", "images")
        << "; about " << grouped(e.input_tokens) << " input tokens and at most " << grouped(e.output_tokens_max)
        << " output tokens";
    if (e.units) out << "; " << count(e.units, "allowance unit", "allowance units") << " on the hosted service (one per request)";
    out << "\n";
}

// Prints what arrives, and on a terminal keeps a progress line under it on standard error.
class Printer {
public:
    // Keeps a reference to `book`, which must outlive the printer. `pages_total` is the number of
    // pages that will really be delivered, and the clock for the time left starts here.
    Printer(const Book& book, bool json, bool save, size_t pages_total)
        : book_(book), json_(json), save_(save), pages_total_(pages_total), terminal_(isatty(2) == 1),
          start_(Clock::now()) {}

    // As in delivered(), the order is lock, clear, print, draw: the text takes the place of the
    // progress line, which then reappears below it. The private methods expect the lock to be held
    // already and must not take it, as std::mutex is not recursive.
    void notice(const std::string& text) {
        std::lock_guard lock(mutex_);
        clear();
        std::cerr << "[pages] " << text << "\n";
        draw();
    }

    void delivered(const Delivery& d) {
        std::lock_guard lock(mutex_);
        clear();
        if (json_) print_json(d);
        else print_text(d);
        // Standard output is buffered. Without the flush the cards could reach the terminal after
        // the progress line drawn next on standard error, and spoil it.
        std::cout.flush();
        ++requests_;
        // Answers arrive out of order; the allowance only goes down, so the least is the latest.
        if (d.result.remaining) remaining_ = std::min(*d.result.remaining, remaining_.value_or(*d.result.remaining));
        // A request counts its pages as done even when it brought no cards, so the progress line
        // still reaches the total.
        pages_done_ += d.batch.pages.size();
        cards_ += d.cards.size();
        draw();
    }

    void start() {
        std::lock_guard lock(mutex_);
        draw();
    }

    // Takes the progress line away, so that what is printed next starts on a clean line.
    void finish() {
        std::lock_guard lock(mutex_);
        clear();
        shown_ = false;
    }

    // This and remaining() read without the lock, so they are for after the run, when no more
    // deliveries arrive.
    size_t cards() const { return cards_; }
    // The allowance the hosted service last reported left.
    std::optional<std::int64_t> remaining() const { return remaining_; }

private:
    // Goes back to the start of the line and erases to its end. `shown_` is set only by draw() on
    // a terminal, so the control codes do not end up in redirected output.
    void clear() {
        if (shown_) std::cerr << "\r\033[K" << std::flush;
        shown_ = false;
    }

    // The line is left without a newline so that clear() can erase it in place.
    void draw() {
        if (!terminal_) return;
        std::string line = "[pages] " + grouped(static_cast<std::int64_t>(pages_done_)) + " of " +
                           count(static_cast<std::int64_t>(pages_total_), "page", "pages") + " done, " +
                           count(static_cast<std::int64_t>(requests_), "request", "requests") + ", " +
                           count(static_cast<std::int64_t>(cards_), "card", "cards");
        // The time left needs at least one finished page to divide by, and is dropped once all are
        // done. With 10 of 40 pages done in 60 s it is 60 / 10 * 30 = 180 s, shown as "3 min".
        if (pages_done_ > 0 && pages_done_ < pages_total_) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
            line += ", about " + duration_text(elapsed / pages_done_ * (pages_total_ - pages_done_)) + " left";
        }
        std::cerr << line << std::flush;
        shown_ = true;
    }

    // Card i of the generation and entry i of `d.cards` are the same card: the wording comes from
    // the first, the tags and the source from the second. Both lists must keep the same order and
    // length.
    void print_text(const Delivery& d) {
        const GenResult& r = d.result;
        std::cout << "[" << r.model << " " << fixed(r.latency_s, 1) << "s in=" << r.input_tokens
                  << " out=" << r.output_tokens << "] " << pages_with_labels(d.batch.page_numbers(), book_) << ": "
                  << r.generation.source_summary << "\n";
        for (size_t i = 0; i < r.generation.cards.size(); ++i) {
            const CardDraft& c = r.generation.cards[i];
            const SourceRef& s = d.cards[i].source;
            // The count runs on over the whole run: after a first answer with three cards, the
            // next one begins at #4. Numbers follow arrival, not page order.
            ++numbered_;
            std::cout << "\n#" << numbered_ << " " << to_string(c.kind) << "  conf=" << fixed(c.confidence, 2) << "  ["
                      << c.section_title << "]  tags=" << bracketed(d.cards[i].tags) << "\n";
            std::cout << "  page " << s.page_index.value_or(0);
            if (s.page_label) std::cout << " (p. " << *s.page_label << ")";
            if (!s.breadcrumb.empty()) std::cout << " · " << s.breadcrumb;
            std::cout << "\n  " << c.text << "\n";
            if (!c.answer.empty()) std::cout << "  -> " << c.answer << "\n";
            if (!c.extra.empty()) std::cout << "  extra: " << c.extra << "\n";
            if (!c.rationale.empty()) std::cout << "  why: " << c.rationale << "\n";
        }
        std::cout << "\n";
    }

    // Writes one object for each delivery, as it arrives. A reader has to go by "pages", since
    // answers may come in another order than the book's.
    void print_json(const Delivery& d) {
        const GenResult& r = d.result;
        Json out = Json::object();
        out["pages"] = d.batch.page_numbers();
        out["latency_s"] = std::round(r.latency_s * 100.0) / 100.0;
        out["in"] = r.input_tokens;
        out["out"] = r.output_tokens;
        out["model"] = r.model;
        // Left out when the service reported no allowance, unlike the page index and label below,
        // which become null.
        if (r.remaining) out["remaining"] = *r.remaining;
        Json cards = Json::array();
        for (size_t i = 0; i < r.generation.cards.size(); ++i) {
            Json c = r.generation.cards[i].to_object();
            const SourceRef& s = d.cards[i].source;
            // An id is given only with --save.
            if (save_) c["id"] = d.cards[i].id;
            Json source = Json::object();
            source["document"] = s.document;
            source["page_index"] = s.page_index ? Json(*s.page_index) : Json(nullptr);
            source["page_label"] = s.page_label ? Json(*s.page_label) : Json(nullptr);
            source["breadcrumb"] = s.breadcrumb;
            if (!s.image.empty()) source["image"] = s.image;
            c["source"] = std::move(source);
            cards.push_back(std::move(c));
        }
        out["cards"] = std::move(cards);
        out["source_summary"] = r.generation.source_summary;
        out["hint_addressed"] = r.generation.hint_addressed;
        Json figures = Json::array();
        for (const Figure& f : r.generation.figures) figures.push_back(f.to_object());
        out["figures"] = std::move(figures);
        std::cout << dump_line(out) << "\n";
    }

    const Book& book_;
    const bool json_, save_;
    const size_t pages_total_;
    const bool terminal_;
    const Clock::time_point start_;
    std::mutex mutex_;
    bool shown_ = false;
    size_t requests_ = 0, pages_done_ = 0, cards_ = 0, numbered_ = 0;
    std::optional<std::int64_t> remaining_;
};

// Asks on the terminal whether to send a long range; true for yes.
bool agreed(const std::string& question) {
    // Asked on standard error, which keeps standard output for the cards. End of input and
    // anything but the four accepted spellings mean no, so just pressing Enter declines.
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

}  // namespace

// Selects the pages, takes away those the journal has as done, groups the rest into requests, and
// then prints the plan (a dry run) or sends them. Returns 0 when no page is left over, 1 when the
// learner declines or pages remain, and 130 when the only cause is Ctrl+C.
int cmd_gen_pages(const Options& opts) {
    const GenOptions& o = opts.gen;
    Json cfg = load_config();
    const Book book = Book::open(*o.image);

    std::vector<int> pages;
    // One of the three must be set, as cmd_gen has checked through page_range(); the last branch
    // reads the chapter without testing it.
    if (o.pages) pages = pages_by_number(*o.pages, book.page_count);
    else if (o.labels) pages = pages_by_label(*o.labels, book.labels);
    else pages = pages_of_chapter(*o.chapter, book.outline, book.page_count);

    RunRequest request;
    request.mode = o.mode;
    request.depth = o.depth;
    request.hint = o.hint;
    request.app = o.app;
    request.document = o.document.empty() ? book.document : o.document;
    request.resource_field = resource_field_for(request.document, cfg);
    request.config = gen_config(cfg);

    // Built from the whole selection, not from what is left of it, so the same command finds its
    // journal again after a partial run. The number of parallel requests is not part of it and may
    // differ between runs.
    const RunIdentity identity = RunIdentity::of(book.pdf, pages, o.mode, o.depth, o.hint, o.save);
    Journal journal = Journal::open(identity, !o.dry_run);
    // The session is that of the journal's day, not of today: a run begun before midnight and
    // continued after it files all its cards together.
    const Session session(journal.day());
    // Has to come before the done pages are read. A dry run leaves the journal alone, which is why
    // `done` below is also emptied by --restart: the plan then shows the whole range.
    if (o.restart && !o.dry_run) journal.restart();
    if (o.save && !o.dry_run) {
        // Cards left half filed are completed before the journal is asked for its done pages and
        // its card count.
        if (size_t n = journal.finish_unfinished(session))
            std::cerr << "[pages] filed " << count(static_cast<std::int64_t>(n), "card", "cards")
                      << " that a stopped run had left half filed\n";
    }
    if (o.save && !o.dry_run) request.tags = session.pinned_tags();

    const std::set<int> done = o.restart ? std::set<int>{} : journal.done_pages();
    // With pages 120-123 selected and 120 and 121 done, 122 and 123 remain; only these are read,
    // estimated and sent.
    const std::vector<int> remaining = without(pages, done);
    if (remaining.empty()) {
        std::cerr << "[pages] every page of " << pages_phrase(pages) << " is done already ("
                  << count(static_cast<std::int64_t>(journal.done_cards()), "card", "cards") << "; journal "
                  << journal.path().string() << "); --restart generates them again\n";
        return 0;
    }
    if (!done.empty())
        std::cerr << "[pages] continuing the run of " << journal.day() << ": "
                  << pages_phrase(without(pages, std::set<int>(remaining.begin(), remaining.end()))) << " done already ("
                  << count(static_cast<std::int64_t>(journal.done_cards()), "card", "cards") << "); sending "
                  << pages_phrase(remaining) << "\n";

    // Only the remaining pages are read, at the image size the configuration allows.
    const PagesRead read = read_pages(book, remaining, request.config.max_image_px);
    const std::vector<Batch> batches = make_batches(read.pages, limits_for_depth(o.depth));
    std::vector<int> blank;
    for (const BookPage& p : read.pages)
        if (p.kind == PageKind::blank) blank.push_back(p.index);
    const Estimate est = estimate(batches, request);

    if (o.dry_run) {
        if (o.json) {
            Json j = Json::object();
            // "pages" is the whole selection here, with the finished ones apart in "done_pages";
            // the text plan covers the remaining pages only.
            j["pdf"] = book.pdf;
            j["pages"] = pages;
            j["done_pages"] = std::vector<int>(done.begin(), done.end());
            j["blank_pages"] = blank;
            j["batches"] = figures_json(est, batches);
            j["requests"] = batches.size();
            j["chars"] = est.chars;
            j["images"] = est.images;
            j["input_tokens"] = est.input_tokens;
            j["output_tokens_max"] = est.output_tokens_max;
            j["units"] = est.units;
            std::cout << dump_config(j) << "\n";
        } else {
            print_plan(std::cout, book, remaining, blank, batches, est, true);
        }
        return 0;
    }

    // Exactly 20 remaining pages go without a question and 21 need one. Blank pages count here,
    // although they are not sent.
    if (remaining.size() > ASK_ABOVE_PAGES && !o.yes) {
        // The question appears on standard error and its answer is read from standard input, so
        // both must be terminals. In a script this fails with a message instead of waiting for an
        // answer nobody gives.
        if (isatty(0) != 1 || isatty(2) != 1)
            throw Error("ValueError", std::to_string(remaining.size()) + " pages would be sent in " +
                                          count(static_cast<std::int64_t>(batches.size()), "request", "requests") +
                                          ": add --yes to send them without asking (--dry-run shows the estimate)");
        print_plan(std::cerr, book, remaining, blank, batches, est, false);
        // Declining returns before the journal is touched, so not even the blank pages are marked
        // as done.
        if (!agreed("Send " + count(static_cast<std::int64_t>(batches.size()), "request", "requests") + " for " +
                    count(static_cast<std::int64_t>(remaining.size()), "page", "pages") + "?")) {
            std::cerr << "nothing was sent\n";
            return 1;
        }
    }

    // Pages with nothing on them are finished without a request.
    if (!blank.empty()) journal.done(blank, 0);

    // A book read for the first time: its page-text cache is built meanwhile, for the next run and
    // for page lookups.
    std::thread cache_build;
    // The thread gets its own copy of the path.
    if (!read.from_cache)
        cache_build = std::thread([pdf = book.pdf] {
            // An exception that leaves a thread's function ends the whole program, so it has to be
            // caught inside.
            try {
                pdfmeta::_page_texts(pdf);
            } catch (const std::exception&) {
                // Only a speed-up for later commands; this run has its pages.
            }
        });

    // Blank pages are taken off because they are never delivered; counted in, the progress line
    // could not reach its total.
    Printer printer(book, o.json, o.save, remaining.size() - blank.size());
    RunEvents events;
    // Both callbacks refer to `printer`, which is declared before the run and outlives it.
    events.delivered = [&](const Delivery& d) { printer.delivered(d); };
    events.notice = [&](const std::string& text) { printer.notice(text); };
    SendPolicy policy;
    policy.parallel = o.parallel;
    RunOutcome outcome;
    {
        // Ctrl+C asks for an orderly stop only inside this block; before and after it the signal
        // has its usual effect.
        InterruptHandler interrupts;
        printer.start();
        try {
            // Without --save no session is passed. `g_stop` goes by reference, so the run sees a
            // Ctrl+C that comes while it is working.
            outcome = run_batches(book, batches, request, journal, o.save ? &session : nullptr, policy, events, g_stop);
        } catch (...) {
            // The error is passed on only after the progress line is gone and the cache thread
            // joined: unwinding past a joinable std::thread would end the program before guarded()
            // could print the message.
            printer.finish();
            if (cache_build.joinable()) cache_build.join();
            throw;
        }
        printer.finish();
    }
    // On a first reading the command may wait here for the cache, after the cards have been
    // printed.
    if (cache_build.joinable()) cache_build.join();

    std::cout.flush();
    // With --json standard output carries only the objects, one for each request, so the closing
    // remarks go to standard error.
    std::ostream& summary = o.json ? std::cerr : std::cout;
    if (o.save && outcome.cards > 0)
        summary << "saved " << outcome.cards << " card(s) to " << session.dir().string() << "\n";
    else if (outcome.requests > 0 && outcome.cards == 0)
        summary << "no cards came back for " << pages_phrase(remaining) << "\n";
    if (outcome.units > 0) {
        std::cerr << "[pages] " << count(outcome.units, "allowance unit", "allowance units") << " used";
        if (printer.remaining()) std::cerr << ", " << grouped(*printer.remaining()) << " left";
        std::cerr << "\n";
    }
    // Worked out from the journal and not from the outcome, so it covers pages whose request
    // failed as well as those never sent.
    const std::vector<int> left = without(remaining, journal.done_pages());
    for (const auto& [failed_pages, why] : outcome.failed)
        std::cerr << "vorn: " << pages_phrase(failed_pages) << " failed: " << why << "\n";
    if (!left.empty()) {
        std::cerr << "vorn: " << pages_phrase(left) << " not done"
                  << (outcome.stopped ? " (stopped)" : "") << "; run the same command again to continue with them\n";
        // 130 is the shell convention for a program ended by Ctrl+C (128 plus signal 2). A failed
        // request outweighs the stop and gives 1.
        return outcome.stopped && outcome.failed.empty() ? 130 : 1;
    }
    return 0;
}

}  // namespace vorn::cli
