/*
 * Sends batches of pages to the generator from several threads and delivers the resulting cards,
 * with retries, splitting of oversized batches and a clean way to stop. Each worker takes the next
 * index under queue_mutex_ and passes that batch through send, attempt and deliver. Generation
 * runs in parallel, but deliver_mutex_ lets one batch at a time into the session, the journal, the
 * callbacks and the outcome. A failed batch ends the handing out of new ones, while those under
 * way go on. estimate works apart from all this and computes sizes and token figures without
 * sending anything.
 */
#include "vorn/chapters/page_run.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/chapters/page_selection.hpp"
#include "vorn/media/image_block.hpp"
#include "vorn/pdf/pdfmeta.hpp"

namespace fs = std::filesystem;

namespace vorn::chapters {

namespace {

using Clock = std::chrono::steady_clock;

// Raised inside a worker when the run is asked to stop during a wait.
struct Stopped {};

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string seconds_text(double s) {
    char buf[32];
    // Whole numbers lose the decimal: 2 gives "2 s" and 1.5 gives "1.5 s".
    if (s == std::floor(s)) std::snprintf(buf, sizeof buf, "%.0f s", s);
    else std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

std::string pages_text(const std::vector<int>& pages) {
    return (pages.size() == 1 ? "page " : "pages ") + describe_pages(pages);
}

std::string display(const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) return err->display();
    return e.what();
}

// Waits `seconds`, looking at `stop` every few hundredths of a second; false when it was raised.
bool wait_unless_stopped(double seconds, const std::atomic<bool>& stop) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!stop.load()) {
        const auto now = Clock::now();
        if (now >= until) return true;
        // Sleeps for the shorter of the time left and 40 ms, so the wait does not overshoot by a
        // whole step and a stop is noticed soon.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(40)));
    }
    return false;
}

// Holds references to what run_batches was given, so it must not outlive that call. The mutexes
// are not recursive: code that holds deliver_mutex_, the event callbacks included, must not call
// notice().
class Runner {
public:
    Runner(const Book& book, const std::vector<Batch>& batches, const RunRequest& request, Journal& journal,
           const Session* session, const SendPolicy& policy, const RunEvents& events, const std::atomic<bool>& stop)
        : book_(book),
          batches_(batches),
          request_(request),
          mode_(capture_mode_from(request.mode)),
          journal_(journal),
          session_(session),
          policy_(policy),
          events_(events),
          stop_(stop) {}

    // The rendered pages are needed only during the run, and run() has joined its threads by now.
    // The error code keeps a failed removal from throwing out of a destructor.
    ~Runner() {
        if (!images_.empty()) {
            std::error_code ec;
            fs::remove_all(images_, ec);
        }
    }

    RunOutcome run() {
        // At least one worker, but no more than there are batches: parallel 4 with 2 batches gives
        // 2.
        const size_t workers = std::min<size_t>(static_cast<size_t>(std::max(1, policy_.parallel)), batches_.size());
        std::vector<std::thread> threads;
        // Counts from 1 because the calling thread is itself a worker.
        for (size_t w = 1; w < workers; ++w) threads.emplace_back([this] { work(); });
        work();
        for (auto& t : threads) t.join();
        // A stop raised after the last batch was taken does not count, unless it broke off a
        // batch. The threads are joined, so next_ is read without its lock.
        outcome_.stopped = unfinished_stop_.load() || (stop_.load() && next_ < batches_.size());
        return outcome_;
    }

private:
    void work() {
        while (!stop_.load() && !halt_.load()) {
            size_t i;
            {
                std::lock_guard lock(queue_mutex_);
                if (next_ >= batches_.size()) return;
                // The lock covers only the taking of the index, so each batch goes to one worker
                // and sending does not hold up the others.
                i = next_++;
            }
            try {
                send(batches_[i]);
            } catch (const Stopped&) {
                // The batch was taken but not finished, which next_ alone would not show.
                unfinished_stop_ = true;
                return;
            } catch (const std::exception& e) {
                // Set before waiting for the lock, so that other workers stop taking batches at
                // once. The failure is recorded rather than thrown, since an exception leaving a
                // thread would end the process.
                halt_ = true;
                std::lock_guard lock(deliver_mutex_);
                outcome_.failed.emplace_back(batches_[i].page_numbers(), display(e));
            }
        }
    }

    void notice(const std::string& text) {
        if (events_.notice) {
            std::lock_guard lock(deliver_mutex_);
            events_.notice(text);
        }
    }

    void send(const Batch& batch) {
        if (stop_.load()) throw Stopped{};  // the second part of a split batch, asked to stop meanwhile
        Material m = batch_material(batch, request_.document);
        m.source.app = request_.app;
        m.source.resource_field = request_.resource_field;
        std::optional<fs::path> image;
        if (m.image_page) image = render(*m.image_page);
        GenerateArgs args{.image = image,
                          .hint = request_.hint,
                          .text = m.text,
                          .source = m.source,
                          .mode = request_.mode,
                          .depth = request_.depth,
                          .config = request_.config};
        GenResult result;
        try {
            result = attempt(args, batch);
        } catch (const Stopped&) {
            throw;
        } catch (const std::exception& e) {
            // Only a refusal for size is worth splitting; other errors go up to work() and end the
            // run.
            if (!is_size_failure(e)) throw;
            const std::vector<int> pages = batch.page_numbers();
            // A single page cannot be split, so the error names it and keeps the kind of the
            // original.
            if (pages.size() < 2) {
                const auto* err = dynamic_cast<const Error*>(&e);
                throw Error(err ? err->kind() : "RuntimeError",
                            "page " + std::to_string(pages.front()) +
                                " alone is too large for one request: leave it out of the range (" + e.what() + ")");
            }
            auto [first, second] = split_batch(batch);
            notice(pages_text(pages) + " were refused as too large; sending " + pages_text(first.page_numbers()) +
                   " and " + pages_text(second.page_numbers()) + " apart");
            // The first part is delivered and journaled before the second is sent, so a stop in
            // between costs only the second. A part refused in its turn is split again by the same
            // path.
            send(first);
            send(second);
            return;
        }
        deliver(batch, std::move(result), image, m.image_page);
    }

    GenResult attempt(const GenerateArgs& args, const Batch& batch) {
        for (int attempt = 0;; ++attempt) {
            try {
                return generate(args);
            } catch (const http::StatusError& e) {
                if (!is_retryable(e) || attempt >= policy_.retries) throw;
                // A wait named by the service goes first; otherwise it doubles with each try. With
                // backoff_s 2 and retries 3 the waits are 2, 4 and 8 seconds, and the fourth
                // failure is passed on.
                const double wait = e.retry_after_s().value_or(policy_.backoff_s * std::ldexp(1.0, attempt));
                // Gives up at once instead of sleeping past the limit of the policy.
                if (wait > policy_.longest_wait_s)
                    throw Error(e.kind(), e.message() + " (the service asks to wait " + seconds_text(wait) + ")");
                notice(pages_text(batch.page_numbers()) + ": " +
                       (e.status() == 429 ? "the service is busy (429)" : "the service failed (" + std::to_string(e.status()) + ")") +
                       "; trying again in " + seconds_text(wait) + " (" + std::to_string(attempt + 1) + " of " +
                       std::to_string(policy_.retries) + ")");
                if (!wait_unless_stopped(wait, stop_)) throw Stopped{};
            }
        }
    }

    fs::path render(int page) {
        const pdfmeta::RenderedPage pixels = pdfmeta::render_page(book_.pdf, page, request_.config.max_image_px);
        const std::string png = png_from_rgb(pixels.rgb, pixels.width, pixels.height);
        // Rendering and encoding are done before the lock, which guards the creation of the one
        // folder the workers share. A run without scanned pages creates none.
        std::lock_guard lock(images_mutex_);
        if (images_.empty()) images_ = make_private_temp_dir("vorn-pages-");
        const fs::path file = images_ / ("page-" + std::to_string(page) + ".png");
        write_file_atomic(file, png);
        return file;
    }

    // `image`: the rendered page `image_page`, sent with the batch; the cards citing that page keep it.
    void deliver(const Batch& batch, GenResult result, const std::optional<fs::path>& image,
                 std::optional<int> image_page) {
        // The breadcrumb of each page as a capture of it would have it (pdfmeta's breadcrumb: the
        // chapter path known already, and the heading on the page).
        std::map<int, std::string> crumbs;
        // Done before deliver_mutex_ is taken, so reading headings from the PDF does not keep
        // other workers from delivering.
        for (const BookPage& p : batch.pages) {
            std::string crumb = p.section();
            try {
                if (std::string heading = pdfmeta::heading_above(book_.pdf, p.index); !heading.empty())
                    crumb += (crumb.empty() ? "" : " - ") + heading;
            } catch (const Error&) {
                // The page's text cannot be read again: its chapter alone.
            }
            crumbs[p.index] = std::move(crumb);
        }
        std::vector<Card> cards;
        std::vector<int> card_pages;
        for (CardDraft& draft : result.generation.cards) {
            const int page = card_page(draft, batch);
            SourceRef source;
            source.app = request_.app;
            source.document = request_.document;
            source.page_index = page;
            source.page_label = book_.label(page);
            source.breadcrumb = crumbs[page];
            source.resource_field = request_.resource_field;
            cards.push_back(Card::from_draft(draft, std::move(source), mode_, request_.hint, request_.tags));
            // Cards bound for review are marked before they are journaled, so a resumed run files
            // them in the same state.
            if (request_.awaiting_review) {
                cards.back().accepted = false;
                cards.back().awaiting_review = true;
            }
            card_pages.push_back(page);
        }
        const std::vector<int> pages = batch.page_numbers();

        std::lock_guard lock(deliver_mutex_);
        if (session_) {
            // Images are stored before the journal line is written, because that line holds the
            // whole card: a card filed later from the journal then carries its image reference
            // too.
            for (size_t i = 0; i < cards.size(); ++i)
                if (image && image_page && card_pages[i] == *image_page) cards[i].source.image = session_->store_image(*image, cards[i].id);
            // This line must be on disk before the first add. Without it, a stop between two adds
            // would leave cards in the session that no record ties to their pages, and the next
            // run would generate those pages again. A batch without cards needs no such line, only
            // the "done" below.
            if (!cards.empty()) journal_.filing(pages, cards);
            for (const Card& c : cards) session_->add(c);
        }
        // The callback comes before "done": when nothing is filed, this is where the caller gets
        // the cards, and pages must not count as finished until they are handed over.
        if (events_.delivered) events_.delivered(Delivery{batch, result, cards});
        journal_.done(pages, cards.size());
        // Counts delivered batches, so the two parts of a split count separately and refused or
        // repeated tries do not count.
        outcome_.requests += 1;
        outcome_.pages += pages.size();
        outcome_.cards += cards.size();
        if (request_.config.provider == "hosted") outcome_.units += result.units;
    }

    const Book& book_;
    const std::vector<Batch>& batches_;
    const RunRequest& request_;
    const CaptureMode mode_;
    Journal& journal_;
    const Session* session_;
    const SendPolicy& policy_;
    const RunEvents& events_;
    const std::atomic<bool>& stop_;

    std::mutex queue_mutex_;
    size_t next_ = 0;
    std::atomic<bool> unfinished_stop_{false};
    std::atomic<bool> halt_{false};
    std::mutex deliver_mutex_;
    RunOutcome outcome_;
    std::mutex images_mutex_;
    fs::path images_;
};

}  // namespace

// True for status 429 and for 500 to 599. Errors that are not a StatusError are not retried.
bool is_retryable(const std::exception& e) {
    const auto* s = dynamic_cast<const http::StatusError*>(&e);
    return s && (s->status() == 429 || (s->status() >= 500 && s->status() <= 599));
}

bool is_size_failure(const std::exception& e) {
    const auto* s = dynamic_cast<const http::StatusError*>(&e);
    if (!s) return false;
    if (s->status() == 413) return true;
    // These statuses have many causes, so they count only if the message speaks of size. Status
    // 413 needs no such proof.
    if (s->status() != 400 && s->status() != 422 && !(s->kind() == "HostedError" && s->status() >= 400 && s->status() < 500))
        return false;
    // The phrases below are in lower case, so the message is brought to the same form.
    const std::string text = lower_ascii(s->message());
    for (const char* phrase : {"too large", "too long", "too many tokens", "context length", "context_length",
                               "context window", "maximum context", "request entity"})
        if (text.find(phrase) != std::string::npos) return true;
    return false;
}

RunOutcome run_batches(const Book& book, const std::vector<Batch>& batches, const RunRequest& request,
                       Journal& journal, const Session* session, const SendPolicy& policy, const RunEvents& events,
                       const std::atomic<bool>& stop) {
    if (batches.empty()) return {};
    Runner runner(book, batches, request, journal, session, policy, events, stop);
    return runner.run();
}

Estimate estimate(const std::vector<Batch>& batches, const RunRequest& request) {
    // The system text goes with each request, so its length is measured once here and added to
    // each batch below.
    size_t system_chars = uni::length(vocab_text(request.config.tag_vocab));
    try {
        system_chars += uni::length(_styleguide());
    } catch (const Error&) {
        // No local style guide (the hosted service composes its own prompt): the vocabulary alone.
    }
    Estimate e;
    for (const Batch& b : batches) {
        Material m = batch_material(b, request.document);
        m.source.app = request.app;
        // Built without the image, so nothing is rendered. The last content block holds the text
        // that is measured.
        const Json content = build_user_content(std::nullopt, request.hint, m.text, m.source, request.mode,
                                                request.depth, request.config.domain_notes, request.config.max_image_px);
        const size_t user_chars = uni::length(content.back()["text"].get<std::string>());
        BatchFigures f;
        f.pages = b.page_numbers();
        f.sections = b.sections();
        f.chars = uni::length(m.text);
        f.images = b.images();
        // Reckons four characters to a token, rounded up: 6000 system and 2001 user characters
        // give 2001 tokens. Each scanned page then adds its pixels divided by 750, so 1200 by 1600
        // adds 2560.
        f.input_tokens = static_cast<std::int64_t>(std::ceil((system_chars + user_chars) / 4.0));
        for (const BookPage& p : b.pages)
            if (p.kind == PageKind::scanned)
                f.input_tokens += static_cast<std::int64_t>(std::ceil(double(p.image_width) * p.image_height / 750.0));
        e.pages += f.pages.size();
        e.chars += f.chars;
        e.images += f.images;
        e.input_tokens += f.input_tokens;
        e.batches.push_back(std::move(f));
    }
    // An upper bound for one request per batch, each filling max_tokens; splits and retries are
    // not foreseen.
    e.output_tokens_max = static_cast<std::int64_t>(batches.size()) * request.config.max_tokens;
    e.units = request.config.provider == "hosted" ? static_cast<std::int64_t>(batches.size()) : 0;
    return e;
}

}  // namespace vorn::chapters
