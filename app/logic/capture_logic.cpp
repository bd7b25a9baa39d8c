/*
 * Turns the capture window's JSON messages into checked requests and filed cards, and turns
 * results back into JSON payloads for the page. No state is kept between calls: session, source,
 * image and figure crops arrive as arguments, and the session receives the pinned tags and the
 * cards. Message fields are mostly read through small helpers that treat an absent and a null
 * member alike and throw a TypeError for a wrong type. Generating and revising build request
 * structs, while both accept functions save the pinned tags before they file anything.
 */
#include "app/logic/capture_logic.hpp"

#include <cmath>
#include <set>

#include "vorn/ai/gen_settings.hpp"
#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/capture/page_url.hpp"
#include "vorn/cards/filing.hpp"
#include "vorn/tags/tagtree.hpp"

namespace tavrin {

using vorn::Json;

namespace {

// Gives null for a non-object message, an absent key and a JSON null, so callers need one test for
// all three. The pointer aims into msg and holds only while msg is alive and unchanged.
const Json* member(const Json& msg, std::string_view key) {
    if (!msg.is_object()) return nullptr;
    auto it = msg.find(std::string(key));
    if (it == msg.end() || it->is_null()) return nullptr;
    return &*it;
}

vorn::Error type_error(std::string_view key, std::string_view what) {
    return vorn::Error("TypeError", "\"" + std::string(key) + "\" must be " + std::string(what));
}

}  // namespace

// Trimming comes before the emptiness test: a mode of "  " yields "textbook" when empty_is_default
// is set, but a hint of "  " yields "" rather than the fallback.
std::string text_member(const Json& msg, std::string_view key, std::string_view fallback, bool empty_is_default) {
    const Json* v = member(msg, key);
    if (!v) return std::string(fallback);
    if (!v->is_string()) throw type_error(key, "text");
    std::string text = vorn::uni::trim(v->get<std::string>());
    if (text.empty() && empty_is_default) return std::string(fallback);
    return text;
}

std::vector<std::string> texts_member(const Json& msg, std::string_view key) {
    std::vector<std::string> out;
    const Json* v = member(msg, key);
    if (!v) return out;
    if (!v->is_array()) throw type_error(key, "a list of texts");
    for (const Json& t : *v) {
        if (!t.is_string()) throw type_error(key, "a list of texts");
        // Entries are not trimmed, so " " is kept, as are repeats and the order given.
        if (!t.get<std::string>().empty()) out.push_back(t.get<std::string>());
    }
    return out;
}

std::string context_line(const vorn::SourceRef& source) {
    // The label is tested before "p." is added, since a bare "p." would pass the emptiness test
    // below. A label of "12" becomes "p.12".
    std::vector<std::string> items = {source.app, source.document, vorn::browsers::url_host(source.url),
                                      source.page_label && !source.page_label->empty() ? "p." + *source.page_label : "",
                                      source.breadcrumb};
    std::string line;
    for (const auto& item : items) {
        if (item.empty()) continue;
        // The separator waits for earlier text, so a missing application name leaves no dot at the
        // front.
        if (!line.empty()) line += " \u00B7 ";
        line += item;
    }
    return line;
}

std::vector<std::string> tag_list(const vorn::Session& session, const Json& cfg) {
    std::set<std::string> tags;  // UTF-8 byte order is code point order
    for (const auto& card : session.load())
        for (const auto& t : card.tags) tags.insert(t);
    for (const auto& t : vorn::effective_tag_vocab(cfg)) tags.insert(t);
    for (const auto& t : vorn::tagtree::topical(vorn::tagtree::tags_of(vorn::tagtree::load()))) tags.insert(t);
    return {tags.begin(), tags.end()};
}

std::string image_data_url(const std::optional<fs::path>& image) {
    std::error_code ec;
    // With the error code argument, a path that cannot be examined counts as no file instead of
    // throwing.
    if (!image || !fs::is_regular_file(*image, ec)) return "";
    return "data:image/png;base64," + vorn::base64_encode(vorn::read_file(*image));
}

Json init_payload(const InitArgs& a) {
    Json j = Json::object();
    j["thumb"] = image_data_url(a.image);
    j["ctx"] = a.ctx;
    j["pinned"] = a.pinned;
    j["mode"] = a.mode;
    j["taglist"] = a.taglist;
    j["status"] = a.status;
    j["depth"] = a.depth;
    if (!a.url.empty()) j["url"] = a.url;
    return j;
}

// A member that is not a string counts as absent, while an empty string is taken as it stands.
// With no depth in prefs and a default_depth of "brief" in cfg, the result is "textbook" and
// "brief".
std::pair<std::string, std::string> preselected_mode_depth(const Json& prefs, const Json& cfg) {
    auto text_or = [](const Json& obj, const char* key, const std::string& fallback) {
        if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
        return fallback;
    };
    std::string mode = text_or(prefs, "mode", "textbook");
    std::string depth = text_or(prefs, "depth", text_or(cfg, "default_depth", "standard"));
    return {mode, depth};
}

// The page runs this 120 milliseconds after receiving it, and the hidden class is tested at that
// moment, not when the script is sent. If neither element exists it does nothing.
std::string focus_script() {
    return "setTimeout(function () {"
           " var c = document.getElementById('content');"
           " if (c && !c.classList.contains('hidden')) { c.focus(); return; }"
           " var h = document.getElementById('hint'); if (h) h.focus();"
           " }, 120);";
}

GenerateRequest generate_request(const Json& msg, bool has_image) {
    GenerateRequest r;
    r.hint = text_member(msg, "hint");
    r.note = text_member(msg, "note");
    r.mode = text_member(msg, "mode", "textbook", true);
    r.depth = text_member(msg, "depth", "standard", true);
    r.kind = r.note.empty() ? "capture" : "regenerate";
    // The trim removes the leading line break left by an empty hint: note "shorter" alone gives
    // "Revision request: shorter". The request goes only into model_hint, so hint stays as typed
    // for the cards.
    r.model_hint = r.note.empty() ? r.hint : vorn::uni::trim(r.hint + "\nRevision request: " + r.note);
    // With an image the member is not even read, so a wrongly typed "text" cannot fail the
    // request.
    if (!has_image) r.text = text_member(msg, "text");
    return r;
}

Json generate_prefs(const GenerateRequest& request) {
    return Json{{"mode", request.mode}, {"depth", request.depth == "exhaustive" ? "standard" : request.depth}};
}

std::string call_json(const Json& value) { return vorn::dump_small(value); }

ReviseRequest revise_request(const Json& msg) {
    ReviseRequest r;
    if (const Json* index = member(msg, "index")) {
        if (index->is_number_integer()) r.index = index->get<std::int64_t>();
        else if (index->is_number()) r.index = static_cast<std::int64_t>(std::trunc(index->get<double>()));
        else throw type_error("index", "a number");
    }
    r.note = text_member(msg, "note");
    if (const Json* card = member(msg, "card")) {
        if (!card->is_object()) throw type_error("card", "an object");
        r.card = *card;
    }
    r.mode = text_member(msg, "mode", "textbook", true);
    // A message without a card still yields an instruction, with {} as the current card.
    r.instruction =
        "Revise the card below according to the instruction and return EXACTLY ONE card (the replacement). "
        "Keep whatever the instruction does not ask to change. Same capture as before.\n"
        "Current card: " + call_json(r.card) + "\n"
        "Instruction: " + r.note;
    return r;
}

Json cards_payload(const vorn::GenResult& result) {
    Json payload = result.generation.to_object();
    payload["latency"] = result.latency_s;
    payload["remaining"] = result.remaining ? Json(*result.remaining) : Json(nullptr);
    payload["units"] = result.units;
    payload["figures"] = Json::array();
    return payload;
}

Json duplicate_marks(const vorn::Generation& generation, const vorn::DuplicateSources& index) {
    Json marks = Json::array();
    for (const auto& card : generation.cards) {
        auto found = index.find(card.text);
        if (!found) {
            // The null keeps marks aligned with the cards by position: if only the second of three
            // cards repeats something, the result is null, object, null.
            marks.push_back(nullptr);
            continue;
        }
        marks.push_back(Json{{"label", vorn::duplicate_label(*found)},
                             {"text", found->origin.text},
                             {"exact", found->exact},
                             {"similarity", std::round(found->similarity * 100) / 100}});
    }
    return marks;
}

void add_framework_tags(Json& card, const std::vector<std::string>& hierarchy, const Json& cfg) {
    if (hierarchy.empty()) return;
    // The contains test must come first, because indexing a missing key on this non-const object
    // would insert a null member into the card.
    auto text = [&](const char* key) {
        return card.contains(key) && card[key].is_string() ? card[key].get<std::string>() : std::string();
    };
    std::string joined;
    if (card.contains("tags") && card["tags"].is_array())
        for (const Json& t : card["tags"]) {
            if (!t.is_string()) continue;
            if (!joined.empty()) joined += " ";
            joined += t.get<std::string>();
        }
    // Missing parts count as empty text. Title "Heart", text "SA node" and tags "a" and "b" give
    // the query "Heart SA node a b".
    std::string query = text("section_title") + " " + text("text") + " " + joined;
    std::optional<std::string> root;
    // An empty root is treated like a missing one, so suggest receives no root instead of an empty
    // name.
    if (cfg.is_object() && cfg.contains("tag_framework_root") && cfg["tag_framework_root"].is_string() &&
        !cfg["tag_framework_root"].get<std::string>().empty())
        root = cfg["tag_framework_root"].get<std::string>();
    card["framework_tags"] = vorn::tagtree::suggest(hierarchy, query, root, 4);
}

namespace {

// Copies a fixed set of members into a new object, so page-only members such as "idx" do not reach
// from_object. Kind and text are required; the others fall back to defaults. Position counts from
// 0, the messages from 1.
vorn::CardDraft accepted_draft(const Json& card, size_t position) {
    if (!card.is_object()) throw vorn::Error("TypeError", "accepted card " + std::to_string(position + 1) + " is not an object");
    for (const char* key : {"kind", "text"})
        if (!card.contains(key))
            throw vorn::Error("KeyError", "accepted card " + std::to_string(position + 1) + " has no \"" + key + "\"");
    Json d = Json::object();
    d["kind"] = card["kind"];
    // value() supplies its default only for a missing key, so null needs its own test here and for
    // the members below.
    d["section_title"] = card.value("section_title", Json("")).is_null() ? Json("") : card.value("section_title", Json(""));
    d["text"] = card["text"];
    for (const char* key : {"answer", "extra"}) {
        Json v = card.value(key, Json(""));
        d[key] = v.is_null() ? Json("") : v;
    }
    // The card's own tags are not copied; accept_cards gives the message's tags to the filer for
    // the whole batch.
    d["tags"] = Json::array();
    Json confidence = card.value("confidence", Json(1.0));
    d["confidence"] = confidence.is_null() ? Json(1.0) : confidence;
    return vorn::CardDraft::from_object(d);
}

// A card without "idx", or a crop that names no cards, matches freely. Otherwise the numbers are
// compared as doubles, so 3.0 matches 3: a crop for cards 1 and 3 goes to idx 3 but not to idx 2.
bool figure_for(const Json& card, const FigureCrop& fig) {
    if (!card.contains("idx") || card["idx"].is_null() || fig.for_cards.empty()) return true;
    const Json& idx = card["idx"];
    if (!idx.is_number()) return false;
    double v = idx.get<double>();
    for (auto n : fig.for_cards)
        if (static_cast<double>(n) == v) return true;
    return false;
}

}  // namespace

std::int64_t accept_cards(const Json& msg, const AcceptContext& ctx) {
    std::vector<std::string> tags = texts_member(msg, "tags");
    std::vector<std::string> pinned = texts_member(msg, "pinned");
    vorn::CaptureMode mode = vorn::capture_mode_from(text_member(msg, "mode", "textbook", true));
    // Tags, pinned tags and mode are all read before this save, so a wrong type in one of them
    // leaves the pinned tags unchanged. Errors in figures or cards come after it and do not undo
    // it.
    ctx.session.set_pinned_tags(pinned);

    // Holds pointers into ctx.figs, which must therefore stay unchanged until the last card is
    // filed.
    std::vector<std::pair<std::string, const FigureCrop*>> chosen;
    if (const Json* figures = member(msg, "figures")) {
        if (!figures->is_array()) throw type_error("figures", "a list");
        for (const Json& f : *figures) {
            // A malformed entry or an unknown id is skipped without refusing the cards. File and
            // label come from the stored crop, never from the message.
            if (!f.is_object() || !f.contains("id") || !f["id"].is_string()) continue;
            auto it = ctx.figs.find(f["id"].get<std::string>());
            if (it != ctx.figs.end()) chosen.emplace_back(it->first, &it->second);
        }
    }

    const Json* cards = member(msg, "cards");
    if (cards && !cards->is_array()) throw type_error("cards", "a list");
    if (!cards) return 0;
    vorn::CardFiler filer(ctx.session, ctx.source, mode, ctx.last_hint, tags, ctx.image);
    std::int64_t filed = 0;
    for (size_t i = 0; i < cards->size(); ++i) {
        const Json& obj = (*cards)[i];
        vorn::CardDraft draft = accepted_draft(obj, i);
        std::vector<vorn::FigureAttachment> figures;
        for (const auto& [id, fig] : chosen)
            if (figure_for(obj, *fig)) figures.push_back({fig->file, id, fig->label});
        filer.file(draft, figures);
        ++filed;
    }
    return filed;
}

Json masks_payload(const std::optional<fs::path>& image, const vorn::OcclusionPass& pass) {
    Json j = Json::object();
    j["thumb"] = image_data_url(image);
    Json masks = Json::array();
    for (const vorn::Mask& m : pass.masks) masks.push_back(m.to_json());
    j["masks"] = std::move(masks);
    j["header"] = pass.labels.header;
    j["extra"] = pass.labels.back_extra;
    j["tags"] = pass.labels.tags;
    j["latency"] = pass.latency_s;
    // Unknown counts are sent as null, so both keys are present in every payload.
    j["remaining"] = pass.remaining ? Json(*pass.remaining) : Json(nullptr);
    j["units"] = pass.units ? Json(*pass.units) : Json(nullptr);
    return j;
}

std::int64_t accept_occlusion(const Json& msg, const vorn::Session& session, const vorn::SourceRef& source,
                              const std::optional<fs::path>& image) {
    vorn::OcclusionCardText text;
    text.tags = texts_member(msg, "tags");
    session.set_pinned_tags(texts_member(msg, "pinned"));
    text.header = text_member(msg, "header", "Image occlusion", true);
    // Read without text_member because that would trim it: white space and line breaks around the
    // extra text are kept.
    if (const Json* extra = member(msg, "extra")) {
        if (!extra->is_string()) throw type_error("extra", "text");
        text.extra = extra->get<std::string>();
    }

    // Masks are checked as every mask is: one that cannot be a mask refuses the card, naming it.
    std::vector<vorn::Mask> masks;
    // Collects distinct groups for the return value: three masks in groups 1, 1 and 2 give 2.
    std::set<std::int64_t> groups;
    if (const Json* given = member(msg, "masks")) {
        if (!given->is_array()) throw type_error("masks", "a list");
        for (size_t i = 0; i < given->size(); ++i) {
            const auto position = static_cast<std::int64_t>(i) + 1;
            try {
                masks.push_back(vorn::Mask::from_json((*given)[i], position));
            } catch (const vorn::Error& e) {
                // Keeps the original kind and puts the mask's place, counted from 1, before the
                // message, as in "mask 2: ...". Other exception types pass through unchanged.
                throw vorn::Error(e.kind(), "mask " + std::to_string(position) + ": " + e.message());
            }
            groups.insert(masks.back().group);
        }
    }
    // Filing waits until every mask has been built, so one bad mask leaves no card behind.
    vorn::file_occlusion_card(session, masks, text, source, image);
    return static_cast<std::int64_t>(groups.size());
}

}  // namespace tavrin
