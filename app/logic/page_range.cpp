/*
 * Carries a page-range request from the capture window through to filed cards. page_offer checks
 * the PDF and its page, page_ask turns the page's message into a PageAsk, and run_page_range
 * chooses the pages, consults the journal, sends the batches and reports a PageProgress after each
 * step. PageRanges runs that function on a worker and posts copies of the progress to the main
 * loop, where running_ and progress_ are changed. The atomic stop flag is what the two threads
 * share. Exceptions leave run_page_range and become a failed progress in PageRanges::start.
 */
#include "app/logic/page_range.hpp"

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <iostream>
#include <set>

#include "app/logic/texts.hpp"
#include "vorn/ai/hosted.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/chapters/batches.hpp"
#include "vorn/chapters/book.hpp"
#include "vorn/chapters/journal.hpp"
#include "vorn/chapters/page_run.hpp"
#include "vorn/chapters/page_selection.hpp"
#include "vorn/pdf/pdfmeta.hpp"
#include "vorn/settings/config.hpp"

namespace tavrin {

using vorn::Json;
namespace fs = std::filesystem;
namespace ch = vorn::chapters;

namespace {

// A comma goes before a digit when the number of digits still to write is a multiple of three; the
// test on i keeps one from leading. For 1234567 that happens at i = 1 (six left) and i = 4 (three
// left), giving 1,234,567.
std::string grouped(std::int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return (n < 0 ? "-" : "") + out;
}

std::string count(std::int64_t n, const char* one, const char* many) { return grouped(n) + " " + (n == 1 ? one : many); }

std::string pages_phrase(const std::vector<int>& pages) {
    return (pages.size() == 1 ? "page " : "pages ") + ch::describe_pages(pages);
}

// The bracketed part is dropped when describe_labels returns no text, so a book without printed
// labels reads just "pages 12-18".
std::string pages_with_labels(const std::vector<int>& pages, const ch::Book& book) {
    std::string printed = ch::describe_labels(pages, book.labels);
    return pages_phrase(pages) + (printed.empty() ? "" : " (p. " + printed + ")");
}

// A missing key and a value that is not text both come back empty, which lets page_ask treat them
// alike and keep its defaults.
std::string text_member(const Json& msg, const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<PageOffer> page_offer(const vorn::SourceRef& source, const std::optional<std::string>& pdf) {
    // Page indexes count from 1. The upper bound has to wait until the file has been opened and
    // its pages counted.
    if (!pdf || !source.page_index || *source.page_index < 1) return std::nullopt;
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing. The extension
    // is lowered first, so BOOK.PDF is accepted too.
    if (!fs::is_regular_file(*pdf, ec) || vorn::uni::lower(fs::path(*pdf).extension().string()) != ".pdf")
        return std::nullopt;
    int pages = 0;
    // A PDF that cannot be opened or counted means no offer at all; the reason goes to the error
    // log only.
    try {
        pages = vorn::pdfmeta::page_count(*vorn::pdfmeta::_open(*pdf));
    } catch (const std::exception& e) {
        std::cerr << "[pages] " << *pdf << ": " << kind_and_message(e) << std::endl;
        return std::nullopt;
    }
    if (*source.page_index > pages) return std::nullopt;
    PageOffer offer;
    offer.pdf = *pdf;
    offer.document = fs::path(*pdf).filename().string();
    offer.page = static_cast<int>(*source.page_index);
    offer.label = vorn::pdfmeta::page_label(*pdf, offer.page);
    // Stopped runs are an extra: if looking for them fails, the offer is still returned, with
    // whatever was added to the list before the failure.
    try {
        for (const ch::RunLeft& run : ch::unfinished_runs(*pdf)) {
            size_t done = 0;
            // Counts within the run's own page list, so pages outside it do not add to the figure
            // shown against the total.
            for (int p : run.identity.pages) done += run.done.count(p);
            offer.unfinished.push_back({run.identity.pages, done, run.identity.mode, run.identity.depth, run.identity.hint});
        }
    } catch (const std::exception& e) {
        std::cerr << "[pages] looking for stopped runs: " << kind_and_message(e) << std::endl;
    }
    return offer;
}

Json offer_payload(const PageOffer& offer) {
    Json unfinished = Json::array();
    for (const PageOffer::Left& run : offer.unfinished)
        unfinished.push_back(Json{{"range", ch::describe_pages(run.pages)},
                                  {"done", run.done},
                                  {"total", run.pages.size()},
                                  {"mode", run.mode},
                                  {"depth", run.depth},
                                  {"hint", run.hint}});
    return Json{{"document", offer.document},
                {"page", offer.page},
                {"label", offer.label.value_or("")},
                {"unfinished", std::move(unfinished)}};
}

// Fields that are absent or empty leave PageAsk's defaults in place: a message with only a range
// asks for the textbook mode at standard depth. Whatever is refused is thrown before a run is
// started.
PageAsk page_ask(const Json& msg) {
    PageAsk ask;
    ask.range = vorn::uni::trim(text_member(msg, "range"));
    // The range is trimmed before this test, so one made of spaces is refused like an empty one.
    if (ask.range.empty()) throw vorn::Error("ValueError", PAGES_NEED_RANGE);
    // Anything but exactly "labels" means page numbers.
    ask.by_labels = text_member(msg, "by") == "labels";
    if (std::string mode = text_member(msg, "mode"); !mode.empty()) ask.mode = mode;
    if (ask.mode == "image_occlusion") throw vorn::Error("ValueError", PAGES_NO_OCCLUSION);
    if (std::string depth = text_member(msg, "depth"); !depth.empty()) ask.depth = depth;
    if (ask.depth != "core" && ask.depth != "standard" && ask.depth != "exhaustive")
        throw vorn::Error("ValueError", "unknown depth \"" + ask.depth + "\"");
    ask.hint = vorn::uni::trim(text_member(msg, "hint"));
    auto confirmed = msg.find("confirmed");
    // Only a JSON true counts; the text "true" or the number 1 still leads to the estimate for a
    // long range.
    ask.confirmed = confirmed != msg.end() && confirmed->is_boolean() && confirmed->get<bool>();
    return ask;
}

std::string to_string(PageProgress::State state) {
    switch (state) {
        case PageProgress::State::preparing: return "preparing";
        case PageProgress::State::confirm: return "confirm";
        case PageProgress::State::running: return "running";
        case PageProgress::State::done: return "done";
        case PageProgress::State::stopped: return "stopped";
        case PageProgress::State::failed: return "failed";
    }
    // Reached only for a value outside the enumerators, since each of them returns from the
    // switch.
    return "preparing";
}

// The request part is left out while requests_total is 0, as when an earlier run did everything: 7
// pages and 12 cards then read "7 of 7 pages done · 12 cards". The words "so far" appear only
// while running.
std::string PageProgress::line() const {
    if (state == State::preparing) return "Reading the pages\u2026";
    std::string out = grouped(static_cast<std::int64_t>(pages_done)) + " of " +
                      count(static_cast<std::int64_t>(pages_total), "page", "pages") + " done";
    if (requests_total > 0)
        out += " \u00B7 " + grouped(static_cast<std::int64_t>(requests_done)) + " of " +
               count(static_cast<std::int64_t>(requests_total), "request", "requests");
    out += " \u00B7 " + count(static_cast<std::int64_t>(cards), "card", "cards") + (state == State::running ? " so far" : "");
    return out;
}

std::string PageProgress::status_text() const {
    return "pages " + std::to_string(pages_done) + "/" + std::to_string(pages_total);
}

Json PageProgress::to_json() const {
    return Json{{"state", to_string(state)},
                {"document", document},
                {"range", range},
                {"pages_total", pages_total},
                {"pages_done", pages_done},
                {"requests_total", requests_total},
                {"requests_done", requests_done},
                {"cards", cards},
                {"line", line()},
                {"continued", continued},
                {"estimate", estimate},
                {"notice", notice},
                {"error", error}};
}

std::string page_failure_text(const std::vector<int>& pages, const std::string& failure) {
    // The core reports "Kind: message"; the capture window's rules read the failure itself.
    std::string kind = "RuntimeError", message = failure;
    // The text before the first ": " is taken as the kind only if it holds no space. "HostedError:
    // limit reached" has its colon at 11 and first space at 12, so it splits; "could not read:
    // page 4" has a space at 5, so it stays whole under RuntimeError.
    if (size_t colon = failure.find(": "); colon != std::string::npos && colon > 0 &&
                                            failure.find(' ') > colon) {
        kind = failure.substr(0, colon);
        message = failure.substr(colon + 2);
    }
    // The core hands over text, so the exception is rebuilt here for friendly; the hosted kind
    // gets its own class and the rest carry their kind as a string.
    std::string text = kind == "HostedError" ? friendly(vorn::HostedError(message)) : friendly(vorn::Error(kind, message));
    std::string head = pages.empty() ? std::string() : pages_phrase(pages) + ": ";
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    if (!head.empty()) head[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(head[0])));
    return head + text;
}

// Swaps each command-line phrase for the window's wording and leaves the rest alone: "--pages
// takes numbers from 1 to 40" becomes "Type numbers from 1 to 40". A message with none of the
// phrases changes only in its first letter.
std::string range_failure_text(std::string message) {
    static const std::pair<const char*, const char*> WORDS[] = {
        {"--pages takes page numbers such as 120-134,140", "type page numbers such as 12-18, 21"},
        {"--pages takes numbers from", "type numbers from"},
        {"--pages takes a list such as 120-134,140", "type a list such as 12-18, 21"},
        {"--labels takes a list such as xii-xv,3", "type a list such as xii-xv, 3"},
        {"with --pages", "by page numbers"},
    };
    for (const auto& [option, words] : WORDS)
        for (size_t at = message.find(option); at != std::string::npos; at = message.find(option, at + std::strlen(words)))
            message.replace(at, std::strlen(option), words);
    // Only ASCII a to z is raised; the first byte of a longer UTF-8 character is left untouched.
    if (!message.empty() && message[0] >= 'a' && message[0] <= 'z') message[0] = static_cast<char>(message[0] - 'a' + 'A');
    return message;
}

// Works in two stages. A long unconfirmed range ends early with the confirm state and an estimate;
// the confirmed request is a fresh call that chooses and reads the pages again. Otherwise the
// journal is opened, what is left is sent, and the last report carries a finished state. Errors in
// choosing pages or opening the book or journal are thrown to the caller.
void run_page_range(const PageOffer& offer, const PageAsk& ask, const vorn::GenConfig& config, const Json& cfg,
                    const std::function<void(const PageProgress&)>& report, const std::atomic<bool>& stop) {
    PageProgress p;
    p.document = offer.document;
    report(p);

    const ch::Book book = ch::Book::open(offer.pdf);
    const std::vector<int> pages =
        ask.by_labels ? ch::pages_by_label(ask.range, book.labels) : ch::pages_by_number(ask.range, book.page_count);
    p.range = pages_with_labels(pages, book);
    p.pages_total = pages.size();

    ch::RunRequest request;
    request.mode = ask.mode;
    request.depth = ask.depth;
    request.hint = ask.hint;
    request.document = book.document;
    // Looked up from request.document, so the document must be set first.
    request.resource_field = vorn::resource_field_for(request.document, cfg);
    request.config = config;
    request.awaiting_review = true;

    // The same run as `vorn gen BOOK.pdf --pages … --save`: one journal, so that neither files a
    // page twice.
    const ch::RunIdentity identity = ch::RunIdentity::of(book.pdf, pages, ask.mode, ask.depth, ask.hint, true);
    // Gives the range minus the set passed in, in the order of the range.
    auto remaining_of = [&](const std::set<int>& done) {
        std::vector<int> out;
        for (int page : pages)
            if (!done.count(page)) out.push_back(page);
        return out;
    };

    // The limit is tested on the whole range and then on what is left. With 30 pages of which 15
    // are done, 15 remain and the run goes ahead; with 25 of which 2 are done, 23 remain and the
    // learner is asked.
    if (pages.size() > PAGES_CONFIRM_ABOVE && !ask.confirmed) {
        // A long range: the learner sees what it costs first; nothing is written yet.
        const ch::Journal seen = ch::Journal::open(identity, false);
        const std::vector<int> remaining = remaining_of(seen.done_pages());
        if (remaining.size() > PAGES_CONFIRM_ABOVE) {
            // Reading and batching here use the same calls and limits as the real run below, so
            // the request count shown is based on the actual pages.
            const ch::PagesRead read = ch::read_pages(book, remaining, config.max_image_px);
            const std::vector<ch::Batch> batches = ch::make_batches(read.pages, ch::limits_for_depth(ask.depth));
            const ch::Estimate e = ch::estimate(batches, request);
            p.state = PageProgress::State::confirm;
            p.pages_done = pages.size() - remaining.size();
            p.requests_total = batches.size();
            // The allowance clause is added only when the estimate has units.
            p.estimate = count(static_cast<std::int64_t>(remaining.size()), "page", "pages") + " in " +
                         count(static_cast<std::int64_t>(batches.size()), "request", "requests") + ": about " +
                         grouped(e.input_tokens) + " input tokens and at most " + grouped(e.output_tokens_max) +
                         " output tokens" +
                         (e.units ? "; " + count(e.units, "capture", "captures") + " of your allowance" : std::string());
            report(p);
            return;
        }
    }

    ch::Journal journal = ch::Journal::open(identity, true);
    // The session is the one for the journal's day, not for a date taken from the clock here.
    const vorn::Session session(journal.day());
    // Comes before done_pages and done_cards are read, so that the counts below follow whatever
    // this settles.
    journal.finish_unfinished(session);
    request.tags = session.pinned_tags();
    const std::set<int> done = journal.done_pages();
    const std::vector<int> remaining = remaining_of(done);
    p.pages_done = pages.size() - remaining.size();
    p.cards = journal.done_cards();
    // With nothing done earlier, continued stays empty. In the second case remaining_of is turned
    // round: given the remaining pages as its set, it returns the finished ones. For pages 3 to 6
    // with 5 and 6 remaining, it gives 3 and 4.
    if (!done.empty() && remaining.empty())
        p.continued = "Every page was done by an earlier run (" + count(static_cast<std::int64_t>(p.cards), "card", "cards") + ")";
    else if (!done.empty())
        p.continued = "Continuing an earlier run: " + pages_phrase(remaining_of(std::set<int>(remaining.begin(), remaining.end()))) +
                      " done already (" + count(static_cast<std::int64_t>(p.cards), "card", "cards") + ")";

    const ch::PagesRead read = ch::read_pages(book, remaining, config.max_image_px);
    const std::vector<ch::Batch> batches = ch::make_batches(read.pages, ch::limits_for_depth(ask.depth));
    std::vector<int> blank;
    for (const ch::BookPage& page : read.pages)
        if (page.kind == ch::PageKind::blank) blank.push_back(page.index);
    // Blank pages are journalled with no cards, so a later run of the same range finds them done.
    if (!blank.empty()) journal.done(blank, 0);
    // Without this a range with blank pages would end below pages_total and be reported as
    // stopped.
    p.pages_done += blank.size();
    p.requests_total = batches.size();
    p.state = PageProgress::State::running;
    report(p);

    ch::RunEvents events;
    // Each delivery adds to counts that already include earlier runs and blank pages. It also
    // clears the notice, since a wait or split it spoke of is out of date once an answer has come.
    events.delivered = [&](const ch::Delivery& d) {
        p.pages_done += d.batch.pages.size();
        p.requests_done += 1;
        p.cards += d.cards.size();
        // Answers arrive out of order; the allowance only goes down, so the least is the latest.
        if (d.result.remaining) p.remaining = std::min(*d.result.remaining, p.remaining.value_or(*d.result.remaining));
        p.notice.clear();
        report(p);
    };
    events.notice = [&](const std::string& text) {
        p.notice = text;
        report(p);
    };
    const ch::RunOutcome outcome = ch::run_batches(book, batches, request, journal, &session, ch::SendPolicy{}, events, stop);
    p.notice.clear();
    // Failure outranks stopping: a run that was stopped but also had failed batches ends as
    // failed. Every failure is logged, while the window gets the first one only.
    if (!outcome.failed.empty()) {
        p.state = PageProgress::State::failed;
        for (const auto& [failed_pages, why] : outcome.failed) {
            std::cerr << "[pages] " << pages_phrase(failed_pages) << " failed: " << why << std::endl;
            if (p.error.empty()) p.error = page_failure_text(failed_pages, why);
        }
    } else if (outcome.stopped || p.pages_done < p.pages_total) {
        // Also covers a run that ends short without a failure, such as 6 of 7 pages done.
        p.state = PageProgress::State::stopped;
    } else {
        p.state = PageProgress::State::done;
    }
    report(p);
}

PageRanges::PageRanges(Post post, Post start_worker, Progress on_progress)
    : post_(std::move(post)), start_worker_(std::move(start_worker)), on_progress_(std::move(on_progress)) {}

// Marks the run as started and shows an empty first progress before the worker begins, so a second
// start is refused from this point on.
void PageRanges::start(const PageOffer& offer, const PageAsk& ask, const vorn::GenConfig& config, const Json& cfg) {
    if (running_) throw vorn::Error("ValueError", PAGES_RUNNING);
    running_ = true;
    // Each run gets its own flag, so an earlier stop does not carry over into it. The worker holds
    // a shared pointer, which keeps the flag alive after stop_ is replaced.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    PageProgress first;
    first.document = offer.document;
    progress_ = first;
    on_progress_(first);
    // The arguments are captured by value because the worker may outlast the caller's objects.
    // Only this is a bare pointer, so the PageRanges object has to outlive the worker and the
    // posted calls.
    start_worker_([this, offer, ask, config, cfg, stop = stop_] {
        auto deliver = [this](const PageProgress& p) {
            post_([this, p] {
                // The confirm state frees the slot too, though finished() leaves it out: the
                // worker's run is over and the confirmed request arrives as a new start. The flag
                // is cleared before on_progress_, so that callback already sees the run as ended.
                if (p.finished() || p.state == PageProgress::State::confirm) running_ = false;
                progress_ = p;
                on_progress_(p);
            });
        };
        // Keeps the latest snapshot, so a failure is reported with the range and counts reached so
        // far instead of zeros.
        PageProgress last;
        last.document = offer.document;
        try {
            run_page_range(offer, ask, config, cfg, [&](const PageProgress& p) {
                last = p;
                deliver(p);
            }, *stop);
        } catch (const std::exception& e) {
            // A bad range, a book that cannot be read, a run of the same pages going on elsewhere.
            std::cerr << "[pages] " << kind_and_message(e) << std::endl;
            last.state = PageProgress::State::failed;
            // The core's own errors may speak of command-line options and are reworded; other
            // exceptions get the general friendly text.
            last.error = dynamic_cast<const vorn::Error*>(&e) ? range_failure_text(e.what()) : friendly(e);
            deliver(last);
        }
    });
}

void PageRanges::stop() {
    // The pointer is null until the first start, so stopping before any run does nothing.
    if (stop_) *stop_ = true;
}

}  // namespace tavrin
