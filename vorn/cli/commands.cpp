// The commands of the full program: generation, export, context, tags, PDF and occlusion.
#include <cmath>
#include <cstdio>
#include <iostream>

#include "vorn/cli/cli.hpp"
#include "vorn/config.hpp"
#include "vorn/datetime.hpp"
#include "vorn/error.hpp"
#include "vorn/export.hpp"
#include "vorn/gen_settings.hpp"
#include "vorn/generate.hpp"
#include "vorn/schema.hpp"
#include "vorn/session.hpp"
#include "vorn/tagtree.hpp"

namespace fs = std::filesystem;

namespace vorn::cli {

namespace {

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string text_of(const Json& cfg, const char* key, const std::string& fallback = {}) {
    auto it = cfg.find(key);
    return it != cfg.end() && it->is_string() ? it->get<std::string>() : fallback;
}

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

void print_generation_json(const GenResult& r) {
    Json out = Json::object();
    out["latency_s"] = std::round(r.latency_s * 100.0) / 100.0;
    out["in"] = r.input_tokens;
    out["out"] = r.output_tokens;
    out["model"] = r.model;
    for (auto& [k, v] : r.generation.to_object().items()) out[k] = v;
    std::cout << dump_config(out) << "\n";
}

}  // namespace

int cmd_gen(const Options& opts) {
    const GenOptions& o = opts.gen;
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
    args.config = gen_config(cfg);
    GenResult r = generate(args);

    if (o.json)
        print_generation_json(r);
    else
        print_generation_text(r);

    if (o.save) {
        Session session;
        const CaptureMode mode = capture_mode_from(o.mode);
        const auto pinned = session.pinned_tags();
        for (const auto& draft : r.generation.cards) {
            Card card = Card::from_draft(draft, source, mode, o.hint, pinned);
            if (o.image) card.source.image = session.store_image(*o.image, card.id);
            session.add(card);
        }
        std::cout << "\nsaved " << r.generation.cards.size() << " card(s) to " << session.dir().string() << "\n";
    }
    return 0;
}

int cmd_export(const Options& opts) {
    Json cfg = load_config();
    std::string day = opts.exp.day.value_or(today());
    if (!is_valid_date(day)) throw Error("ValueError", "invalid date '" + day + "': expected YYYY-MM-DD");
    Session session(day);
    std::vector<Card> cards = session.load();
    if (cards.empty()) {
        std::cout << "no cards in session " << session.dir().string() << "\n";
        return 1;
    }
    fs::path out = opts.exp.out ? fs::path(*opts.exp.out) : session.export_path();
    export_session(session, cards, cfg, out);
    size_t accepted = 0;
    for (const auto& c : cards) accepted += c.accepted ? 1 : 0;
    std::cout << "wrote " << out.string() << " (" << accepted << " cards)\n";
    return 0;
}

int cmd_tags(const Options& opts) {
    const TagsOptions& t = opts.tags;
    if (t.action == "import") {
        if (t.path) {
            fs::path p(*t.path);
            std::string ext = p.extension().string();
            if (ext == ".apkg" || ext == ".colpkg") {
                auto tags = tagtree::import_from_apkg(p);
                tagtree::save(tags, p.filename().string());
                std::cout << "Imported " << tags.size() << " tags from " << p.filename().string() << ".\n";
            } else {
                auto tags = tagtree::import_from_collection(p);
                auto decks = tagtree::decks_from_collection(p);
                tagtree::save(tags, "Anki (" + fs::absolute(p).parent_path().filename().string() + ")", decks);
                std::cout << "Imported " << tags.size() << " tags from " << p.string() << ".\n";
            }
            return 0;
        }
        auto col = tagtree::default_collection();
        if (!col) throw Error("FileNotFoundError", "No Anki collection found in " + tagtree::anki_dir().string() + ".");
        auto tags = tagtree::import_from_collection(*col);
        auto decks = tagtree::decks_from_collection(*col);
        tagtree::save(tags, "Anki (" + col->parent_path().filename().string() + ")", decks);
        std::cout << "Imported " << tags.size() << " tags from your Anki collection.\n";
        return 0;
    }
    if (t.action == "roots") {
        for (const auto& [root, count] : tagtree::roots(tagtree::tags_of(tagtree::load())))
            std::cout << count << " " << root << "\n";
        return 0;
    }
    if (t.action == "use") {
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
    std::string root = text_of(cfg, "tag_framework_root");
    auto found = tagtree::suggest(tagtree::tags_of(tagtree::load()), t.text,
                                  root.empty() ? std::nullopt : std::optional<std::string>(root), 4);
    for (const auto& tag : found) std::cout << tag << "\n";
    return 0;
}

int run_full(const Options& opts) {
    return guarded([&] {
        if (opts.command == "profile") return cmd_profile(opts);
        if (opts.command == "gen") return cmd_gen(opts);
        if (opts.command == "export") return cmd_export(opts);
        if (opts.command == "context") return cmd_context(opts);
        if (opts.command == "tags") return cmd_tags(opts);
        if (opts.command == "pdf") return cmd_pdf(opts);
        return cmd_occlude(opts);
    });
}

}  // namespace vorn::cli
