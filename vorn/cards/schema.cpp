/*
 * Converts model answers and saved cards between JSON and structs, and refuses malformed input
 * with a ValidationError that names the field by its path. Text enters through a from_json, which
 * parses it and hands the object to from_object; that fills the struct through a Reader and
 * helpers that nested records share. The to_object methods go the other way, and schema()
 * describes a model record as JSON Schema. Card::from_draft turns one draft into a card with its
 * own id and creation time. Readers, writers and schemas repeat the same field names, so they must
 * change together.
 */
#include "vorn/cards/schema.hpp"

#include <cmath>
#include <unordered_set>

#include "vorn/base/crypto.hpp"

namespace vorn {

// ---------------------------------------------------------------- enumerations

const std::vector<std::string>& card_kind_values() {
    // The position of a name is the number of its enumerator: to_string indexes this list with the
    // enum value and the readers cast the index back. The order must therefore follow the enum,
    // and renaming an entry makes cards saved under the old name unreadable.
    static const std::vector<std::string> v{"cloze", "basic", "image_occlusion"};
    return v;
}

const std::vector<std::string>& capture_mode_values() {
    // Bound to the order of CaptureMode in the same way as the card kinds above.
    static const std::vector<std::string> v{"textbook", "missed_question", "image_occlusion", "other"};
    return v;
}

// No range check: the kind must be one of the listed enumerators, or the index runs past the list.
std::string to_string(CardKind kind) { return card_kind_values()[static_cast<size_t>(kind)]; }
std::string to_string(CaptureMode mode) { return capture_mode_values()[static_cast<size_t>(mode)]; }

namespace {

std::string join_values(const std::vector<std::string>& values) {
    std::string out;
    // Gives 'cloze', 'basic', 'image_occlusion' for the card kinds; the comma goes before each
    // value but the first.
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", '" : "'") + values[i] + "'";
    return out;
}

// Finds the text in the list and casts its index to the enum. The match is exact, so "Cloze" is
// refused. It serves names that arrive outside a JSON record; Reader::enumeration does the same
// inside one, with the field's path in the error.
template <typename E>
E enum_from(std::string_view text, std::string_view field, const std::vector<std::string>& values) {
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i] == text) return static_cast<E>(i);
    throw ValidationError("validation error: field '" + std::string(field) + "' must be one of " +
                          join_values(values) + " (got '" + std::string(text) + "')");
}

// ---------------------------------------------------------------- validation

// What a record is to the learner, for error messages: records of a model's answer are named as
// parts of that answer, never by their names in the code.
std::string described(const std::string& record) {
    static const std::pair<const char*, const char*> names[] = {
        {"Generation", "the model's answer"},
        {"GenerationSlim", "the model's answer"},
        {"CardDraft", "a card of the model's answer"},
        {"CardDraftSlim", "a card of the model's answer"},
        {"Figure", "a figure of the model's answer"},
        {"FigureLabels", "the model's figure labels"},
        {"FigureLabel", "a figure label of the model's answer"},
        {"SourceRef", "a card's source"},
        {"Card", "a saved card"},
    };
    // A record name with no entry in the table, such as "MyRecord", comes back unchanged.
    for (const auto& [name, text] : names)
        if (record == name) return text;
    return record;
}

// Reads the members of one JSON object of a record, naming fields by their path from the
// outermost record ("cards.0.confidence") in every error.
class Reader {
public:
    // Keeps a reference to the JSON and copies only the two names, so the JSON must outlive the
    // reader. A prefix that is not empty must end in a dot, as in "cards.0.", because path()
    // appends the key directly and trimmed_prefix() cuts off the last character.
    Reader(const Json& j, std::string record, std::string prefix = {})
        : j_(j), record_(std::move(record)), prefix_(std::move(prefix)) {
        if (!j_.is_object()) {
            // Without a prefix this is the outermost record, which has no field name to report; a
            // nested one is named by its path.
            if (prefix_.empty()) fail_at("", "input must be a JSON object");
            throw ValidationError("validation error in " + described(record_) + ": field '" + trimmed_prefix() +
                                  "' must be an object");
        }
    }

    [[noreturn]] void fail(std::string_view key, const std::string& problem) const { fail_at(path(key), problem); }

    // With the prefix "cards.0." the key "confidence" becomes "cards.0.confidence".
    std::string path(std::string_view key) const { return prefix_ + std::string(key); }
    const std::string& record() const { return record_; }

    // Returns nullptr only for a missing member; a member that is null gives a pointer to a JSON
    // null. The pointer leads into the JSON being read, so it is valid only as long as that is.
    const Json* find(std::string_view key) const {
        auto it = j_.find(std::string(key));
        return it == j_.end() ? nullptr : &*it;
    }

    // Checks presence alone: a null member passes here and is then refused by the type check of
    // the caller.
    const Json& need(std::string_view key) const {
        const Json* v = find(key);
        if (!v) fail(key, "field required");
        return *v;
    }

    std::string text(std::string_view key) const { return as_text(need(key), key); }
    // The default stands in for a missing member only; a null is refused as not being a string.
    // The same holds for boolean_or.
    std::string text_or(std::string_view key, std::string def = {}) const {
        const Json* v = find(key);
        return v ? as_text(*v, key) : def;
    }

    // Here null and missing mean the same, which lets optional members that to_object wrote as
    // null be read back.
    std::optional<std::string> nullable_text(std::string_view key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return as_text(*v, key);
    }

    std::optional<std::int64_t> nullable_int(std::string_view key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return as_int(*v, path(key));
    }

    bool boolean(std::string_view key) const { return as_bool(need(key), key); }
    bool boolean_or(std::string_view key, bool def) const {
        const Json* v = find(key);
        return v ? as_bool(*v, key) : def;
    }

    double number(std::string_view key) const { return as_number(need(key), path(key)); }

    // A missing member gives an empty list, while one bad entry refuses the whole record, named by
    // its index: "tags.2" for the third.
    std::vector<std::string> texts_or(std::string_view key) const {
        const Json* v = find(key);
        std::vector<std::string> out;
        if (!v) return out;
        const Json& arr = array(*v, key);
        for (size_t i = 0; i < arr.size(); ++i) {
            if (!arr[i].is_string()) fail_at(path(key) + "." + std::to_string(i), "must be a string");
            out.push_back(arr[i].get<std::string>());
        }
        return out;
    }

    std::vector<double> numbers(std::string_view key) const {
        const Json& arr = array(need(key), key);
        std::vector<double> out;
        for (size_t i = 0; i < arr.size(); ++i) out.push_back(as_number(arr[i], path(key) + "." + std::to_string(i)));
        return out;
    }

    std::vector<std::int64_t> ints(std::string_view key) const {
        const Json& arr = array(need(key), key);
        std::vector<std::int64_t> out;
        for (size_t i = 0; i < arr.size(); ++i) out.push_back(as_int(arr[i], path(key) + "." + std::to_string(i)));
        return out;
    }

    // A list of nested records; `required` false means a missing member gives an empty list.
    template <typename T, typename F>
    std::vector<T> records(std::string_view key, bool required, F&& make) const {
        // For a required list need() throws, so the null test below can only apply to an optional
        // one.
        const Json* v = required ? &need(key) : find(key);
        std::vector<T> out;
        if (!v) return out;
        const Json& arr = array(*v, key);
        for (size_t i = 0; i < arr.size(); ++i) {
            // The inner reader keeps the outermost record's name and lengthens the path. A bad
            // text in the second card is thus reported as field "cards.1.text" of the model's
            // answer.
            Reader inner(arr[i], record_, path(key) + "." + std::to_string(i) + ".");
            out.push_back(make(inner));
        }
        return out;
    }

    // Only a missing member takes the current time; text that does not parse is an error, so a
    // damaged date is never replaced silently.
    LocalDateTime datetime_or_now(std::string_view key) const {
        const Json* v = find(key);
        if (!v) return LocalDateTime::now();
        std::string s = as_text(*v, key);
        auto t = LocalDateTime::parse(s);
        if (!t) fail(key, "must be a date-time like 2025-03-14T09:26:53 (got '" + s + "')");
        return *t;
    }

    // The caller passes the value itself, so this works for required and optional members alike;
    // the key serves only to name the field in an error.
    template <typename E>
    E enumeration(const Json& v, std::string_view key, const std::vector<std::string>& values) const {
        std::string s = as_text(v, key);
        for (size_t i = 0; i < values.size(); ++i)
            if (values[i] == s) return static_cast<E>(i);
        fail(key, "must be one of " + join_values(values) + " (got '" + s + "')");
    }

private:
    // Every failure after the object check in the constructor ends here. It expects a finished
    // path, which is why callers holding only a key go through fail(); an empty field means the
    // record as a whole.
    [[noreturn]] void fail_at(const std::string& field, const std::string& problem) const {
        if (field.empty()) throw ValidationError("validation error in " + described(record_) + ": " + problem);
        throw ValidationError("validation error in " + described(record_) + ": field '" + field + "': " + problem);
    }

    std::string trimmed_prefix() const {
        // Turns "cards.0." into "cards.0". The empty case comes first because size() - 1 would
        // wrap around.
        return prefix_.empty() ? prefix_ : prefix_.substr(0, prefix_.size() - 1);
    }

    std::string as_text(const Json& v, std::string_view key) const {
        if (!v.is_string()) fail(key, "must be a string");
        return v.get<std::string>();
    }

    // Accepts true and false only; 0, 1 and the text "true" are refused.
    bool as_bool(const Json& v, std::string_view key) const {
        if (!v.is_boolean()) fail(key, "must be a boolean");
        return v.get<bool>();
    }

    double as_number(const Json& v, const std::string& field) const {
        // Whole numbers count as well, so a confidence written as 1 is read as 1.0.
        if (!v.is_number()) fail_at(field, "must be a number");
        return v.get<double>();
    }

    // Accepts whole numbers in either JSON form: 3 and 3.0 both give 3, while 3.5 and "3" are
    // refused.
    std::int64_t as_int(const Json& v, const std::string& field) const {
        if (v.is_number_integer()) {
            // Without this test an unsigned value above INT64_MAX would turn negative in the
            // conversion.
            if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                fail_at(field, "whole number out of range");
            return v.get<std::int64_t>();
        }
        if (v.is_number_float()) {
            double d = v.get<double>();
            // The limit lies just below 2^53 (about 9.007e15), up to which a double holds every
            // whole number exactly, so the cast loses nothing. Infinity and NaN are stopped by
            // isfinite.
            if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
        }
        fail_at(field, "must be a whole number");
    }

    // Hands back the same reference it was given, so a caller can check and bind in one step
    // without copying the list.
    const Json& array(const Json& v, std::string_view key) const {
        if (!v.is_array()) fail(key, "must be a list");
        return v;
    }

    const Json& j_;
    std::string record_;
    std::string prefix_;
};

// Both ends are allowed: 0 and 1 pass, 1.2 fails with "must be <= 1 (got 1.2)". The value is
// refused, not pulled back into the range.
double confidence_from(const Reader& r) {
    double c = r.number("confidence");
    if (c < 0) r.fail("confidence", "must be >= 0 (got " + Json(c).dump() + ")");
    if (c > 1) r.fail("confidence", "must be <= 1 (got " + Json(c).dump() + ")");
    return c;
}

// Rewraps a parse error as a ValidationError, so that broken JSON and a bad field reach the caller
// of a from_json as the same kind of error.
Json parse_record_text(std::string_view text, const std::string& record) {
    try {
        return parse_json(text, "invalid JSON");
    } catch (const Error& e) {
        throw ValidationError("validation error in " + described(record) + ": " + e.message());
    }
}

// The braces fill Figure by position, so the values must stay in the order of its members.
Figure figure_from(const Reader& r) { return {r.text("label"), r.numbers("box"), r.ints("for_cards")}; }

// The fields a full and a slim draft share.
template <typename D>
D common_draft_from(const Reader& r) {
    // Members read with text_or or texts_or may be missing; kind, section_title, text and
    // confidence may not. The same four are listed as required in both draft schemas. The first
    // problem met in this order is the one reported.
    D d;
    d.kind = r.enumeration<CardKind>(r.need("kind"), "kind", card_kind_values());
    d.section_title = r.text("section_title");
    d.text = r.text("text");
    d.answer = r.text_or("answer");
    d.extra = r.text_or("extra");
    d.tags = r.texts_or("tags");
    d.confidence = confidence_from(r);
    return d;
}

template <typename D>
Json common_draft_to_object(const D& d) {
    // Writes every shared member, empty ones too, so a reader of the output need not handle
    // missing keys.
    Json j = Json::object();
    j["kind"] = to_string(d.kind);
    j["section_title"] = d.section_title;
    j["text"] = d.text;
    j["answer"] = d.answer;
    j["extra"] = d.extra;
    j["tags"] = d.tags;
    j["confidence"] = d.confidence;
    return j;
}

// Builds on the shared fields and adds the rationale, the one thing a slim draft lacks.
CardDraft draft_from(const Reader& r) {
    CardDraft d = common_draft_from<CardDraft>(r);
    d.rationale = r.text_or("rationale");
    return d;
}

CardDraftSlim slim_draft_from(const Reader& r) { return common_draft_from<CardDraftSlim>(r); }

FigureLabel label_from(const Reader& r) { return {r.text("text"), r.numbers("box")}; }

// No member is required: an empty object gives a source with the current time as captured_at. Both
// SourceRef::from_object and Card::from_object read through here, the latter with a reader whose
// prefix is "source.".
SourceRef source_from(const Reader& r) {
    SourceRef s;
    s.app = r.text_or("app");
    s.document = r.text_or("document");
    s.page_index = r.nullable_int("page_index");
    s.page_label = r.nullable_text("page_label");
    s.url = r.text_or("url");
    s.breadcrumb = r.text_or("breadcrumb");
    s.captured_at = r.datetime_or_now("captured_at");
    s.image = r.text_or("image");
    s.resource_field = r.text_or("resource_field");
    return s;
}

// ---------------------------------------------------------------- schemas

Json str_prop(const char* description = nullptr) {
    // A braced list of pairs that each start with a text becomes a JSON object, here {"type":
    // "string"}.
    Json p = {{"type", "string"}};
    // A null description adds no key at all, which keeps the slim schemas short.
    if (description) p["description"] = description;
    return p;
}

Json array_prop(Json items, const char* description = nullptr) {
    Json p = {{"type", "array"}, {"items", std::move(items)}};
    if (description) p["description"] = description;
    return p;
}

// The required names must include every member the matching reader insists on. Otherwise an answer
// could satisfy the schema and still be refused with "field required".
Json object_schema(const char* description, Json properties, std::vector<std::string> required) {
    Json s = Json::object();
    s["type"] = "object";
    if (description) s["description"] = description;
    s["properties"] = std::move(properties);
    s["required"] = required;
    return s;
}

// Uses the same list as the reader, so the kinds offered by the schema and those accepted cannot
// drift apart.
Json kind_prop() { return {{"type", "string"}, {"enum", card_kind_values()}}; }
// The bounds repeat those of confidence_from and must change with them.
Json confidence_prop() { return {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}; }

Json figure_schema() {
    Json props = Json::object();
    props["label"] = str_prop("Short caption, e.g. 'CT: nodular septal thickening'");
    props["box"] = array_prop({{"type", "number"}},
                              "[left, top, right, bottom] as fractions 0-1 of the capture, tight around the figure");
    // Typed as integers to match Reader::ints, which refuses fractions.
    props["for_cards"] = array_prop({{"type", "integer"}}, "0-based indexes of the cards this figure supports");
    return object_schema(
        "A sub-region of the capture worth attaching to a card's Extra: a photo, radiograph, diagram, or table.",
        std::move(props), {"label", "box", "for_cards"});
}

// The members outside the required list (answer, extra, tags, rationale) are the ones draft_from
// fills with defaults when they are missing.
Json card_draft_schema() {
    Json props = Json::object();
    props["kind"] = kind_prop();
    props["section_title"] = str_prop("Breadcrumb like 'Thoracic Imaging - Patterns of Lung Disease'");
    props["text"] = str_prop("Cloze: sentence with {{c1::...}} markers. Basic: the question.");
    props["answer"] = str_prop("Basic cards only: the answer, <= 2 lines");
    props["extra"] = str_prop("1-3 lines of explanation or related detail");
    props["tags"] = array_prop(str_prop(), "Subject tags from the vocabulary");
    props["confidence"] = confidence_prop();
    props["rationale"] = str_prop("One line: why this fact and this card type");
    return object_schema("What the model returns for one card. HTML allowed in text/extra.", std::move(props),
                         {"kind", "section_title", "text", "confidence"});
}

// Property names and required list must match the full draft's apart from the rationale, because
// common_draft_from reads both.
Json card_draft_slim_schema() {
    Json props = Json::object();
    props["kind"] = kind_prop();
    props["section_title"] = str_prop();
    props["text"] = str_prop();
    props["answer"] = str_prop();
    props["extra"] = str_prop();
    props["tags"] = array_prop(str_prop());
    props["confidence"] = confidence_prop();
    return object_schema("Same as CardDraft minus rationale: fewer output tokens when latency matters.",
                         std::move(props), {"kind", "section_title", "text", "confidence"});
}

Json generation_schema() {
    Json props = Json::object();
    props["cards"] = array_prop(card_draft_schema());
    props["source_summary"] = str_prop("One sentence: what the capture shows");
    props["hint_addressed"] = {{"type", "boolean"},
                               {"description",
                                "True if the user's hint (when given) is answerable from the capture. False if the "
                                "capture does not contain what the hint asks about."}};
    props["figures"] = array_prop(figure_schema(), "Figures in the capture worth attaching; empty if none");
    // Figures are not required here, and generation_from accepts their absence as an empty list.
    return object_schema(nullptr, std::move(props), {"cards", "source_summary", "hint_addressed"});
}

// Nests the slim draft but the full figure schema, since both kinds of generation hold the same
// Figure records.
Json generation_slim_schema() {
    Json props = Json::object();
    props["cards"] = array_prop(card_draft_slim_schema());
    props["source_summary"] = str_prop("At most 12 words");
    props["hint_addressed"] = {{"type", "boolean"}};
    props["figures"] = array_prop(figure_schema());
    return object_schema(nullptr, std::move(props), {"cards", "source_summary", "hint_addressed"});
}

Json figure_label_schema() {
    Json props = Json::object();
    props["text"] = str_prop("The label exactly as printed");
    props["box"] = array_prop({{"type", "number"}}, "[left, top, right, bottom] as fractions 0-1, tight around the text only");
    return object_schema(nullptr, std::move(props), {"text", "box"});
}

Json figure_labels_schema() {
    Json props = Json::object();
    props["labels"] =
        array_prop(figure_label_schema(), "Every text label inside the figure; repeated labels listed separately");
    props["header"] = str_prop("Short title for the card, e.g. 'Coronary territories on cardiac MRI'");
    props["back_extra"] = str_prop("One or two lines of context shown on the answer side");
    props["tags"] = array_prop(str_prop());
    // Only labels and header are required; FigureLabels::from_object gives empty values for
    // back_extra and tags.
    return object_schema(nullptr, std::move(props), {"labels", "header"});
}

}  // namespace

// The field name is used only in the error text, to tell the user which input was wrong.
CardKind card_kind_from(std::string_view text, std::string_view field) {
    return enum_from<CardKind>(text, field, card_kind_values());
}

CaptureMode capture_mode_from(std::string_view text, std::string_view field) {
    return enum_from<CaptureMode>(text, field, capture_mode_values());
}

// ---------------------------------------------------------------- SourceRef

std::string SourceRef::citation() const {
    std::vector<std::string> parts;
    if (!document.empty()) parts.push_back(document);
    // The printed label wins over the index: label "xii" gives "p. xii" even if an index is set.
    // Without a label, index 4 gives "page 4", and an index of 0 adds no page.
    if (page_label && !page_label->empty())
        parts.push_back("p. " + *page_label);
    else if (page_index && *page_index != 0)
        parts.push_back("page " + std::to_string(*page_index));
    if (!url.empty()) parts.push_back(url);
    // Added unconditionally, so the list has at least one part even when the source is otherwise
    // blank.
    parts.push_back(captured_at.minute_text());
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        // The separator is a middle dot with a space on each side, placed between parts only.
        if (i) out += " \u00b7 ";
        out += parts[i];
    }
    return out;
}

Json SourceRef::to_object() const {
    Json j = Json::object();
    j["app"] = app;
    j["document"] = document;
    // An unset optional is written as null rather than left out, and source_from reads null back
    // as unset.
    j["page_index"] = page_index ? Json(*page_index) : Json(nullptr);
    j["page_label"] = page_label ? Json(*page_label) : Json(nullptr);
    j["url"] = url;
    j["breadcrumb"] = breadcrumb;
    j["captured_at"] = captured_at.iso();
    j["image"] = image;
    j["resource_field"] = resource_field;
    return j;
}

// The temporary reader lives until source_from has returned, and the result holds its own copies,
// so nothing refers to the JSON afterwards.
SourceRef SourceRef::from_object(const Json& j) { return source_from(Reader(j, "SourceRef")); }

// ---------------------------------------------------------------- model records

Json Figure::to_object() const { return {{"label", label}, {"box", box}, {"for_cards", for_cards}}; }
Figure Figure::from_object(const Json& j) { return figure_from(Reader(j, "Figure")); }
const Json& Figure::schema() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // The other schema() methods work the same way.
    static const Json s = figure_schema();
    return s;
}

Json CardDraft::to_object() const {
    // The shared part comes first and the rationale is added to it, mirroring draft_from.
    Json j = common_draft_to_object(*this);
    j["rationale"] = rationale;
    return j;
}
CardDraft CardDraft::from_object(const Json& j) { return draft_from(Reader(j, "CardDraft")); }
const Json& CardDraft::schema() {
    static const Json s = card_draft_schema();
    return s;
}

Json CardDraftSlim::to_object() const { return common_draft_to_object(*this); }
CardDraftSlim CardDraftSlim::from_object(const Json& j) { return slim_draft_from(Reader(j, "CardDraftSlim")); }
const Json& CardDraftSlim::schema() {
    static const Json s = card_draft_slim_schema();
    return s;
}

namespace {
// Works for both generations, as it needs only the same member names and a to_object on each card.
template <typename G>
Json generation_to_object(const G& g) {
    Json j = Json::object();
    Json cards = Json::array();
    for (const auto& c : g.cards) cards.push_back(c.to_object());
    j["cards"] = std::move(cards);
    j["source_summary"] = g.source_summary;
    j["hint_addressed"] = g.hint_addressed;
    Json figures = Json::array();
    for (const auto& f : g.figures) figures.push_back(f.to_object());
    j["figures"] = std::move(figures);
    return j;
}

template <typename G, typename Draft, typename MakeDraft>
G generation_from(const Json& j, const char* record, MakeDraft make_draft) {
    // One reader serves the whole answer, so an error deep inside a card or figure still carries
    // the full path and the name of the outer record. The make_draft argument decides which kind
    // of draft is read.
    Reader r(j, record);
    G g;
    // The list must be there but may be empty, so an answer without cards is valid.
    g.cards = r.records<Draft>("cards", true, make_draft);
    g.source_summary = r.text("source_summary");
    g.hint_addressed = r.boolean("hint_addressed");
    g.figures = r.records<Figure>("figures", false, figure_from);
    return g;
}
}  // namespace

Json Generation::to_object() const { return generation_to_object(*this); }
Generation Generation::from_object(const Json& j) {
    return generation_from<Generation, CardDraft>(j, "Generation", draft_from);
}
// Parsing and field checks both report under the name "Generation", which described() words as the
// model's answer.
Generation Generation::from_json(std::string_view text) { return from_object(parse_record_text(text, "Generation")); }
const Json& Generation::schema() {
    static const Json s = generation_schema();
    return s;
}

Json GenerationSlim::to_object() const { return generation_to_object(*this); }
GenerationSlim GenerationSlim::from_object(const Json& j) {
    return generation_from<GenerationSlim, CardDraftSlim>(j, "GenerationSlim", slim_draft_from);
}
GenerationSlim GenerationSlim::from_json(std::string_view text) {
    return from_object(parse_record_text(text, "GenerationSlim"));
}
const Json& GenerationSlim::schema() {
    static const Json s = generation_slim_schema();
    return s;
}

// Copies the slim answer into the full form, so code written for Generation can take either. The
// slim object is left unchanged.
Generation GenerationSlim::widen() const {
    Generation g;
    for (const auto& c : cards)
        g.cards.push_back({c.kind, c.section_title, c.text, c.answer, c.extra, c.tags, c.confidence, ""});
    g.source_summary = source_summary;
    g.hint_addressed = hint_addressed;
    g.figures = figures;
    return g;
}

Json FigureLabel::to_object() const { return {{"text", text}, {"box", box}}; }
FigureLabel FigureLabel::from_object(const Json& j) { return label_from(Reader(j, "FigureLabel")); }
const Json& FigureLabel::schema() {
    static const Json s = figure_label_schema();
    return s;
}

Json FigureLabels::to_object() const {
    Json j = Json::object();
    Json arr = Json::array();
    for (const auto& l : labels) arr.push_back(l.to_object());
    j["labels"] = std::move(arr);
    j["header"] = header;
    j["back_extra"] = back_extra;
    j["tags"] = tags;
    return j;
}
FigureLabels FigureLabels::from_object(const Json& j) {
    Reader r(j, "FigureLabels");
    FigureLabels f;
    // Labels are read as nested records, so a bad box in the first one is reported as
    // "labels.0.box".
    f.labels = r.records<FigureLabel>("labels", true, label_from);
    f.header = r.text("header");
    f.back_extra = r.text_or("back_extra");
    f.tags = r.texts_or("tags");
    return f;
}
FigureLabels FigureLabels::from_json(std::string_view text) {
    return from_object(parse_record_text(text, "FigureLabels"));
}
const Json& FigureLabels::schema() {
    static const Json s = figure_labels_schema();
    return s;
}

// ---------------------------------------------------------------- Card

std::string Card::new_id(std::string_view text, std::string_view section_title, const LocalDateTime& created_at) {
    // The id is a hash of title, text and creation time. The same fact captured at another time
    // gets another id, while equal values of all three give the same one.
    std::string joined;
    joined.reserve(section_title.size() + text.size() + 40);
    joined.append(section_title);
    // The separator keeps the fields apart: without it, title "ab" with text "c" would hash the
    // same as title "a" with text "bc".
    joined += '\x1f';
    joined.append(text);
    joined += '\x1f';
    joined += created_at.iso();
    // Sixteen hex digits keep 64 bits of the hash.
    return sha1_hex(joined).substr(0, 16);
}

Card Card::from_draft(const CardDraft& draft, SourceRef source, CaptureMode mode, std::string hint,
                      const std::vector<std::string>& extra_tags) {
    Card c;
    // Set once and used for both the stored time and the id below; a second call to now() could
    // make the two disagree.
    c.created_at = LocalDateTime::now();
    std::unordered_set<std::string> seen;
    // The caller's tags come first, and a repeated tag keeps its first place: extra tags {a, b}
    // with draft tags {b, c} give a, b, c. The set only answers whether a tag was seen; the order
    // comes from the vector.
    for (const auto* list : {&extra_tags, &draft.tags})
        for (const auto& t : *list)
            if (seen.insert(t).second) c.tags.push_back(t);
    // The draft's confidence and rationale are not carried over to the card.
    c.kind = draft.kind;
    c.section_title = draft.section_title;
    c.text = draft.text;
    c.answer = draft.answer;
    c.extra = draft.extra;
    c.mode = mode;
    c.source = std::move(source);
    c.hint = std::move(hint);
    // Needs created_at, so it must come after that is set. The id is fixed from here on:
    // from_object reads the stored one and never recomputes it, so later edits to the text do not
    // change it.
    c.id = new_id(draft.text, draft.section_title, c.created_at);
    return c;
}

Json Card::to_object() const {
    Json j = Json::object();
    j["id"] = id;
    j["kind"] = to_string(kind);
    j["section_title"] = section_title;
    j["text"] = text;
    j["answer"] = answer;
    j["extra"] = extra;
    j["personal_notes"] = personal_notes;
    j["tags"] = tags;
    j["mode"] = to_string(mode);
    j["source"] = source.to_object();
    j["hint"] = hint;
    j["media"] = media;
    Json m = Json::array();
    for (const auto& mask : masks) m.push_back(mask.to_json());
    j["masks"] = std::move(m);
    j["created_at"] = created_at.iso();
    j["accepted"] = accepted;
    // These last two members are written only when they say something; from_object takes their
    // absence as no note id and not awaiting review.
    if (anki_note_id) j["anki_note_id"] = *anki_note_id;
    if (awaiting_review) j["awaiting_review"] = true;
    return j;
}

std::string Card::to_json() const { return dump_line(to_object()); }

Card Card::from_object(const Json& j) {
    Reader r(j, "Card");
    Card c;
    // Only id, kind and text must be present; the other members have defaults, so a saved card
    // that lacks them still loads.
    c.id = r.text("id");
    c.kind = r.enumeration<CardKind>(r.need("kind"), "kind", card_kind_values());
    c.section_title = r.text_or("section_title");
    c.text = r.text("text");
    c.answer = r.text_or("answer");
    c.extra = r.text_or("extra");
    c.personal_notes = r.text_or("personal_notes");
    c.tags = r.texts_or("tags");
    // When the mode is missing, the card keeps the value it was constructed with.
    if (const Json* m = r.find("mode")) c.mode = r.enumeration<CaptureMode>(*m, "mode", capture_mode_values());
    // The prefix makes a bad url show up as "source.url" of a saved card, not as an error of a
    // separate source record.
    if (const Json* s = r.find("source")) c.source = source_from(Reader(*s, "Card", r.path("source") + "."));
    c.hint = r.text_or("hint");
    c.media = r.texts_or("media");
    if (const Json* m = r.find("masks")) {
        if (!m->is_array()) r.fail("masks", "must be a list");
        for (size_t i = 0; i < m->size(); ++i) {
            // Checked before Mask::from_json so that the error has the same wording as other
            // nested objects.
            if (!(*m)[i].is_object()) r.fail("masks." + std::to_string(i), "must be an object");
            try {
                // The position is the group a mask gets when it names none, counted from 1: the
                // third mask without a group becomes group 3.
                c.masks.push_back(Mask::from_json((*m)[i], static_cast<std::int64_t>(i) + 1));
            } catch (const Error& e) {
                // Mask::from_json throws KeyError or ValueError without knowing its place in the
                // list; this turns them into a ValidationError with the index, such as "masks.2".
                r.fail("masks." + std::to_string(i), e.message());
            }
        }
    }
    // A card saved without a time gets the moment of loading, so reading the same text twice can
    // give different times.
    c.created_at = r.datetime_or_now("created_at");
    // A card that does not mention acceptance counts as accepted.
    c.accepted = r.boolean_or("accepted", true);
    if (const Json* n = r.find("anki_note_id"); n && !n->is_null()) {
        // An unsigned number too large for int64 turns negative in the conversion, so the test for
        // a positive value refuses it as well.
        if (!n->is_number_integer() || n->get<std::int64_t>() <= 0) r.fail("anki_note_id", "must be a positive whole number");
        c.anki_note_id = n->get<std::int64_t>();
    }
    c.awaiting_review = r.boolean_or("awaiting_review", false);
    return c;
}

Card Card::from_json(std::string_view text) { return from_object(parse_record_text(text, "Card")); }

}  // namespace vorn
