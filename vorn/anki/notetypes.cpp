/*
 * Builds the field lists, templates, style sheet and numeric identifiers behind the cloze and
 * basic note types. cloze_model and basic_model follow the same path: they assemble the field list
 * around the learner's resource fields, write the question side, extend it into the answer side
 * with the extra text and the hint blocks, then hash a seed and the field list into the id and
 * hand the parts to anki::make_note_type. A field name serves both as an entry of the list and as
 * a reference inside the templates, so the two must be spelled alike.
 */
#include "vorn/anki/notetypes.hpp"

#include "vorn/base/crypto.hpp"

namespace vorn {

constexpr std::string_view CSS_TEXT =
    "\n"
    ".card { font-family: Arial, Helvetica, sans-serif; font-size: 22px; text-align: center; color: #e6e6e6; "
    "background: #1e1e1e; padding: 12px; }\n"
    ".card.nightMode { color: #e6e6e6; background: #1e1e1e; }\n"
    ".section_title { font-style: italic; font-size: 0.85em; color: #67a8d6; margin-bottom: 0.8em; }\n"
    ".cloze { font-weight: bold; color: #1ec3ff; }\n"
    ".clozefield { margin: 0.4em 0 0.8em; }\n"
    ".answer { margin: 0.4em 0 0.8em; }\n"
    "hr#answer { border: none; border-top: 1px solid #444; margin: 0.6em 0; }\n"
    "#extra { font-size: 0.85em; color: #cfcfcf; text-align: left; margin: 0.6em auto; max-width: 900px; }\n"
    "details.hint { text-align: left; margin: 0.5em auto; max-width: 900px; border: 1px solid #3a3a3a; "
    "border-radius: 6px; padding: 0.3em 0.6em; background: #262626; }\n"
    "details.hint > summary { cursor: pointer; font-size: 0.8em; color: #9ad; list-style: none; }\n"
    "details.hint > summary::before { content: \"\u25b8 \"; }\n"
    "details.hint[open] > summary::before { content: \"\u25be \"; }\n"
    "details.hint > div { font-size: 0.8em; margin-top: 0.4em; }\n"
    "img { max-width: 100%; max-height: 70vh; height: auto; }\n"
    "ul { display: inline-block; text-align: left; margin: 0.2em 0; }\n"
    ".source { font-size: 0.65em; color: #888; margin-top: 0.8em; }\n";

const std::string_view CSS = CSS_TEXT;

namespace {

// The {{#Field}} ... {{/Field}} pair makes Anki drop the enclosed HTML when the field is empty, so
// a note without a section title shows no blank line with a margin.
constexpr std::string_view SECTION_TITLE_LINE =
    "{{#Section Title}}<div class=\"section_title\">{{Section Title}}</div>{{/Section Title}}";
constexpr std::string_view EXTRA_LINE = "{{#Extra}}<div id=\"extra\">{{Extra}}</div>{{/Extra}}";

std::vector<std::string> with_resources(std::vector<std::string> head, const std::vector<std::string>& resource_fields) {
    head.insert(head.end(), resource_fields.begin(), resource_fields.end());
    for (auto f : FIXED_TAIL) head.emplace_back(f);
    return head;
}

// The field names go into the hash after the seed, so renaming, adding or reordering one gives a
// new id. The note type's name, templates and style sheet are not part of it and can change under
// the same id.
std::vector<std::string> id_parts(std::string_view seed, const std::vector<std::string>& fields) {
    std::vector<std::string> parts{std::string(seed)};
    parts.insert(parts.end(), fields.begin(), fields.end());
    return parts;
}

}  // namespace

std::int64_t _stable_id(const std::vector<std::string>& parts) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        // The separator keeps the borders between parts in the hash: without it {"ab", "c"} and
        // {"a", "bc"} would join to the same text and get the same id.
        if (i) joined += '\x1f';
        joined += parts[i];
    }
    // Twelve hex digits are 48 bits, which fit the 64-bit result of stoull.
    std::uint64_t n = std::stoull(sha1_hex(joined).substr(0, 12), nullptr, 16);
    return static_cast<std::int64_t>(n % 1073741824ULL + 1073741824ULL);
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string _hint_blocks(const std::vector<std::string>& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        if (i) out += '\n';
        // The template references take the field name raw, since Anki looks the field up by that
        // exact text; the summary is shown as HTML and takes it escaped. A field "A & B" gives {{A
        // & B}} in the div and "A &amp; B" in the summary.
        out += "{{#" + f + "}}";
        out += "<details class=\"hint\"";
        if (f != "Missed Questions") out += " open";
        out += ">";
        out += "<summary>" + html_escape(f) + "</summary>";
        out += "<div>{{" + f + "}}</div></details>";
        out += "{{/" + f + "}}";
    }
    return out;
}

std::vector<std::string> hint_fields(const std::vector<std::string>& resource_fields) {
    std::vector<std::string> fields{"Personal Notes", "Missed Questions"};
    fields.insert(fields.end(), resource_fields.begin(), resource_fields.end());
    fields.emplace_back("Additional Resources");
    return fields;
}

std::vector<std::string> cloze_fields(const std::vector<std::string>& resource_fields) {
    return with_resources({FIXED_HEAD.begin(), FIXED_HEAD.end()}, resource_fields);
}

std::vector<std::string> basic_fields(const std::vector<std::string>& resource_fields) {
    return with_resources({"Front", "Back", "Extra", "Personal Notes", "Missed Questions"}, resource_fields);
}

anki::NoteTypePtr cloze_model(const std::vector<std::string>& resource_fields, const std::string& name) {
    std::vector<std::string> fields = cloze_fields(resource_fields);
    std::string front = std::string(SECTION_TITLE_LINE) + "\n<div class=\"clozefield\">{{cloze:Text}}</div>";
    // The answer side repeats the question side; there Anki's cloze filter shows the asked text
    // revealed instead of hidden.
    std::string back = front + "\n<hr id=\"answer\">\n" + std::string(EXTRA_LINE) + "\n" +
                       _hint_blocks(hint_fields(resource_fields));
    // The id must be taken before the next statement moves the field list away.
    std::int64_t id = _stable_id(id_parts("vorn-cloze-v1", fields));
    return anki::make_note_type(id, name, std::move(fields), {{"Cloze", front, back}}, std::string(CSS),
                                anki::NoteTypeKind::cloze);
}

anki::NoteTypePtr basic_model(const std::vector<std::string>& resource_fields, const std::string& name) {
    std::vector<std::string> fields = basic_fields(resource_fields);
    std::string front = std::string(SECTION_TITLE_LINE) + "\n<div class=\"clozefield\">{{Front}}</div>";
    std::string back = front + "\n<hr id=\"answer\">\n<div class=\"answer\">{{Back}}</div>\n" +
                       std::string(EXTRA_LINE) + "\n" + _hint_blocks(hint_fields(resource_fields));
    std::int64_t id = _stable_id(id_parts("vorn-basic-v1", fields));
    return anki::make_note_type(id, name, std::move(fields), {{"Card 1", front, back}}, std::string(CSS),
                                anki::NoteTypeKind::standard);
}

}  // namespace vorn
