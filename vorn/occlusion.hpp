#pragma once
// Image-occlusion notes in Anki's native format: one image, rectangular masks in numbered groups,
// one card per group (all masks hidden, one group asked). The note type's fields, template and style
// sheet are Anki's stock image occlusion note type, read from io_notetype.json in the data folder.

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/anki_package.hpp"
#include "vorn/json.hpp"

namespace vorn {

// One occlusion rectangle, in fractions of the image (0 = left or top edge, 1 = right or bottom).
struct Mask {
    std::string label;  // the text the mask hides; kept for reference, not written into the note
    double left = 0;
    double top = 0;
    double width = 0;
    double height = 0;
    std::int64_t group = 1;  // cloze number; masks of one group are asked together

    // The one way a mask is made from its JSON form (a card's stored mask, a mask the window
    // accepts, one the command line places): "left", "top", "width" and "height" must be finite
    // numbers with a positive width and height; a box that overhangs an image edge is cut at it,
    // and one that is empty or lies wholly outside the image is refused. A box inside the image is
    // kept exactly. "label" defaults to empty (a value that is not text is kept as its JSON text);
    // "group" defaults to `position` and may be a number (truncated toward zero) or a text of
    // decimal digits. Throws KeyError naming a missing member, ValueError for anything else.
    static Mask from_json(const Json& j, std::int64_t position = 1);
    // The stored form: exactly "label", "left", "top", "width", "height" and "group", in that order.
    Json to_json() const;

    bool operator==(const Mask&) const = default;
};

inline constexpr const char* OCCLUSION_MODEL_NAME = "Tavrin Image Occlusion";

// The occlusion text: one "{{cN::image-occlusion:rect:...}}" entry per mask, in mask order, joined
// by "<br>". Each rectangle is padded by `pad` on every side and cut at the image edges; numbers are
// written with four decimals, rounded half to even from the exact binary value.
std::string occlusion_field(const std::vector<Mask>& masks, double pad = 0.006, bool hide_all = true);

// The image occlusion note type: id _stable_id("vorn-image-occlusion-v1"), name OCCLUSION_MODEL_NAME, cloze
// kind, Anki's stock fields, template and style sheet, originalStockKind 6. Throws ValueError when the
// note type file lacks "fields", "templates" or "css", or a template lacks "name", "qfmt" or "afmt".
anki::NoteTypePtr io_model();

// A note of io_model(): occlusion text, "<img src=\"{image}\">", header, back extra, and an empty last
// field. Its GUID derives from "vorn-io" and the seed (the image name when the seed is empty). Tags
// are the caller's to set.
anki::Note io_note(const std::string& image_name, const std::vector<Mask>& masks, const std::string& header = {},
                   const std::string& back_extra = {}, const std::string& guid_seed = {});

}  // namespace vorn
