#pragma once
// Image-occlusion notes in Anki's native format: one image, rectangular masks in numbered groups,
// one card per group (all masks hidden, one group asked). The note type's fields, template and style
// sheet are Anki's stock image occlusion note type, read from io_notetype.json in the data folder.

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/anki/package.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cards/mask.hpp"

namespace vorn {

inline constexpr const char* OCCLUSION_MODEL_NAME = "Tavrin Image Occlusion";

// The occlusion text: one "{{cN::image-occlusion:rect:...}}" entry per mask, in mask order, joined
// by "<br>". Each rectangle is padded by `pad` on every side and cut at the image edges; numbers are
// written with four decimals, rounded half to even from the exact binary value.
std::string occlusion_field(const std::vector<Mask>& masks, double pad = 0.006, bool hide_all = true);

// The image occlusion note type: id _stable_id("vorn-image-occlusion-v1"), name OCCLUSION_MODEL_NAME, cloze
// kind, Anki's stock fields, template and style sheet, originalStockKind 6. Throws ValueError when the
// note type file lacks "fields", "templates" or "css", or a template lacks "name", "qfmt" or "afmt".
anki::NoteTypePtr io_model();

// The five field values of an image occlusion note, in the stock note type's order (occlusion,
// image, header, back extra, comments): occlusion_field of the masks, "<img src=\"{image}\">",
// the header, the back extra and an empty comment. Anki's own image occlusion note type takes them
// in the same order, whatever its fields are called in the learner's language.
std::vector<std::string> io_field_values(const std::string& image_name, const std::vector<Mask>& masks,
                                         const std::string& header, const std::string& back_extra);

// A note of io_model() with io_field_values: occlusion text, "<img src=\"{image}\">", header, back extra, and an empty last
// field. Its GUID derives from "vorn-io" and the seed (the image name when the seed is empty). Tags
// are the caller's to set.
anki::Note io_note(const std::string& image_name, const std::vector<Mask>& masks, const std::string& header = {},
                   const std::string& back_extra = {}, const std::string& guid_seed = {});

}  // namespace vorn
