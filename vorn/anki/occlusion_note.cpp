/*
 * Turns rectangular masks into the text Anki reads as image occlusions and wraps them with their
 * image into a note. io_note is the full path: io_field_values writes the five values, with
 * occlusion_field for the masks, and io_model supplies the note type from the JSON data file. The
 * parsed JSON is the shared state, read once and then reused, while the note type object is built
 * again on each call. Problems in the shape of the data file surface as ValueError from io_model.
 */
#include "vorn/anki/occlusion_note.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "vorn/anki/notetypes.hpp"
#include "vorn/base/data_paths.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/json.hpp"

namespace vorn {

namespace {

// Anki's stock image occlusion note type, parsed once for the life of the process. A missing or
// unreadable file fails here, on first use.
const Json& occlusion_notetype_data() {
    // A static local is initialised on the first call, under the language's own lock. If reading
    // throws, it stays uninitialised and the next call tries again.
    static const Json data = read_json_file(data_dir() / "io_notetype.json");
    return data;
}

[[noreturn]] void bad_file(const std::string& problem) {
    throw Error("ValueError", "io_notetype.json: " + problem);
}

const std::string& text_member(const Json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) bad_file(where + " has no text \"" + key + "\"");
    return it->get_ref<const std::string&>();
}

// Four decimals in fixed notation, rounded half to even from the exact binary value (printf's
// conversion is exact and rounds to nearest, ties to even).
std::string four_decimals(double v) {
    if (v == 0) v = 0;  // no "-0.0000"
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

}  // namespace

std::string occlusion_field(const std::vector<Mask>& masks, double pad, bool hide_all) {
    std::string out;
    for (size_t i = 0; i < masks.size(); ++i) {
        const Mask& m = masks[i];
        // The padded corner is clamped first, because the size limits below are measured from it.
        // With pad 0.006, a mask at left 0.8 and width 0.2 gives l = 0.794 and w = min(0.206,
        // 0.212) = 0.206, so the rectangle ends exactly at the right edge.
        double l = std::max(0.0, m.left - pad);
        double t = std::max(0.0, m.top - pad);
        double w = std::min(1.0 - l, m.width + 2 * pad);
        double h = std::min(1.0 - t, m.height + 2 * pad);
        if (i) out += "<br>";
        out += "{{c" + std::to_string(m.group) + "::image-occlusion:rect:left=" + four_decimals(l) +
               ":top=" + four_decimals(t) + ":width=" + four_decimals(w) + ":height=" + four_decimals(h);
        if (hide_all) out += ":oi=1";
        out += "}}";
    }
    return out;
}

anki::NoteTypePtr io_model() {
    const Json& data = occlusion_notetype_data();
    if (!data.is_object()) bad_file("not a JSON object");
    auto fields_it = data.find("fields");
    if (fields_it == data.end() || !fields_it->is_array()) bad_file("no list \"fields\"");
    std::vector<std::string> fields;
    for (const auto& f : *fields_it) {
        if (!f.is_string()) bad_file("a field name is not text");
        fields.push_back(f.get<std::string>());
    }
    // io_field_values returns exactly five values and make_note rejects a note whose count differs
    // from its type's.
    if (fields.size() != 5) bad_file("the image occlusion note type needs five fields");
    auto tmpls_it = data.find("templates");
    if (tmpls_it == data.end() || !tmpls_it->is_array()) bad_file("no list \"templates\"");
    std::vector<anki::CardTemplate> templates;
    for (const auto& t : *tmpls_it) {
        if (!t.is_object()) bad_file("a template is not an object");
        templates.push_back({text_member(t, "name", "a template"), text_member(t, "qfmt", "a template"),
                             text_member(t, "afmt", "a template")});
    }
    const std::string& css = text_member(data, "css", "the file");
    // The id comes from the seed alone, so a changed field, template or style in the data file
    // keeps the same id.
    return anki::make_note_type(_stable_id({"vorn-image-occlusion-v1"}), OCCLUSION_MODEL_NAME, std::move(fields),
                                std::move(templates), css, anki::NoteTypeKind::cloze,
                                anki::STOCK_KIND_IMAGE_OCCLUSION);
}

std::vector<std::string> io_field_values(const std::string& image_name, const std::vector<Mask>& masks,
                                         const std::string& header, const std::string& back_extra) {
    return {occlusion_field(masks), "<img src=\"" + image_name + "\">", header, back_extra, ""};
}

anki::Note io_note(const std::string& image_name, const std::vector<Mask>& masks, const std::string& header,
                   const std::string& back_extra, const std::string& guid_seed) {
    std::vector<std::string> values = io_field_values(image_name, masks, header, back_extra);
    // The GUID is what Anki matches on import: the same seed addresses the same note again, and
    // two notes on one image need different seeds to stay apart.
    std::string guid = anki::guid_for({"vorn-io", guid_seed.empty() ? image_name : guid_seed});
    return anki::make_note(io_model(), std::move(values), {}, std::move(guid));
}

}  // namespace vorn
