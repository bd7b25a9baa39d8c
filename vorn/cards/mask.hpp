#pragma once
// A mask of an image-occlusion card: a rectangle over one label of the figure, in fractions of the
// image, in a numbered group (the masks of one group are asked together).

#include <cstdint>
#include <string>

#include "vorn/base/json.hpp"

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

}  // namespace vorn
