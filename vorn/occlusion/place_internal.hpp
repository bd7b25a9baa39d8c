#pragma once
// Inner parts of mask placement, for its own files, its tests and its benchmark: label matching,
// refinement by zoom and by ink, image helpers; and recognition of a grey image already held in memory (the
// whole figure once, zoomed crops afterwards), stroke removal, and work shared over both cores.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vips/vips8>

#include "vorn/media/text_recognizer.hpp"
#include "vorn/occlusion/place.hpp"

namespace vorn {

// ---- Matching --------------------------------------------------------------------------------

// Comparison form of a label: lower-cased, only letters and numeric characters kept.
std::string _norm(std::string_view s);
// Both comparison forms non-empty, and equal or one a substring of the other; a form of one or
// two characters only stands for a longer one that is a single word at most one character longer
// ("LA" of "LAD", but not the "a" in "Arteries of the heart").
bool _match(std::string_view a, std::string_view b);
// Intersection over union (1e-9 added to the union).
double _iou(const Box& a, const Box& b);
// More than 1 - tol of `inner` lies inside `outer`, or `inner`'s centre lies inside `outer`.
bool _contains(const Box& outer, const Box& inner, double tol = 0.35);
// Joins labels printed on consecutive lines into one record; returns new records.
std::vector<Placed> merge_stacked(const std::vector<Placed>& placed);

// ---- Refinement ------------------------------------------------------------------------------

// Re-recognizes the area around `box` (widened by `margin`, clamped to the image) enlarged `zoom`
// times with Lanczos filtering from its grey copy, written as "zoom.png" into a new private
// temporary folder that is left in place; returns the recognized text that matches `label` (its
// words on one line, or its lines, joined when together they name it; a text equal to the label
// first; failing that, a read the recognizer doubts that is exactly the label, or a read one
// character off a label of four characters or more), mapped back into the whole image, or
// nothing. `im` is the colour image.
std::optional<Box> fit_by_zoom(const vips::VImage& im, std::string_view label, const Box& box,
                               double margin = 0.04, int zoom = 3);

// Letter-sized blobs of dark pixels (grey below `dark`, dilated 3x3 within `region`, 4-connected)
// of `region`: 6..80 pixels high, 6..220 wide, filling more than 0.2 of their box; boxes in image
// pixels, in the raster order of each blob's first pixel.
std::vector<PixelBox> _ink_components(const GrayImage& gray, const PixelBox& region, int dark = 90);

// The ink blob nearest to the centre of `box`, searched within `margin` around it; with a
// non-empty `label`, only blobs wide enough for its letters count. Thin straight strokes (leader
// lines) are not blobs. Nothing when none is found.
std::optional<Box> fit_by_ink(const GrayImage& gray, const Box& box, double margin = 0.035,
                              std::string_view label = {});

// Grows `box` sideways over adjacent letter-height ink within `reach` of the image width; its top
// and bottom never change. Letters are ink that stands out from the ground around it as much as a
// glyph's edge covered half (dark type, or light type when the box lies on a dark ground), so a
// coloured or dark fill behind the label is no letter. Thin straight strokes that are not
// upright (leader lines, rules) are not letters and are passed over.
Box extend_to_word(const GrayImage& gray, const Box& box, double reach = 0.02);

// ---- Image helpers ---------------------------------------------------------------------------

// The image file as 3-band 8-bit sRGB held in memory (an alpha channel is dropped, not
// composited). Raises vorn::Error kind "ImageError" when it cannot be read.
vips::VImage load_rgb(const std::filesystem::path& image);
// The grey copy of a 3-band 8-bit image: BT.601 luma (0.299, 0.587, 0.114) rounded to the
// nearest integer.
GrayImage gray_of(const vips::VImage& rgb);

}  // namespace vorn

namespace vorn::occlusion {

// The recognizer boxes of a grey image, recognized at `scale` times its size (1 or more; the
// engine reads small type far better once it is a couple of dozen pixels high). Boxes are
// fractions of the image, built from the engine's words as vision_boxes describes. Empty when the
// recognizer is unavailable. The boxes left out as doubtful short words (what line art is read
// as, but also a lone digit or letter the engine is unsure of) go to `doubtful` when it is given.
std::vector<OcrBox> recognize_gray(const GrayImage& gray, double scale, std::vector<OcrBox>* doubtful = nullptr);

// The recognizer boxes of the engine's words as read from `gray` (fractions of it), built as
// vision_boxes describes; the boxes made only of doubtful short words go to `doubtful` when it
// is given, else nowhere.
std::vector<OcrBox> text_boxes(const GrayImage& gray, const std::vector<TextLine>& words,
                               std::vector<OcrBox>* doubtful = nullptr);

// The scale at which a figure of this size is recognized: twice its size when its longer side is
// 800 pixels or less (small captures hold small type), else its own size. Larger or fractional
// scales were measured to gain nothing on larger figures and to misplace the engine's boxes.
double recognition_scale(int width, int height);

// The zoomed re-recognition of fit_by_zoom on the grey copy of the image, which is cut and
// enlarged once per call and not decoded again: the read that names the label, with its text as
// read (which may hold more than the label, or leave out its marks) and its box in the image.
std::optional<OcrBox> zoom_read(const GrayImage& gray, std::string_view label, const Box& box, double margin = 0.04,
                                int zoom = 3);

// A box found for one line of a label of several words (by a zoomed crop or by ink) grown over
// the label's other line directly above or below it: a row of letters stacked as placement joins
// lines, not inside the boxes `avoid` of other labels, and as wide as the label's other words
// would be beside the box's (when the box holds the whole label, no such row is found).
Box take_in_other_line(const GrayImage& gray, const Box& box, std::string_view label, const std::vector<Box>& avoid);

// Paints over the thin straight strokes of a grey image (leader lines, rules and axes, slanted or
// level, at least 0.8 of `text_h` pixels long), with the ground beside them, so that the engine
// does not read them as letters. Upright strokes stay: they are the stems of l, I and 1.
void erase_strokes(GrayImage& g, double text_h);

// Whether `p` is the next line of `k`, as merge_stacked decides, except for the space between the
// lines: measured between ink boxes, a line without descenders over one with ascenders is set
// about its own height apart (up to 1.2 of the taller line's height is taken). Only for lines whose
// text together names one label.
bool stacked_lines(const Placed& k, const Placed& p);

// Clears from an ink mask of w x h pixels the thin straight strokes that are not letters: leader
// lines and rules, slanted or level, at least 0.8 of the type's height `text_h` long. A stroke is
// a blob of ink (8-connected) whose pixels lie along one straight line, no thicker than a fifth
// of the type's height (3 pixels at least). Upright strokes are the stems of letters such as
// l, I and 1, and stay. The cleared pixels go to `removed` when it is given.
void clear_strokes(std::vector<std::uint8_t>& ink, int w, int h, double text_h, std::vector<size_t>* removed = nullptr);

// ---- Type found by its ink (label_ink.cpp) ----------------------------------------------------

// How strongly each pixel of `region` stands out as type from the ground around it: dark type
// by how much darker it is than the lightest tone within `reach` pixels that its ground keeps
// (the picture's closing minus the picture), light type (`light`) the other way round. Strokes
// and dots narrower than 2 x `reach` + 1 pixels stand out; fills, however dark, do not, so type
// on a coloured or dark shape stands out from the shape and not the shape from the page.
struct TypeInk {
    PixelBox region;                     // within the image
    std::vector<std::uint8_t> contrast;  // per pixel of the region, row after row
    int threshold = 0;                   // contrast from which a pixel counts as ink
    bool ink(int x, int y) const {       // image pixel inside the region
        return contrast[static_cast<size_t>(y - region.y0) * (region.x1 - region.x0) + (x - region.x0)] >= threshold;
    }
};
TypeInk type_ink(const GrayImage& gray, const PixelBox& region, int reach, bool light);

// The ink of `region` (within the image) as it differs from the ground that the type in `box`
// sits on: the ground is the median tone of the two-pixel ring around `box`; type is darker
// than a light ground, lighter than a dark one (below 110; `light` tells which), and a pixel is
// ink when it lies at least half way from the ground to the type's strongest tone in `box` (and
// 40 grey levels at least). A fill behind the type is ground, however dark; coloured type on
// the page is ink, however light.
std::vector<std::uint8_t> ink_on_ground(const GrayImage& gray, const PixelBox& region, const PixelBox& box, bool* light);

// How far a box found for a label lies from what the model's rough box says of it: 0 when the
// model's box could be the found box shifted by up to half its size and scaled by 0.5 to 2.5
// (rough boxes are often generous), growing with every step beyond. Boxes need not be ordered.
// Sizes are compared with `slack_x` and `slack_y` added to every width and height (in the
// boxes' units), so that a pixel more or less on the smallest type does not count.
double disagreement(const Box& model, const Box& found, double slack_x = 0, double slack_y = 0);

// `box`, which holds a recognized `read` of `label`, grown over the marks at the label's start
// and end that the read left out (a minus sign, a bracket, a colon: what the recognizer takes for
// strokes beside a word): for each, the nearest ink beside the box (within 0.6 of its height,
// dots and dashes included) level with it (its middle within half the box's height of it), no
// taller than three times the box (a bracket beside small letters).
Box take_in_marks(const GrayImage& gray, const Box& box, std::string_view label, std::string_view read);

// `box`, a recognizer's box, grown over the letters it cuts: ink that reaches into the box and
// out of it with at least 0.15 of its extent inside, no bigger than two and a half times the box
// is high and not solid (a capital or a bracket beside the small letters or the subscript the
// box holds), lines of the drawing left out. The box itself when it cuts none.
Box take_in_cut_letters(const GrayImage& gray, const Box& box);

// `box`, which holds a read of all of a short `label` (up to three letters and digits: a letter
// and its index, a small number; the recognizer's box often holds a part of it), grown over the
// glyphs it leaves out: the whole of each glyph it holds a piece of (with at least 0.15 of the
// piece's extent inside), and, while it holds fewer glyphs than the label has characters other
// than spaces, the nearest glyph beside it, level with it and a letter's space (0.6 of its
// height) away at most, no more than twice as high and no wider than about its own height or
// the box's. Glyphs are ink no bigger than two and a half times the box is high, not solid,
// lines of the drawing left out, pieces one above the other taken as one, and so are pieces that
// the type's fainter ink joins (thin strokes broken where they thin, measured by their stronger
// ink); a piece as wide as several letters is several letters that touch. The box itself for
// longer labels.
Box take_in_missing_letters(const GrayImage& gray, const Box& box, std::string_view label);

// `box`, a read of one line of type that also took in strokes of the drawing above or below its
// letters (a tree's edge under a frame), cut to the rows of its letters: ink wholly above or
// below the band of the middle of its glyphs' tops and bottoms is left out, lines of the drawing
// longer than the box is high cleared first. The box itself for a label of several words, when
// no ink lies above or below the letters, when the letters fill more than three fifths of its
// height (a bar or an accent over them), or when ink the size of a letter lies outside the band
// (a second line of type).
Box drop_ink_off_its_line(const GrayImage& gray, const Box& box, std::string_view label);

// `box`, which holds a recognized `read` of part of `label` (its letters and digits a part of the
// label's), grown over the label's glyphs that the read left out on either side, up to its first
// and last letter or digit: glyph by glyph, each the nearest ink beside the box, level with it,
// a letter's space away at most (0.6 of its height; 1.0 where the label has a space), flat
// marks such as the = of "X = 01" counted among them. The box itself unless every glyph left out
// is found so.
Box take_in_rest_of_read(const GrayImage& gray, const Box& box, std::string_view label, std::string_view read);

// The part of `box`, which holds the recognized `read`, that holds `label` when the read has
// more than the label ("eB" read for "B", "3+..." for "3": strokes beside the label read as
// letters or marks): its share of the box by the characters' positions. The box itself when the
// read holds nothing more, or does not hold the label.
Box part_of_read(const Box& box, std::string_view label, std::string_view read);

// The label's type near the model's rough box, found by its ink alone (for labels the
// recognizer cannot read: single letters in italics, small or coloured type, type on fills):
// the ink of type on its ground (dark, or light on a dark fill), lines of the drawing left out
// (straight runs longer than the type can be high, two and a half times the box, with the pale
// rim along them; thin slanted strokes), solid shapes that are no letters left out (arrow heads, the dots of junctions), and
// so is light ink inside a dark letter's box (its counter), letters grouped in rows and the run
// of letters in a row whose place and size agree best with the model's box and whose width suits
// the label's characters. Ink that lies mostly inside one of the `avoid` boxes (other labels')
// does not count. The box is tight around the type's ink. When no run agrees well enough, faint
// type beside the strong lines of a drawing is looked for again, the ink counted by the contrast
// of what lies under the rough box. Nothing when still no run agrees well enough. The number of
// glyphs in the run goes to `glyphs` when it is given: its pieces of ink, those one above the
// other taken as one and a piece as wide as several letters counted as that many.
std::optional<Box> fit_type_ink(const GrayImage& gray, const Box& model, std::string_view label,
                                const std::vector<Box>& avoid, int* glyphs = nullptr);

// Whether two texts differ by at most one character added, left out or replaced.
bool one_edit_apart(std::string_view a, std::string_view b);

// Runs task(0) .. task(n - 1), on the calling thread and, when the machine has a second core and
// the helper is free, on a long-lived helper thread at once. The first exception a task throws
// is thrown again after all tasks have run.
void run_both_cores(size_t n, const std::function<void(size_t)>& task);

}  // namespace vorn::occlusion
