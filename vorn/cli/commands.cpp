// The commands of the full program: generation, export, context, tags, PDF and occlusion.
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "vorn/ai/gen_settings.hpp"
#include "vorn/ai/generate.hpp"
#include "vorn/anki/export.hpp"
#include "vorn/base/datetime.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/capture/context.hpp"
#include "vorn/cards/duplicates.hpp"
#include "vorn/cards/filing.hpp"
#include "vorn/cards/schema.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/cli/cli.hpp"
#include "vorn/media/image_block.hpp"
#include "vorn/occlusion/pass.hpp"
#include "vorn/pdf/pdfmeta.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/tags/tagtree.hpp"

namespace fs = std::filesystem;

namespace vorn::cli {

namespace {

// A missing key and a value that is not a string both give `fallback`, so a caller can use the
// result without checking the type first.
std::string text_of(const Json& cfg, const char* key, const std::string& fallback = {}) {
    auto it = cfg.find(key);
    return it != cfg.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Prints the model line, then the cards numbered from 1. An empty answer, extra or rationale has
// its line left out, so a card without them takes only its heading and its text.
void print_generation_text(const GenResult& r) {
    const Generation& g = r.generation;
    std::cout << "[" << r.model << " " << fixed(r.latency_s, 1) << "s in=" << r.input_tokens
              << " out=" << r.output_tokens << "] " << g.source_summary << "\n";
    for (size_t i = 0; i < g.cards.size(); ++i) {
        const CardDraft& c = g.cards[i];
        std::cout << "\n#" << i + 1 << " " << to_string(c.kind) << "  conf=" << fixed(c.confidence, 2) << "  ["
                  << c.section_title << "]  tags=" << bracketed(c.tags) << "\n";
        std::cout << "  " << c.text << "\n";
        if (!c.answer.empty()) std::cout << "  -> " << c.answer << "\n";
        if (!c.extra.empty()) std::cout << "  extra: " << c.extra << "\n";
        if (!c.rationale.empty()) std::cout << "  why: " << c.rationale << "\n";
    }
}

// Puts the run's figures and the fields of the generation side by side in one flat object. The
// generation is copied in last, so a field of the same name there would replace a figure set above
// it.
void print_generation_json(const GenResult& r) {
    Json out = Json::object();
    // Rounds to hundredths: 2.3456 becomes 234.56, then 235, then 2.35.
    out["latency_s"] = std::round(r.latency_s * 100.0) / 100.0;
    out["in"] = r.input_tokens;
    out["out"] = r.output_tokens;
    out["model"] = r.model;
    // The object needs a name of its own: items() only refers to it, and a temporary could be gone
    // before the loop reads it.
    const Json generation = r.generation.to_object();
    for (const auto& [k, v] : generation.items()) out[k] = v;
    std::cout << dump_config(out) << "\n";
}

// While alive, and only when standard error is a terminal: after a few seconds without an answer,
// one line there says what the command waits for, so a silent back end does not look like a hang.
class WaitNotice {
public:
    // Without a terminal no thread is started; `thread_` then stays empty and the destructor has
    // nothing to join. `who` is worked out here and copied into the thread, which therefore never
    // touches the caller's `provider`.
    explicit WaitNotice(const std::string& provider) {
        if (!isatty(2)) return;
        const std::string who = provider == "hosted"   ? "the Tavrin server"
                                : provider == "openai" ? "the OpenAI-compatible service"
                                                       : "the Anthropic API";
        thread_ = std::thread([this, who] {
            // wait_for gives false only when the two seconds ran out with `done_` still unset. A
            // spurious wake-up goes back to waiting, and an answer that came before the thread got
            // this far ends it at once, silently.
            std::unique_lock lock(mutex_);
            if (!done_changed_.wait_for(lock, std::chrono::seconds(2), [this] { return done_; }))
                std::cerr << "waiting for " << who << " to answer (up to "
                          << static_cast<int>(http::DEFAULT_TIMEOUT_S) << " s)..." << std::endl;
        });
    }
    // Ends the thread whether the request returned or threw. It has to be joined here, since
    // destroying a joinable std::thread ends the program.
    ~WaitNotice() {
        {
            // The flag is set under the lock so that the thread cannot miss the wake-up between
            // testing it and going to sleep. The inner scope gives the lock back before join():
            // the thread needs the mutex to leave wait_for, so joining while holding it would
            // deadlock.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // The thread holds `this`, so the object has to stay where it was built.
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    // Guarded by `mutex_`; goes from false to true once, in the destructor.
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

// A page range goes to cmd_gen_pages; everything else is a single call of generate(), printed and
// then filed with --save. Errors are left to run_full, which wraps the commands in guarded().
int cmd_gen(const Options& opts) {
    if (opts.gen.page_range()) return cmd_gen_pages(opts);
    const GenOptions& o = opts.gen;
    // The extension is lower-cased first, so "Book.PDF" is caught too. The check comes before the
    // configuration is loaded or anything is generated.
    if (o.image && uni::lower(fs::path(*o.image).extension().string()) == ".pdf")
        throw Error("ValueError", fs::path(*o.image).filename().string() +
                                      " is a PDF: choose its pages with --pages, --labels or --chapter");
    Json cfg = load_config();
    SourceRef source;
    source.app = o.app;
    source.document = o.document;
    source.page_label = o.page;
    source.resource_field = resource_field_for(o.document, cfg);

    GenerateArgs args;
    if (o.image) args.image = fs::path(*o.image);
    args.hint = o.hint;
    args.text = o.text;
    args.source = source;
    args.mode = o.mode;
    args.depth = o.depth;
    // Has to be set before the notice below, which reads the provider through it.
    args.config = gen_config(cfg);
    GenResult r;
    {
        // The block ends the notice, and joins its thread, before the first line of the result is
        // printed, so the two cannot mix on a terminal.
        WaitNotice notice(args.config->provider);
        r = generate(args);
    }

    if (o.json)
        print_generation_json(r);
    else
        print_generation_text(r);

    // Filing comes after printing, so the cards have been written out even if saving them throws.
    if (o.save) {
        Session session;
        std::optional<fs::path> image;
        if (o.image) image = fs::path(*o.image);
        CardFiler filer(session, source, capture_mode_from(o.mode), o.hint, session.pinned_tags(), image,
                        ImageCopies::per_card);
        // One filer takes all the drafts, in the order in which they were printed.
        for (const auto& draft : r.generation.cards) filer.file(draft);
        std::cout << "\nsaved " << r.generation.cards.size() << " card(s) to " << session.dir().string() << "\n";
    }
    return 0;
}

// Packs one day's cards, today's unless a day is given. A day without cards is reported with
// status 1 but is not an error: nothing is thrown and no package is written.
int cmd_export(const Options& opts) {
    Json cfg = load_config();
    std::string day = opts.exp.day.value_or(today());
    // Checked before the text is used to open a session, so a mistyped day stops here with a
    // message about its form.
    if (!is_valid_date(day)) throw Error("ValueError", "invalid date '" + day + "': expected YYYY-MM-DD");
    Session session(day);
    std::vector<Card> cards = session.load();
    if (cards.empty()) {
        std::cout << "no cards in session " << session.dir().string() << "\n";
        return 1;
    }
    fs::path out = session.export_path();
    if (opts.exp.out) {
        // An empty path is refused outright, as a shell passes one for --out "$DIR" when the
        // variable is unset; it does not fall back to the usual place.
        if (opts.exp.out->empty())
            throw Error("ValueError", "--out was given an empty path: name the package file or a folder to write it in");
        out = *opts.exp.out;
        // An existing folder receives the day's package under its usual name.
        if (std::error_code ec; fs::is_directory(out, ec)) out /= session.export_path().filename();
    }
    export_session(session, cards, cfg, out);
    // The whole list was handed to the export, but the number printed covers only accepted cards:
    // with five cards, two of them not accepted, it says 3.
    size_t accepted = 0;
    for (const auto& c : cards) accepted += c.accepted ? 1 : 0;
    std::cout << "wrote " << out.string() << " (" << accepted << " cards)\n";
    return 0;
}

int cmd_context(const Options&) {
    // Not a capture: a browser page's address is waited for a little longer than a capture would.
    context::ContextOptions options = context::context_options(load_config());
    // Set after context_options() has filled the rest from the configuration, so only this one
    // value is replaced.
    options.url_budget = std::chrono::seconds(3);
    std::cout << dump_config(context::capture_context(options).to_object()) << "\n";
    return 0;
}

// The recognizer that run_full hands to cmd_pdf for --locate. Both checks come before recognition,
// so a wrong path (a folder counts as one) and a file of another kind each get their own message.
std::string locate_image_text(const std::string& image) {
    if (!fs::is_regular_file(image)) throw Error("FileNotFoundError", "no such image file: " + image);
    if (image_media_type(image).empty())
        throw Error("ImageError", image + " is not an image file (or cannot be read as one)");
    return pdfmeta::recognize_text(image);
}

// Handles "import", "roots" and "use" by name; any other action falls through to the suggestion at
// the end, so a new action needs its branch above that.
int cmd_tags(const Options& opts) {
    const TagsOptions& t = opts.tags;
    if (t.action == "import") {
        if (t.path) {
            fs::path p(*t.path);
            std::string ext = p.extension().string();
            // A package yields tags only. Any other file is read as a collection, which also
            // yields decks and the first fields of its notes.
            if (ext == ".apkg" || ext == ".colpkg") {
                auto tags = tagtree::import_from_apkg(p);
                tagtree::save(tags, p.filename().string());
                std::cout << "Imported " << tags.size() << " tags from " << p.filename().string() << ".\n";
            } else {
                auto tags = tagtree::import_from_collection(p);
                auto decks = tagtree::decks_from_collection(p);
                // The source is named after the folder holding the collection. The path is made
                // absolute first because a bare "collection.anki2" has no parent: in a folder
                // "User 1" it gives "Anki (User 1)".
                tagtree::save(tags, "Anki (" + fs::absolute(p).parent_path().filename().string() + ")", decks);
                save_collection_notes(tagtree::first_fields_from_collection(p));
                std::cout << "Imported " << tags.size() << " tags from " << p.string() << ".\n";
            }
            return 0;
        }
        // Without a path the default collection is imported, with the same three steps as a
        // collection given by path; a change to one of the two branches usually belongs in the
        // other.
        auto col = tagtree::default_collection();
        if (!col) {
            std::string where;
            // Joins the folders searched as "A or B"; the separator is added only once there is
            // something before it.
            for (const fs::path& d : tagtree::anki_dirs()) where += (where.empty() ? "" : " or ") + d.string();
            throw Error("FileNotFoundError", "No Anki collection found in " + where + ".");
        }
        auto tags = tagtree::import_from_collection(*col);
        auto decks = tagtree::decks_from_collection(*col);
        tagtree::save(tags, "Anki (" + col->parent_path().filename().string() + ")", decks);
        save_collection_notes(tagtree::first_fields_from_collection(*col));
        std::cout << "Imported " << tags.size() << " tags from your Anki collection.\n";
        return 0;
    }
    if (t.action == "roots") {
        for (const auto& [root, count] : tagtree::roots(tagtree::tags_of(tagtree::load())))
            std::cout << count << " " << root << "\n";
        return 0;
    }
    if (t.action == "use") {
        // The whole configuration is loaded, changed in one key and written back, so the other
        // settings are kept.
        Json cfg = load_config();
        cfg["tag_framework_root"] = t.root;
        save_config(cfg);
        if (t.root.empty())
            std::cout << "cleared the tag framework root -> " << CONFIG_PATH().string() << "\n";
        else
            std::cout << "tag framework root '" << t.root << "' -> " << CONFIG_PATH().string() << "\n";
        return 0;
    }
    // suggest
    Json cfg = load_config();
    // An empty root, which is what `use` stores when it clears the setting, is passed on as no
    // root at all.
    std::string root = text_of(cfg, "tag_framework_root");
    auto found = tagtree::suggest(tagtree::tags_of(tagtree::load()), t.text,
                                  root.empty() ? std::nullopt : std::optional<std::string>(root), 4);
    for (const auto& tag : found) std::cout << tag << "\n";
    return 0;
}

// Takes the figure's labels from the --labels file or leaves them to the pass, prints the
// resulting masks, and with --save files them together as one card.
int cmd_occlude(const Options& opts) {
    const OccludeOptions& o = opts.occlude;
    const fs::path image(o.image);
    if (!fs::is_regular_file(image)) throw Error("FileNotFoundError", "no such image file: " + o.image);
    const GenConfig config = gen_config(load_config());

    std::optional<FigureLabels> given;
    if (o.labels) given = FigureLabels::from_json(read_file(*o.labels));
    OcclusionPass pass;
    {
        // The optional lets the notice start only when no labels were given. emplace builds it in
        // place, since a WaitNotice cannot be copied or moved; the block ends it before any
        // output.
        std::optional<WaitNotice> notice;
        if (!given) notice.emplace(config.provider);
        pass = occlusion_pass(image, config, uni::trim(o.hint), given);
    }
    // A box that cannot be a mask (outside the image, say) is left out and told.
    for (const auto& why : pass.left_out) std::cerr << "[occlude] " << why << "\n";
    // The masks are turned into JSON once for both forms of output. The text form reads group,
    // label and the four measures back by name and type, so a change to Mask::to_json has to be
    // matched there.
    Json masks = Json::array();
    for (const Mask& m : pass.masks) masks.push_back(m.to_json());
    const double latency = pass.latency_s;
    const FigureLabels& f = pass.labels;

    if (o.json) {
        Json payload = Json::object();
        payload["masks"] = masks;
        payload["header"] = f.header;
        payload["extra"] = f.back_extra;
        payload["tags"] = f.tags;
        payload["latency"] = latency;
        // Figures that were not reported are written as null, so both keys are present in each
        // result.
        payload["remaining"] = pass.remaining ? Json(*pass.remaining) : Json(nullptr);
        payload["units"] = pass.units ? Json(*pass.units) : Json(nullptr);
        std::cout << dump_config(payload) << "\n";
    } else {
        std::cout << "[" << fixed(latency, 1) << "s] " << f.header << "\n";
        for (const auto& m : masks)
            std::cout << "  " << m["group"].get<std::int64_t>() << " " << m["label"].get<std::string>()
                      << "  left=" << fixed(m["left"].get<double>(), 4) << " top=" << fixed(m["top"].get<double>(), 4)
                      << " width=" << fixed(m["width"].get<double>(), 4)
                      << " height=" << fixed(m["height"].get<double>(), 4) << "\n";
        if (!f.back_extra.empty()) std::cout << "  extra: " << f.back_extra << "\n";
        if (!f.tags.empty()) std::cout << "  tags=" << bracketed(f.tags) << "\n";
    }

    if (o.save) {
        Session session;
        // One card carries all the masks, which is why the message below has a fixed count.
        file_occlusion_card(session, pass.masks, {f.header, f.back_extra, f.tags}, SourceRef{}, image);
        std::cout << "\nsaved 1 card(s) to " << session.dir().string() << "\n";
    }
    return 0;
}

// Picks the command by name inside guarded(), so an error thrown by any of them becomes one line
// and status 1. Occlusion is the fall-through: it also receives a name not listed here, so a new
// command needs its own line above it.
int run_full(const Options& opts) {
    return guarded([&] {
        if (opts.command == "profile") return cmd_profile(opts);
        if (opts.command == "gen") return cmd_gen(opts);
        if (opts.command == "export") return cmd_export(opts);
        if (opts.command == "context") return cmd_context(opts);
        if (opts.command == "tags") return cmd_tags(opts);
        if (opts.command == "pdf") return cmd_pdf(opts, locate_image_text);
        if (opts.command == "send") return cmd_send(opts);
        return cmd_occlude(opts);
    });
}

}  // namespace vorn::cli
