#pragma once
// The capture-to-card flow and the image-occlusion flow of the application: the state of the
// current capture, the guards that keep captures apart, the capture window's message dispatcher,
// and the workers that ask the AI back end. Plain C++ over the core: whatever needs a window or
// the desktop goes through FlowHost, which the application implements with its real windows.
//
// Threads: every entry runs on the main loop. Workers (region capture, generation, revision,
// occlusion) run on threads of their own started through the host, touch no window and no flow
// state, and post their results back to the main loop through the host.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/logic/capture_logic.hpp"
#include "app/logic/page_range.hpp"
#include "vorn/ai/generate.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/cards/session.hpp"

namespace tavrin {

// What the flows need from the application and the desktop.
class FlowHost {
public:
    virtual ~FlowHost() = default;

    // The capture window, built on first need. `show` presents it for a new capture: the page's
    // `init` with the payload, the window raised with keyboard focus, then the focus script.
    virtual void panel_show(const vorn::Json& init) = 0;
    virtual void panel_call(const std::string& fn, const std::vector<vorn::Json>& args) = 0;
    virtual void panel_hide() = 0;
    // False when the window was not built yet.
    virtual bool panel_visible() const = 0;

    // The status item and notifications.
    virtual void refresh_title() = 0;
    virtual void flash(const std::string& text) = 0;
    virtual void notify(const std::string& title, const std::string& subtitle, const std::string& message) = 0;
    virtual void refresh_remaining(std::optional<std::int64_t> count) = 0;

    // Runs `fn` on the main loop (from any thread), in the order posted.
    virtual void post(std::function<void()> fn) = 0;
    // Runs `fn` on a new worker thread that quitting does not wait for.
    virtual void start_worker(std::function<void()> fn) = 0;

    // The learner drags a region (worker thread; blocks): the image file, or nothing.
    virtual std::optional<std::filesystem::path> capture_region() = 0;
    // The clipboard's image as a file, or nothing (main loop).
    virtual std::optional<std::filesystem::path> clipboard_image() = 0;
    // The context of the window the learner is looking at; may throw.
    virtual vorn::SourceRef capture_context() = 0;
    // The PDF shown by the PDF viewer `app`, when `app` is one and the file is confirmed as the one
    // it shows (never a guess).
    virtual std::optional<std::string> pdf_document(const std::string& app) = 0;
    // When no file is confirmed: the PDFs the viewer `app` holds open, one of which it shows.
    virtual std::vector<std::string> pdf_candidates(const std::string& app) {
        (void)app;
        return {};
    }
    // The configuration in force.
    virtual const vorn::Json& config() const = 0;
    // Cards were just filed into today's session (the application sends them on to Anki when the
    // learner asked for that).
    virtual void cards_filed() {}
    // The status item's note of a page-range run under way ("pages 3/7"); empty when none runs.
    virtual void pages_status(const std::string& text) { (void)text; }
    // Opens today's cards.
    virtual void open_review() {}
};

// A SourceRef shared between the main loop and the region-capture worker that fills it.
class SharedSource {
public:
    explicit SharedSource(vorn::SourceRef ref = {}) : ref_(std::move(ref)) {}
    vorn::SourceRef copy() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ref_;
    }
    void update(const std::function<void(vorn::SourceRef&)>& change) {
        std::lock_guard<std::mutex> lock(mutex_);
        change(ref_);
    }

private:
    mutable std::mutex mutex_;
    vorn::SourceRef ref_;
};

class CaptureFlow {
public:
    explicit CaptureFlow(FlowHost& host);

    // Back to the initial state (no window content, no capture); the application does this when
    // it initialises itself again.
    void reset();

    // The three ways into a capture.
    void begin_capture();
    void begin_text();
    void begin_clipboard();

    // The capture window's dispatcher: page messages and the close button's cancel.
    void on_panel_message(const vorn::Json& msg);

    // The state, for the application and its self-checks.
    bool busy() const { return busy_; }
    bool reviewing() const { return reviewing_; }
    bool review_open() const;
    const std::optional<std::filesystem::path>& image() const { return image_; }
    vorn::SourceRef source() const { return source_->copy(); }
    const std::string& last_hint() const { return last_hint_; }
    const std::string& last_text() const { return last_text_; }
    const FigureCrops& figs() const { return figs_; }
    // "Cards for pages…": offered when the capture's window shows a PDF whose file is known.
    const std::optional<PageOffer>& page_offer() const { return offer_; }
    const PageRanges& page_ranges() const { return pages_; }

    // The pieces, public so that the application's self-checks can drive single steps.
    vorn::SourceRef _context();
    void _after_capture(std::optional<std::filesystem::path> image);
    void _show_panel(const std::string& status = {});
    void _generate(const vorn::Json& msg);
    // `duplicates`: duplicate_marks of the cards (marks the capture window shows).
    void _on_generated(const vorn::GenResult& result, const vorn::Json& duplicates = vorn::Json::array());
    void _revise_card(const vorn::Json& msg);
    void _accept(const vorn::Json& msg);
    void _io_generate(const vorn::Json& msg);
    void _io_accept(const vorn::Json& msg);
    void _locate_in_pdf(SharedSource& source, const std::filesystem::path& image);
    void _pages_run(const vorn::Json& msg);
    void _on_pages_progress(const PageProgress& progress);

private:
    FlowHost& host_;
    std::optional<std::filesystem::path> image_;
    std::shared_ptr<SharedSource> source_;
    std::string last_hint_;
    std::string last_text_;
    FigureCrops figs_;
    // The PDF the capture's window shows, when its file is known, and the offer made from it.
    std::optional<std::string> pdf_;
    std::optional<PageOffer> offer_;
    PageRanges pages_;
    bool busy_ = false;
    bool reviewing_ = false;
};

// Writes "{what}: {kind}: {message}" to standard error, as a failure's trace.
void log_failure(const std::string& what, const std::exception& e);

}  // namespace tavrin
