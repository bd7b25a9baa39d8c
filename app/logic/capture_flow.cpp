/*
 * Drives a capture from the screen to saved cards. A capture sets the image and a fresh source
 * record and shows the panel; the page's messages then arrive in on_panel_message, which starts
 * generation, revision, occlusion or saving. Slow work runs on workers that take copies of their
 * input and answer through host_.post, so the flow's own fields change on the posting side alone.
 * The SharedSource record is the exception: a worker fills it in through its update calls.
 * reviewing_ marks cards or masks waiting in the panel, and keeps a new region or text capture
 * from replacing them.
 */
#include "app/logic/capture_flow.hpp"

#include <chrono>
#include <ctime>
#include <iostream>

#include "app/logic/texts.hpp"
#include "vorn/ai/gen_settings.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/media/figures.hpp"
#include "vorn/pdf/pdfmeta.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/tags/tagtree.hpp"

namespace tavrin {

using vorn::Json;
namespace fs = std::filesystem;

void log_failure(const std::string& what, const std::exception& e) {
    std::cerr << "[capture] " << what << ": " << kind_and_message(e) << std::endl;
}

namespace {

// The friendly text of a failure, computed where it happened (the text depends on the type).
std::string friendly_of(const std::exception& e) { return friendly(e); }

// A hierarchy that cannot be loaded gives an empty list, so the cards still reach the panel, just
// without tags taken from it.
std::vector<std::string> hierarchy_tags() {
    try {
        return vorn::tagtree::tags_of(vorn::tagtree::load());
    } catch (const std::exception& e) {
        log_failure("reading the tag hierarchy", e);
        return {};
    }
}

}  // namespace

// pages_ posts and starts its workers through the same host as the flow. Its three lambdas hold
// this, so the flow must stay alive while a pages run can still call back.
CaptureFlow::CaptureFlow(FlowHost& host)
    : host_(host),
      pages_([this](std::function<void()> fn) { host_.post(std::move(fn)); },
             [this](std::function<void()> fn) { host_.start_worker(std::move(fn)); },
             [this](const PageProgress& p) { _on_pages_progress(p); }) {
    // Gives source_ an empty record in place of a null pointer; later steps call source_->copy()
    // without a check.
    reset();
}

// Forgets the current capture but leaves a pages run alone. A capture worker that is still running
// holds its own pointer to the old source record, so replacing source_ here does not take it away
// from that worker.
void CaptureFlow::reset() {
    image_.reset();
    source_ = std::make_shared<SharedSource>();
    last_hint_.clear();
    last_text_.clear();
    figs_.clear();
    pdf_.reset();
    offer_.reset();
    busy_ = false;
    reviewing_ = false;
}

// The flag alone is not enough: if the window is hidden without a cancel or an accept, reviewing_
// stays set, and the visibility test keeps it from blocking the next capture.
bool CaptureFlow::review_open() const { return reviewing_ && host_.panel_visible(); }

// ---- Starting a capture -------------------------------------------------------------------------

void CaptureFlow::begin_capture() {
    // A second request while a region is being picked, or its text is being looked up, is dropped
    // without a message.
    if (busy_) return;
    if (review_open()) {
        host_.panel_call("status", {std::string(REVIEW_OPEN)});
        return;
    }
    busy_ = true;
    // The context is read before the region is picked, so it describes the state at the moment of
    // the request. The worker and source_ share this one record, which is how the page found later
    // reaches the panel.
    auto source = std::make_shared<SharedSource>(_context());
    source_ = source;
    host_.start_worker([this, source] {
        std::optional<fs::path> image;
        try {
            image = host_.capture_region();
            // Done before _after_capture is posted, so the window opens with the document and page
            // already filled in, and the text recognition does not hold up the main loop.
            if (image) _locate_in_pdf(*source, *image);
        } catch (const std::exception& e) {
            log_failure("region capture", e);
            std::string text = kind_and_message(e);
            host_.post([this, text] {
                busy_ = false;
                host_.notify("Capture failed", text, "");
            });
            return;
        }
        // Posted even when there is no image, because busy_ is cleared on the other side. Both
        // ways out of this worker must clear it, or no further region capture could start.
        host_.post([this, image] { _after_capture(image); });
    });
}

void CaptureFlow::_after_capture(std::optional<fs::path> image) {
    busy_ = false;
    if (!image) return;
    image_ = std::move(image);
    _show_panel();
}

void CaptureFlow::begin_text() {
    if (review_open()) {
        host_.panel_call("status", {std::string(REVIEW_OPEN)});
        return;
    }
    source_ = std::make_shared<SharedSource>(_context());
    // Having no image is what makes _generate and _revise_card work from text, so the picture of
    // an earlier capture must go.
    image_.reset();
    _show_panel(std::string(TEXT_ONLY_STATUS));
}

void CaptureFlow::begin_clipboard() {
    // Looked up before anything is changed, so a clipboard without an image leaves the current
    // image and source as they were.
    std::optional<fs::path> image = host_.clipboard_image();
    if (!image) {
        host_.notify("No image on the clipboard", "", "");
        return;
    }
    source_ = std::make_shared<SharedSource>(_context());
    image_ = std::move(image);
    _show_panel();
}

// Builds the record of where a capture comes from, and sets pdf_ on the way, which _show_panel
// needs for its page offer. A context or breadcrumb that cannot be read is logged and its part
// stays empty, so the capture goes on with less.
vorn::SourceRef CaptureFlow::_context() {
    vorn::SourceRef ref;
    try {
        ref = host_.capture_context();
    } catch (const std::exception& e) {
        log_failure("reading the capture context", e);
        ref = vorn::SourceRef{};
    }
    // Set after the catch, because a failed read replaces the whole record; even an empty one gets
    // its resource field from the configuration.
    ref.resource_field = vorn::resource_field_for(ref.document, host_.config());
    pdf_.reset();
    // Page 0 is treated like no page at all. A negative index still asks for the document but gets
    // no label or breadcrumb, and neither does one above INT32_MAX, which would not fit the cast
    // to int.
    if (!ref.app.empty() && ref.page_index && *ref.page_index != 0) {
        std::optional<std::string> pdf = host_.pdf_document(ref.app);
        pdf_ = pdf;
        std::error_code ec;
        if (pdf && fs::is_regular_file(*pdf, ec) && *ref.page_index > 0 && *ref.page_index <= INT32_MAX) {
            int page = static_cast<int>(*ref.page_index);
            ref.page_label = vorn::pdfmeta::page_label(*pdf, page);
            try {
                ref.breadcrumb = vorn::pdfmeta::breadcrumb(*pdf, page);
            } catch (const std::exception& e) {
                log_failure("reading the breadcrumb", e);
            }
        }
    }
    return ref;
}

// Runs on the capture worker. It recognizes the text in the image and looks for it in the file the
// host confirms for the app, or else in a few candidates. Failures of the search are logged and
// not passed on, since begin_capture would report them as a failed capture although the image is
// there.
void CaptureFlow::_locate_in_pdf(SharedSource& source, const fs::path& image) {
    std::string app = source.copy().app;
    if (app.empty()) return;
    auto is_pdf_file = [](const std::string& path) {
        // With an error code, a path that cannot be examined answers false instead of throwing.
        // The extension is compared in lower case, so "Book.PDF" passes.
        std::error_code ec;
        return fs::is_regular_file(path, ec) && vorn::uni::lower(fs::path(path).extension().string()) == ".pdf";
    };
    // Where the capture's text is found in `pdf`, that file, page, label and breadcrumb go onto the
    // record. Returns whether it was found.
    auto place = [&](const std::string& pdf, const std::string& text) {
        auto found = vorn::pdfmeta::find_page(pdf, text);
        if (!found) return false;
        auto [page, y] = *found;
        std::optional<std::string> label = vorn::pdfmeta::page_label(pdf, page);
        std::string name = fs::path(pdf).filename().string();
        source.update([&](vorn::SourceRef& r) {
            r.document = name;
            r.page_index = page;
            r.page_label = label;
        });
        // Stored in a second update because reading the breadcrumb can throw; the document, page
        // and label are then already on the record.
        std::string crumb = vorn::pdfmeta::breadcrumb(pdf, page, y);
        source.update([&](vorn::SourceRef& r) { r.breadcrumb = crumb; });
        return true;
    };
    try {
        std::optional<std::string> pdf = host_.pdf_document(app);
        if (pdf && is_pdf_file(*pdf)) {
            // The viewer's file is confirmed: it names the card's document even where the text is not found.
            std::string name = fs::path(*pdf).filename().string();
            source.update([&](vorn::SourceRef& r) { r.document = name; });
            place(*pdf, vorn::pdfmeta::recognize_text(image));
            // A confirmed file ends the search even when the text is not in it; the candidates are
            // for the case where none is confirmed.
            return;
        }
        // Several PDFs open and none confirmed: the one the capture's text is found in, if any.
        std::vector<std::string> candidates;
        // At most four files are searched, in the host's order, which limits how long the window
        // has to wait. Entries that are not PDF files do not use up a place.
        for (const std::string& c : host_.pdf_candidates(app))
            if (is_pdf_file(c) && candidates.size() < 4) candidates.push_back(c);
        if (candidates.empty()) return;
        // Recognized once and reused for each candidate, as the image does not change between
        // them.
        std::string text = vorn::pdfmeta::recognize_text(image);
        for (const std::string& c : candidates) {
            // A candidate that cannot be searched is logged and the next one gets its turn; the
            // outer catch would end the whole search.
            try {
                if (place(c, text)) return;
            } catch (const std::exception& e) {
                log_failure("placing the capture in " + fs::path(c).filename().string(), e);
            }
        }
    } catch (const std::exception& e) {
        log_failure("placing the capture in its PDF", e);
    }
}

// Collects the window's opening state from the current image and source, so both must be set
// before this is called. The session is opened anew each time, and its preferences and pinned tags
// are read for this showing.
void CaptureFlow::_show_panel(const std::string& status) {
    vorn::Session session;
    const Json& cfg = host_.config();
    InitArgs args;
    args.image = image_;
    const vorn::SourceRef source = source_->copy();
    args.ctx = context_line(source);
    args.url = source.url;
    args.taglist = tag_list(session, cfg);
    auto [mode, depth] = preselected_mode_depth(session.prefs(), cfg);
    args.pinned = session.pinned_tags();
    args.mode = mode;
    args.status = status;
    args.depth = depth;
    Json init = init_payload(args);
    // Relies on pdf_ as _context left it for this capture. The offer is kept in a field because
    // _pages_run needs it when the learner takes it up.
    offer_ = tavrin::page_offer(source, pdf_);
    if (offer_) std::cout << "[pages] offering cards for pages of " << offer_->document << " from page " << offer_->page << std::endl;
    // Null is sent rather than leaving the member out: the window is reused, and the page is told
    // outright that this capture has no offer or no run under way.
    init["pages_offer"] = offer_ ? offer_payload(*offer_) : Json(nullptr);
    init["pages_progress"] = pages_.progress() ? pages_.progress()->to_json() : Json(nullptr);
    host_.panel_show(init);
}

// ---- The dispatcher -----------------------------------------------------------------------------

void CaptureFlow::on_panel_message(const Json& msg) {
    // A message that is not an object, or whose "action" is missing or not a string, gives an
    // empty action, which matches no branch and is ignored.
    std::string action = msg.is_object() && msg.contains("action") && msg["action"].is_string()
                             ? msg["action"].get<std::string>()
                             : std::string();
    // Handlers may simply throw on input they cannot use, and the panel shows the text. This
    // covers just the part that runs here; a worker's exceptions do not reach this catch, so each
    // worker has its own.
    try {
        if (action == "cancel") {
            reviewing_ = false;
            host_.panel_hide();
        } else if (action == "generate") {
            _generate(msg);
        } else if (action == "revise_card") {
            _revise_card(msg);
        } else if (action == "io_generate") {
            _io_generate(msg);
        } else if (action == "io_accept") {
            _io_accept(msg);
        } else if (action == "accept") {
            _accept(msg);
        } else if (action == "pages_run") {
            _pages_run(msg);
        } else if (action == "pages_stop") {
            pages_.stop();
        } else if (action == "open_review") {
            host_.open_review();
        }
    } catch (const std::exception& e) {
        log_failure("handling \"" + action + "\"", e);
        host_.panel_call("error", {kind_and_message(e)});
    }
}

// ---- Cards ----------------------------------------------------------------------------------------

void CaptureFlow::_generate(const Json& msg) {
    GenerateRequest req = generate_request(msg, image_.has_value());
    // Stored before the check for material, so the choices are remembered even when the request is
    // turned down for having no text.
    vorn::Session().set_prefs(generate_prefs(req));
    // Kept for _accept, which hands the hint over with the cards; the typed text below is kept for
    // _revise_card.
    last_hint_ = req.hint;
    if (!image_) {
        last_text_ = req.text;
        if (req.text.empty()) {
            host_.panel_call("error", {std::string(NEED_MATERIAL)});
            return;
        }
    }
    // The worker gets copies of everything, the source record included, because another capture
    // may replace image_ and source_ while the model is still answering.
    vorn::GenerateArgs args;
    args.image = image_;
    args.hint = req.model_hint;
    args.text = req.text;
    args.source = source_->copy();
    args.mode = req.mode;
    args.depth = req.depth;
    args.config = vorn::gen_config(host_.config());
    args.kind = req.kind;
    host_.start_worker([this, args] {
        try {
            vorn::GenResult result = vorn::generate(args);
            // Which cards repeat one filed in the last 30 days or a note of the collection.
            Json marks = Json::array();
            // Has its own try so that a failed check costs just the marks: without it, cards
            // already generated would be thrown away and reported as a failed generation.
            try {
                marks = duplicate_marks(result.generation, vorn::duplicate_sources(vorn::today()));
            } catch (const std::exception& e) {
                log_failure("duplicate check", e);
            }
            host_.post([this, result, marks] { _on_generated(result, marks); });
        } catch (const std::exception& e) {
            log_failure("generation", e);
            std::string text = friendly_of(e);
            host_.post([this, text] { host_.panel_call("error", {text}); });
        }
    });
}

void CaptureFlow::_on_generated(const vorn::GenResult& result, const Json& duplicates) {
    Json payload = cards_payload(result);
    // Marks belong to cards by position. The loop ends with the shorter list, so the empty list
    // left by a failed check marks nothing.
    for (size_t i = 0; i < payload["cards"].size() && i < duplicates.size(); ++i)
        if (!duplicates[i].is_null()) payload["cards"][i]["duplicate"] = duplicates[i];
    if (result.remaining) host_.refresh_remaining(result.remaining);
    // Ids start again at "f0" for each generation, so a crop left from the last one could be taken
    // for a new one when cards are accepted.
    figs_.clear();
    std::vector<std::string> hierarchy = hierarchy_tags();
    if (!hierarchy.empty())
        for (Json& card : payload["cards"]) add_framework_tags(card, hierarchy, host_.config());
    if (image_ && !result.generation.figures.empty()) {
        try {
            std::string stem = "vornfig-" + std::to_string(static_cast<long long>(std::time(nullptr)));
            auto crops = vorn::crop_figures(*image_, result.generation.figures, fs::temp_directory_path(), stem);
            for (size_t i = 0; i < crops.size(); ++i) {
                const auto& [figure, file] = crops[i];
                // The position makes the id: the first crop is "f0", the second "f1". The same id
                // goes to the page and into figs_, which _accept passes on, so the page never
                // needs the file's path.
                std::string id = "f" + std::to_string(i);
                figs_[id] = FigureCrop{file, figure.for_cards, figure.label};
                payload["figures"].push_back(Json{{"id", id},
                                                  {"label", figure.label},
                                                  {"for_cards", figure.for_cards},
                                                  {"thumb", image_data_url(file)}});
            }
        } catch (const std::exception& e) {
            // Figures are an extra: the cards, and the figures added before the failure, are still
            // shown.
            log_failure("cropping figures", e);
        }
    }
    // From here until an accept or a cancel, review_open answers true while the window is visible.
    reviewing_ = true;
    host_.panel_call("setCards", {payload});
}

void CaptureFlow::_revise_card(const Json& msg) {
    ReviseRequest req = revise_request(msg);
    std::string text;
    if (!image_) {
        text = last_text_;
        // For a text capture, the text of the last generation is the material; when there is none,
        // the card's own text stands in.
        if (text.empty() && req.card.contains("text") && req.card["text"].is_string())
            text = req.card["text"].get<std::string>();
    }
    vorn::GenerateArgs args;
    args.image = image_;
    args.hint = req.instruction;
    args.text = text;
    args.source = source_->copy();
    args.mode = req.mode;
    // Fixed here rather than taken from the request: one card is being replaced, and just the
    // first card of the answer is used.
    args.depth = "core";
    args.config = vorn::gen_config(host_.config());
    args.kind = "revise_card";
    // Copied because the framework tags are added on the worker here, whereas _on_generated adds
    // them after posting and can ask the host directly.
    Json cfg = host_.config();
    std::int64_t index = req.index;
    host_.start_worker([this, args, cfg, index] {
        try {
            vorn::GenResult result = vorn::generate(args);
            // Thrown inside the try so that an answer without cards takes the same way as other
            // failures. Both answers carry the index, which tells the page which card is meant.
            if (result.generation.cards.empty()) throw std::runtime_error(std::string(NO_REPLACEMENT));
            Json card = result.generation.cards.front().to_object();
            std::vector<std::string> hierarchy = hierarchy_tags();
            add_framework_tags(card, hierarchy, cfg);
            host_.post([this, index, card] { host_.panel_call("replaceCard", {index, card}); });
        } catch (const std::exception& e) {
            log_failure("revision", e);
            std::string text = friendly_of(e);
            host_.post([this, index, text] { host_.panel_call("reviseFailed", {index, text}); });
        }
    });
}

void CaptureFlow::_accept(const Json& msg) {
    vorn::Session session;
    vorn::SourceRef source = source_->copy();
    // Must come before the window is hidden: if saving throws, the dispatcher shows the error, and
    // the panel stays open with the cards still under review.
    std::int64_t n = accept_cards(msg, AcceptContext{session, source, image_, last_hint_, figs_});
    reviewing_ = false;
    host_.panel_hide();
    host_.refresh_title();
    host_.flash("\u2713 " + std::to_string(n) + " saved");
    host_.notify(n_cards(n) + " saved", "", "");
    host_.cards_filed();
}

// ---- Cards for pages -----------------------------------------------------------------------------

void CaptureFlow::_pages_run(const Json& msg) {
    PageAsk ask = page_ask(msg);
    // Offers are made in _show_panel, so there is none before the first capture or for a source
    // without a usable page; the dispatcher shows this error in the panel.
    if (!offer_) throw vorn::Error("ValueError", PAGES_NO_PDF);
    // "exhaustive" holds for this run alone: it is remembered as "standard", so the next capture
    // does not start with it, while ask keeps the full depth for the run below.
    vorn::Session().set_prefs(Json{{"mode", ask.mode}, {"depth", ask.depth == "exhaustive" ? "standard" : ask.depth}});
    pages_.start(*offer_, ask, vorn::gen_config(host_.config()), host_.config());
}

// Gets the progress of a pages run while it works and when it ends. Each report goes to the log,
// the panel and the status text; what follows the return waits for the end of the run.
void CaptureFlow::_on_pages_progress(const PageProgress& p) {
    std::cout << "[pages] " << p.document << (p.range.empty() ? "" : ", " + p.range) << ": " << to_string(p.state) << ", "
              << p.line() << std::endl;
    host_.panel_call("pagesProgress", {p.to_json()});
    // An empty text is sent when the run has ended or waits for a confirmation, so no working
    // message stands there meanwhile.
    host_.pages_status(p.finished() || p.state == PageProgress::State::confirm ? std::string() : p.status_text());
    if (!p.finished()) return;
    if (p.remaining) host_.refresh_remaining(p.remaining);
    host_.refresh_title();
    // A failed run is announced by its error even if it made some cards first; a run that ends
    // well with no cards gives no notification.
    if (p.state == PageProgress::State::failed) {
        host_.notify("Cards for pages stopped", p.error, "");
    } else if (p.cards > 0) {
        host_.notify(n_cards(static_cast<std::int64_t>(p.cards)) + " for review", p.document + ", " + p.range,
                     "They wait in Today's cards; accept or leave them out by section.");
    }
}

// ---- Image occlusion -----------------------------------------------------------------------------

void CaptureFlow::_io_generate(const Json& msg) {
    if (!image_) {
        host_.panel_call("error", {std::string(OCCLUSION_NEEDS_IMAGE)});
        return;
    }
    // Configuration, hint and image are copied before the worker starts, so it reads no field that
    // a new capture could change.
    vorn::GenConfig config = vorn::gen_config(host_.config());
    std::string hint = text_member(msg, "hint");
    fs::path image = *image_;
    host_.start_worker([this, image, config, hint] {
        try {
            vorn::OcclusionPass r = vorn::occlusion_pass(image, config, hint);
            for (const auto& why : r.left_out) std::cerr << "[occlusion] " << why << std::endl;
            Json payload = masks_payload(image, r);
            if (r.remaining) {
                auto remaining = r.remaining;
                host_.post([this, remaining] { host_.refresh_remaining(remaining); });
            }
            host_.post([this, payload] {
                // Set together with showing the masks, in the posted function, so the worker never
                // touches the flag and a failed pass does not leave a review open.
                reviewing_ = true;
                host_.panel_call("setMasks", {payload});
            });
        } catch (const std::exception& e) {
            log_failure("occlusion pass", e);
            std::string text = friendly_of(e);
            host_.post([this, text] { host_.panel_call("error", {text}); });
        }
    });
}

// As in _accept, a failed save throws before the window is hidden, so the masks stay on screen.
// The count is of groups, not single masks, and it is shown by the flash alone, without a
// notification.
void CaptureFlow::_io_accept(const Json& msg) {
    std::int64_t groups = accept_occlusion(msg, vorn::Session(), source_->copy(), image_);
    reviewing_ = false;
    host_.panel_hide();
    host_.refresh_title();
    host_.flash("\u2713 " + std::to_string(groups) + " saved");
    host_.cards_filed();
}

}  // namespace tavrin
