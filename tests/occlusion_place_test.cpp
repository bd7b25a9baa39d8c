// Mask placement on small images drawn pixel by pixel: ink components, the nearest ink blob,
// growth over a word, the box comparisons, merging of stacked lines, and the rules of placement
// on given recognizer boxes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/gray_images.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/occlusion/place_internal.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using vorn::testing::fill_rect;
using vorn::testing::write_png;

namespace {

std::vector<PixelBox> components_of(const GrayImage& g) { return _ink_components(g, {0, 0, g.width, g.height}); }

void expect_box_near(const Box& got, const Box& want) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "edge " << i;
}

// A box fitted on a W x H image lies within a pixel and a half of the truth on each side.
void expect_fitted_to(const Box& got, const PixelBox& truth, int W, int H, const std::string& what) {
    EXPECT_NEAR(got[0] * W, truth.x0, 1.5) << what << ": left";
    EXPECT_NEAR(got[1] * H, truth.y0, 1.5) << what << ": top";
    EXPECT_NEAR(got[2] * W, truth.x1, 1.5) << what << ": right";
    EXPECT_NEAR(got[3] * H, truth.y1, 1.5) << what << ": bottom";
}

class TempDir : public ::testing::Test {
protected:
    // Zoomed crops go into temporary folders of their own: keep them inside the test's folder.
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        old_tmpdir_ = old ? old : "";
        dir_ = make_private_temp_dir("occlusion-place-test-");
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (old_tmpdir_.empty()) unsetenv("TMPDIR");
        else setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::string old_tmpdir_;
};

}  // namespace

// ---- Ink components ----------------------------------------------------------------------------

TEST(InkComponents, LettersTwoPixelsApartJoinThreeApartDoNot) {
    struct Case { int gap; std::vector<PixelBox> want; };
    for (const Case& c : std::vector<Case>{
             {2, {{4, 4, 16, 12}}},                   // one component, 6 + 2 pixels high
             {3, {{4, 4, 10, 12}, {11, 4, 17, 12}}},  // two
         }) {
        GrayImage g(40, 20);
        fill_rect(g, 5, 5, 9, 11);                  // 4 wide, 6 high
        fill_rect(g, 9 + c.gap, 5, 13 + c.gap, 11);
        EXPECT_EQ(components_of(g), c.want) << "gap " << c.gap;
    }
}

TEST(InkComponents, SizeBoundsApplyToTheDilatedBlob) {
    struct Case { int ink_w, ink_h; bool kept; };
    for (const Case& c : std::vector<Case>{
             {4, 4, true},      // exactly 6 x 6 once dilated
             {4, 3, false},     // 5 high
             {3, 4, false},     // 5 wide
             {10, 78, true},    // 80 high
             {10, 79, false},   // 81 high
             {218, 10, true},   // 220 wide
             {219, 10, false},  // 221 wide
         }) {
        GrayImage g(260, 100);
        fill_rect(g, 10, 10, 10 + c.ink_w, 10 + c.ink_h);
        auto comps = components_of(g);
        ASSERT_EQ(comps.size(), c.kept ? 1u : 0u) << c.ink_w << "x" << c.ink_h;
        if (c.kept) {
            EXPECT_EQ(comps[0], (PixelBox{9, 9, 11 + c.ink_w, 11 + c.ink_h}));
        }
    }
}

TEST(InkComponents, ThinDiagonalLineIsMostlyEmptyAndDropped) {
    GrayImage g(60, 60);
    for (int i = 0; i < 40; ++i) g.at(10 + i, 10 + i) = 0;
    EXPECT_TRUE(components_of(g).empty());
    // The same extent filled in is a component: only the fill rule dropped the line.
    fill_rect(g, 10, 10, 50, 50);
    EXPECT_EQ(components_of(g).size(), 1u);
}

TEST(InkComponents, ThresholdRegionClippingAndRasterOrder) {
    GrayImage g(80, 40);
    fill_rect(g, 50, 5, 60, 15, 89);   // dark enough (below 90)
    fill_rect(g, 10, 25, 20, 35, 90);  // not dark
    fill_rect(g, 10, 8, 20, 18, 10);   // starts lower than the first blob: found second
    auto comps = components_of(g);
    ASSERT_EQ(comps.size(), 2u);
    EXPECT_EQ(comps[0], (PixelBox{49, 4, 61, 16}));
    EXPECT_EQ(comps[1], (PixelBox{9, 7, 21, 19}));
    // With a higher threshold the grey 90 blob counts too.
    EXPECT_EQ(_ink_components(g, {0, 0, 80, 40}, 91).size(), 3u);
    // A region cutting a blob measures only its part inside; dilation stays within the region.
    EXPECT_EQ(_ink_components(g, {52, 0, 80, 40}), (std::vector<PixelBox>{{52, 4, 61, 16}}));
    // Regions of two pixels or less in either direction give nothing.
    EXPECT_TRUE(_ink_components(g, {0, 0, 80, 2}).empty());
    EXPECT_TRUE(_ink_components(g, {50, 0, 52, 40}).empty());
}

// ---- Nearest ink blob --------------------------------------------------------------------------

TEST(FitByInk, BlobMustBeWideEnoughForTheLabel) {
    // Dilated blobs 20 high: LAD needs 21 wide (0.35 x 3 x 20), a one-letter label 16 (0.8 x 20).
    struct Case { std::string label; int dilated_w; bool found; };
    for (const Case& c : std::vector<Case>{
             {"LAD", 21, true}, {"LAD", 20, false}, {"L A D", 21, true}, {"L A D", 20, false},
             {"A", 16, true}, {"A", 15, false}, {"", 8, true}}) {
        GrayImage g(200, 100);
        fill_rect(g, 90, 40, 90 + c.dilated_w - 2, 58);  // ink 18 high
        auto got = fit_by_ink(g, {0.45, 0.4, 0.55, 0.58}, 0.035, c.label);
        ASSERT_EQ(got.has_value(), c.found) << c.label << " " << c.dilated_w;
        if (got) expect_box_near(*got, {89 / 200.0, 39 / 100.0, (89 + c.dilated_w) / 200.0, 59 / 100.0});
    }
}

TEST(FitByInk, NearestToTheBoxCentreFirstFoundOnTies) {
    GrayImage g(200, 200);
    // Target centre (100, 100). Blob A's centre is (120, 80), blob B's (80, 120): equal distance,
    // A is found first in raster order although B lies further left.
    fill_rect(g, 111, 71, 129, 89);
    fill_rect(g, 71, 111, 89, 129);
    fill_rect(g, 10, 10, 28, 28);  // far away
    auto got = fit_by_ink(g, {0.45, 0.45, 0.55, 0.55}, 0.2);
    ASSERT_TRUE(got);
    expect_box_near(*got, {110 / 200.0, 70 / 200.0, 130 / 200.0, 90 / 200.0});
    // Nothing near the box: no blob.
    EXPECT_FALSE(fit_by_ink(g, {0.8, 0.8, 0.9, 0.9}));
}

TEST(FitByInk, BoxAtTheImageEdgeSearchesTheClampedRegion) {
    GrayImage g(200, 100);
    fill_rect(g, 0, 0, 14, 12);  // in the corner: the dilation is cut at the image's edge
    auto got = fit_by_ink(g, {-0.02, -0.05, 0.05, 0.1}, 0.035, "Ab");
    ASSERT_TRUE(got);
    expect_box_near(*got, {0, 0, 15 / 200.0, 13 / 100.0});
}

// ---- Growth over a word ------------------------------------------------------------------------

TEST(ExtendToWord, GrowsLeftOverALetterWithinTheGap) {
    // Letters 12 high (bh = 12, gap allowance 7.2 pixels); the box holds "AD" (ink 310..327).
    struct Case { int gap; double want_x0; };
    // The dilated L ends one pixel right of its ink: it is taken in up to an 8-pixel gap. Without
    // it the box still widens by the dilation of its own letters (309).
    for (const Case& c : std::vector<Case>{{3, 0.298}, {8, 0.293}, {9, 0.309}}) {
        GrayImage g(1000, 200);
        const int l_right = 310 - c.gap;
        fill_rect(g, l_right - 8, 80, l_right, 92);  // L
        fill_rect(g, 310, 80, 318, 92);              // A
        fill_rect(g, 319, 80, 327, 92);              // D
        Box got = extend_to_word(g, {0.31, 0.4, 0.327, 0.46});
        expect_box_near(got, {c.want_x0, 0.4, 0.328, 0.46});
    }
}

TEST(ExtendToWord, TakesInARowOfLettersOneByOne) {
    GrayImage g(3000, 200);
    fill_rect(g, 900, 80, 908, 92);  // the box's letter
    for (int x : {914, 928, 942}) fill_rect(g, x, 80, x + 8, 92);  // 6-pixel gaps: within 7.2
    fill_rect(g, 961, 80, 967, 92);  // 10 pixels after the last: beyond the gap
    Box got = extend_to_word(g, {0.3, 0.4, 908 / 3000.0, 0.46});
    expect_box_near(got, {899 / 3000.0, 0.4, 951 / 3000.0, 0.46});
}

TEST(ExtendToWord, OnlyLetterHeightInkCounts) {
    GrayImage g(1000, 200);
    fill_rect(g, 300, 80, 320, 100);  // the box's word, 20 high
    fill_rect(g, 325, 88, 333, 92);   // 6 high once dilated, under 0.5 x 20: skipped
    fill_rect(g, 290, 80, 296, 100);  // letter on the left: taken
    Box got = extend_to_word(g, {0.3, 0.4, 0.32, 0.5});
    expect_box_near(got, {0.289, 0.4, 0.321, 0.5});
}

TEST(ExtendToWord, ShapeOutlineCountsOnlyWithinTheRegionHeight) {
    // A bar running far above and below the box, 5 pixels right of it. The region is the box's
    // height plus 0.01 of the image: for a 20-pixel box that is about 1.5 box heights (ignored),
    // for a 40-pixel box about 1.25 (taken in).
    struct Case { double bottom; double want_right; };
    for (const Case& c : std::vector<Case>{{0.52, 0.52}, {0.54, 0.532}}) {
        GrayImage g(1000, 1000);
        fill_rect(g, 525, 300, 531, 800);
        Box got = extend_to_word(g, {0.4, 0.5, 0.52, c.bottom});
        expect_box_near(got, {0.4, 0.5, c.want_right, c.bottom});
    }
}

TEST(ExtendToWord, BoxAtTheEdgeAndEmptyRegionsLeaveItAlone) {
    GrayImage g(200, 100);
    fill_rect(g, 0, 40, 10, 52);
    Box got = extend_to_word(g, {0.0, 0.4, 0.05, 0.52});
    expect_box_near(got, {0.0, 0.4, 0.055, 0.52});
    // A box of no height gives a region of one pixel: unchanged.
    expect_box_near(extend_to_word(g, {0.0, 0.45, 0.05, 0.45}), {0.0, 0.45, 0.05, 0.45});
}

TEST(ExtendToWord, GrowsOverTheWordButNotOverTheFillBehindIt) {
    // A partial read (the middle of "Ventricle") on the page, on fills of several tones with dark
    // type, and light type on dark fills. The fill reaches 10 pixels beyond the word on either
    // side, within the growth's reach: it is the label's ground, not letters of it.
    struct Case { std::uint8_t fill, type; };
    for (const Case& c : std::vector<Case>{{255, 0}, {200, 0}, {150, 20}, {60, 245}, {20, 200}}) {
        GrayImage g(800, 300);
        GrayImage scratch(800, 300);
        const PixelBox size = vorn::testing::draw_text(scratch, "Ventricle", "DejaVu Sans 14", 300, 120);
        fill_rect(g, size.x0 - 10, size.y0 - 8, size.x1 + 10, size.y1 + 8, c.fill);
        const PixelBox word = vorn::testing::draw_text(g, "Ventricle", "DejaVu Sans 14", 300, 120, c.type);
        const int w = word.x1 - word.x0;
        const Box part{(word.x0 + 0.2 * w) / 800, word.y0 / 300.0, (word.x0 + 0.8 * w) / 800, word.y1 / 300.0};
        const Box got = extend_to_word(g, part);
        const std::string what = "fill " + std::to_string(c.fill) + ", type " + std::to_string(c.type);
        EXPECT_NEAR(got[0] * 800, word.x0, 2) << what;
        EXPECT_NEAR(got[2] * 800, word.x1, 2) << what;
    }
}

// ---- Comparisons -------------------------------------------------------------------------------

TEST(LabelText, ComparisonFormAndMatching) {
    EXPECT_EQ(_norm("Left atrium"), "leftatrium");
    EXPECT_EQ(_norm("C-3"), "c3");
    EXPECT_EQ(_norm("→ (*)"), "");
    EXPECT_EQ(_norm("½ X² Ⅻ"), "½x²ⅻ");
    EXPECT_EQ(_norm("İSTANBUL"), "istanbul");  // the combining dot of full lower-casing is dropped
    EXPECT_EQ(_norm("Ω-β"), "ωβ");

    struct Case { const char* a; const char* b; bool same; };
    for (const Case& c : std::vector<Case>{
             {"LA", "LAD", true}, {"lad", "L.A.D.", true}, {"gastric pouch", "Gastric", true},
             {"A", "gastric", false}, {"B", "gastric", false}, {"→", "→", false}, {"", "A", false},
             {"C3", "C4", false}, {"A", "Fig. A", false}, {"2", "Figure 2.", false}, {"C3", "C3a", true},
             {"C3", "C3ab", false}, {"ATP", "ATP synthase", true}, {"a", "A", true}}) {
        EXPECT_EQ(_match(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(_match(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

TEST(BoxGeometry, IntersectionOverUnionAndContainment) {
    EXPECT_NEAR(_iou({0, 0, 2, 1}, {1, 0, 3, 1}), 1.0 / 3, 1e-8);
    EXPECT_NEAR(_iou({0.1, 0.1, 0.2, 0.2}, {0.1, 0.1, 0.2, 0.2}), 1.0, 1e-6);
    EXPECT_EQ(_iou({0, 0, 1, 1}, {2, 2, 3, 3}), 0.0);
    EXPECT_EQ(_iou({0.5, 0.5, 0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}), 0.0);  // empty boxes: no division by zero

    const Box outer{0, 0, 1, 1};
    EXPECT_TRUE(_contains(outer, {0.5, 0.2, 1.2, 0.3}));    // 5/7 inside, more than 0.65
    EXPECT_FALSE(_contains(outer, {0.6, 0.2, 1.6, 0.3}));   // 0.4 inside, centre (1.1) outside
    EXPECT_TRUE(_contains(outer, {0.9, 0.2, 1.1, 0.3}));    // half inside, centre on the edge
    EXPECT_FALSE(_contains({0, 0, 0.2, 0.2}, {0.1, 0.1, 2, 2}));
    EXPECT_TRUE(_contains(outer, {0.6, 0.2, 1.6, 0.3}, 0.65));  // 0.4 inside is enough with tol 0.65
    EXPECT_TRUE(_contains({0, 0, 0, 0}, {0, 0, 0, 0}));         // empty boxes: centre on the edges
}

TEST(MergeStacked, JoinsLinesOfOneLabel) {
    const std::vector<Placed> in{
        {"pouch", 0.12, 0.15, 0.28, 0.19, "ocr"},
        {"gastric", 0.10, 0.10, 0.30, 0.14, "zoomed"},
        {"fundus", 0.60, 0.10, 0.70, 0.14, "ocr"},
    };
    const std::vector<Placed> copy = in;
    auto out = merge_stacked(in);
    EXPECT_EQ(in, copy);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Placed{"gastric pouch", 0.10, 0.10, 0.30, 0.19, "zoomed"}));
    EXPECT_EQ(out[1], (Placed{"fundus", 0.60, 0.10, 0.70, 0.14, "ocr"}));
}

TEST(MergeStacked, ConditionsOfOverlapGapAndHeight) {
    struct Case { const char* what; Placed second; bool merged; };
    const Placed first{"a", 0.1, 0.1, 0.3, 0.14};
    for (const Case& c : std::vector<Case>{
             {"gap within 0.7 x height", {"b", 0.1, 0.167, 0.3, 0.207}, true},
             {"gap beyond 0.7 x height", {"b", 0.1, 0.169, 0.3, 0.209}, false},
             {"touching lines", {"b", 0.1, 0.14, 0.3, 0.18}, true},
             {"second line above the first's bottom", {"b", 0.1, 0.13, 0.3, 0.17}, false},
             {"overlap over 0.4 x the narrower", {"b", 0.21, 0.15, 0.41, 0.19}, true},
             {"overlap under 0.4 x the narrower", {"b", 0.23, 0.15, 0.43, 0.19}, false},
             {"height difference within 0.6", {"b", 0.1, 0.15, 0.3, 0.24}, true},
             {"height difference beyond 0.6", {"b", 0.1, 0.15, 0.3, 0.26}, false},
         }) {
        auto out = merge_stacked({first, c.second});
        EXPECT_EQ(out.size(), c.merged ? 1u : 2u) << c.what;
    }
}

TEST(MergeStacked, ThirdLineOnlyWhileHeightsStaySimilar) {
    // Lines 0.04 high, 0.01 apart: after two lines the box is 0.09 high and a third line differs
    // by 0.05 (within 0.6 x 0.09); after three it is 0.14 high and a fourth differs by 0.1 (beyond).
    std::vector<Placed> lines;
    for (int i = 0; i < 4; ++i)
        lines.push_back({"l" + std::to_string(i), 0.1, 0.1 + 0.05 * i, 0.3, 0.14 + 0.05 * i});
    auto out = merge_stacked(lines);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].label, "l0 l1 l2");
    EXPECT_NEAR(out[0].bottom, 0.24, 1e-12);
    EXPECT_EQ(out[1].label, "l3");
}

// ---- Placement on given recognizer boxes ---------------------------------------------------------

class PlaceMasks : public TempDir {
protected:
    fs::path blank(int w = 400, int h = 300) {
        fs::path p = dir_ / "blank.png";
        write_png(GrayImage(w, h), p);
        return p;
    }
};

TEST_F(PlaceMasks, NoModelLabelsGiveNoMasks) {
    auto out = place_masks(blank(), {}, std::vector<OcrBox>{{"Title", 0.1, 0.1, 0.5, 0.15}});
    EXPECT_TRUE(out.empty());
}

TEST_F(PlaceMasks, RecognizedBoxesMustNameAModelLabel) {
    std::vector<OcrBox> ocr{{"Figure 3: the heart", 0.1, 0.02, 0.7, 0.06},
                            {"LA", 0.1, 0.3, 0.14, 0.34},
                            {"gastric", 0.5, 0.5, 0.6, 0.54},
                            {"pouch", 0.51, 0.55, 0.59, 0.59}};
    std::vector<ModelLabel> model{{"LAD", {0.1, 0.3, 0.15, 0.34}}, {"gastric pouch", {0.5, 0.5, 0.6, 0.6}}};
    auto out = place_masks(blank(), model, ocr);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Placed{"LA", 0.1, 0.3, 0.14, 0.34, "ocr"}));
    EXPECT_EQ(out[1], (Placed{"gastric pouch", 0.5, 0.5, 0.6, 0.59, "ocr"}));
}

TEST_F(PlaceMasks, OneLetterLabelKeepsOnlyItsOwnText) {
    // The letter inside longer words does not name the label; the letter read on its own does.
    std::vector<OcrBox> ocr{{"Aorta", 0.1, 0.1, 0.2, 0.14}, {"Vein", 0.5, 0.1, 0.6, 0.14},
                            {"Atrium", 0.1, 0.5, 0.2, 0.54}, {"A", 0.7, 0.7, 0.72, 0.74}};
    auto out = place_masks(blank(), {{"A", {0.7, 0.7, 0.72, 0.74}}}, ocr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Placed{"A", 0.7, 0.7, 0.72, 0.74, "ocr"}));
}

TEST_F(PlaceMasks, UncoveredLabelFallsBackAndDuplicatesAreRemoved) {
    std::vector<OcrBox> ocr{{"Aorta", 0.1, 0.1, 0.3, 0.2}};
    // Another label whose box overlaps the recognized one by 0.19 and does not contain it: not
    // covered, so the model box is placed (nothing to recognize or ink on a blank image), and
    // both survive (0.19 < 0.3).
    const double ow = 2 * 0.2 * 0.19 / 1.19;  // overlap width giving IoU 0.19 for two equal boxes
    std::vector<ModelLabel> model{{"Aorta", {0.1, 0.1, 0.3, 0.2}}, {"Femur", {0.3 - ow, 0.1, 0.5 - ow, 0.2}}};
    double iou = _iou({0.1, 0.1, 0.3, 0.2}, {model[1].box[0], 0.1, model[1].box[2], 0.2});
    ASSERT_NEAR(iou, 0.19, 1e-6);
    auto out = place_masks(blank(), model, ocr);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].source, "ocr");
    EXPECT_EQ(out[1].source, "model");
    // The same label so placed is covered by the recognized text that names it.
    out = place_masks(blank(), {{"Aorta", {0.3 - ow, 0.1, 0.5 - ow, 0.2}}}, ocr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].source, "ocr");

    // A model label whose box mostly overlaps the recognized one is covered: nothing added.
    out = place_masks(blank(), {{"Aorta", {0.12, 0.1, 0.32, 0.2}}}, ocr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].source, "ocr");

    // Two labels of the same text at different places are each placed (the recognized Aorta,
    // far from both, names neither).
    out = place_masks(blank(), {{"Aorta", {0.6, 0.6, 0.7, 0.65}}, {"Aorta", {0.6, 0.8, 0.7, 0.85}}}, ocr);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].top, 0.6);
    EXPECT_EQ(out[1].top, 0.8);
}

TEST_F(PlaceMasks, RecognizedTextNamesALabelOnlyNearWhereTheModelSawIt) {
    // The model's box for "7" is 0.04 wide and 0.04 high; the recognizer read a 7 (or a misread
    // of a longer label) at some distance from it. Within the box's own size around it the read
    // is the label; further away it is another 7 (a tick of an axis, text the model left out),
    // and the label falls back to its own box.
    struct Case { std::string label, read; double dx, dy; bool kept; };
    for (const Case& c : std::vector<Case>{
             {"7", "7", 0, 0, true},
             {"7", "7", 0.07, 0, true},      // one box width beside it, overlapping the grown box
             {"7", "7", 0, -0.07, true},
             {"7", "7", 0.09, 0, false},     // beyond
             {"7", "7", 0.3, 0.3, false},
             {"Ileum", "Tleum", 0.06, 0, true},
             {"Ileum", "Tleum", 0.3, 0, false},
         }) {
        const std::vector<OcrBox> ocr{{c.read, 0.5 + c.dx, 0.5 + c.dy, 0.54 + c.dx, 0.54 + c.dy}};
        const auto out = place_masks(blank(), {{c.label, {0.5, 0.5, 0.54, 0.54}}}, ocr);
        ASSERT_EQ(out.size(), 1u) << c.read << " at " << c.dx << "," << c.dy;
        EXPECT_EQ(out[0].source, c.kept ? "ocr" : "model") << c.read << " at " << c.dx << "," << c.dy;
        EXPECT_EQ(out[0].label, c.label);
    }
}

TEST_F(PlaceMasks, WordsAreJoinedByTheSpaceBetweenThemInPixels) {
    // Two words 10 pixels high read as boxes of their own, on figures wider or taller than they
    // are high: they make one label while the space between them is at most 1.2 times their
    // height in pixels (a mark set two heights before a label is no word of it), however the
    // figure's sides differ.
    struct Case { int w, h, gap; bool joined; };
    for (const Case& c : std::vector<Case>{
             {800, 200, 11, true},
             {800, 200, 20, false},  // 0.025 of the width, under 1.2 x 0.05 of the height
             {200, 800, 11, true},   // 0.055 of the width, over 1.2 x 0.0125 of the height
             {200, 800, 20, false},
         }) {
        const double W = c.w, H = c.h;
        const double x0 = 20, y0 = 100, word = 40;
        const OcrBox left{"Left", x0 / W, y0 / H, (x0 + word) / W, (y0 + 10) / H};
        const OcrBox atrium{"atrium", (x0 + word + c.gap) / W, y0 / H, (x0 + 2 * word + c.gap) / W, (y0 + 10) / H};
        const std::vector<ModelLabel> model{{"Left atrium", {left.left, left.top, atrium.right, atrium.bottom}}};
        const fs::path file = dir_ / ("blank-" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".png");
        write_png(GrayImage(c.w, c.h), file);
        const auto out = place_masks(file, model, std::vector<OcrBox>{left, atrium});
        std::vector<std::string> labels;
        for (const Placed& p : out) labels.push_back(p.label);
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + ", gap " + std::to_string(c.gap);
        const std::vector<std::string> want = c.joined ? std::vector<std::string>{"Left atrium"}
                                                       : std::vector<std::string>{"Left", "atrium"};
        EXPECT_EQ(labels, want) << what;
    }
}

TEST_F(PlaceMasks, SmallBoxWithItsCentreInsideALargerOneIsRemoved) {
    // Only a third of PT lies inside, and the two overlap by 0.1, but PT's centre is inside.
    std::vector<OcrBox> ocr{{"Pulmonary trunk", 0.1, 0.1, 0.5, 0.2}, {"PT", 0.4, 0.15, 0.55, 0.25}};
    auto out = place_masks(blank(), {{"Pulmonary trunk", {0.1, 0.1, 0.5, 0.2}}, {"PT", {0.4, 0.15, 0.55, 0.25}}}, ocr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].label, "Pulmonary trunk");
}

TEST_F(PlaceMasks, ReadingOrderRoundsTopsHalfToEven) {
    // Tops that round alike are ordered by left: 0.123 and 0.118 (both 0.12); 0.125 (exactly
    // representable, half to even: 0.12) with 0.121; 0.155 (stored below it: 0.15) with 0.150.
    std::vector<OcrBox> ocr{
        {"b1", 0.60, 0.118, 0.65, 0.128}, {"b2", 0.10, 0.123, 0.15, 0.133},
        {"c1", 0.90, 0.121, 0.95, 0.131}, {"c2", 0.75, 0.125, 0.80, 0.135},
        {"d1", 0.60, 0.150, 0.65, 0.160}, {"d2", 0.10, 0.155, 0.15, 0.165},
        {"e1", 0.40, 0.135, 0.45, 0.145}, {"e2", 0.30, 0.140, 0.35, 0.150}};
    std::vector<ModelLabel> model;
    for (const auto& o : ocr) model.push_back({o.text, {o.left, o.top, o.right, o.bottom}});
    auto out = place_masks(blank(1000, 1000), model, ocr);
    std::vector<std::string> order;
    for (const auto& p : out) order.push_back(p.label);
    // 0.12: b2 (0.10), b1 (0.60), c2 (0.75), c1 (0.90); 0.14: e2 (0.30), e1 (0.40, 0.135 stored
    // above it); 0.15: d2 (0.10), d1 (0.60).
    EXPECT_EQ(order, (std::vector<std::string>{"b2", "b1", "c2", "c1", "e2", "e1", "d2", "d1"}));
}

TEST_F(PlaceMasks, BadInputsRaise) {
    try {
        place_masks(blank(), {{"LAD", {0.1, 0.2, 0.3}}}, std::vector<OcrBox>{});
        FAIL() << "a three-number box was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "ValueError");
    }
    try {
        place_masks(dir_ / "missing.png", {}, std::vector<OcrBox>{});
        FAIL() << "a missing image was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "ImageError");
    }
}

// ---- Rendered figures with the real recognizer -------------------------------------------------

namespace {

double iou_px(const PixelBox& t, const Placed& p, int W, int H) {
    return _iou({t.x0 / double(W), t.y0 / double(H), t.x1 / double(W), t.y1 / double(H)}, p.box());
}

PixelBox unite(const PixelBox& a, const PixelBox& b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// A rough box as the model gives it: the true box shifted and scaled a little.
std::vector<double> rough(const PixelBox& t, int W, int H, double dx, double grow) {
    const double w = t.x1 - t.x0, h = t.y1 - t.y0;
    return {(t.x0 + dx * w - grow * w) / W, (t.y0 - grow * h) / H, (t.x1 + dx * w + grow * w) / W,
            (t.y1 + grow * h) / H};
}

}  // namespace

class RenderedFigure : public TempDir {};

TEST_F(RenderedFigure, RecognizerBoxesAreTightAndOneLabelEach) {
    // The engine reads the first label together with its slanted leader line, and the two labels
    // of the second row, a little more than a letter apart, as one line.
    const int W = 900, H = 400;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const PixelBox femur = draw_text(g, "Femur", "DejaVu Sans 16", 100, 100);
    for (int i = 0; i < 120; ++i)
        fill_rect(g, femur.x1 + 4 + i, femur.y0 + 6 - i / 4, femur.x1 + 5 + i, femur.y0 + 7 - i / 4);
    const PixelBox fig = draw_text(g, "Fig. A", "DejaVu Sans 16", 100, 250);
    const PixelBox pancreas = draw_text(g, "Pancreas", "DejaVu Sans 16", fig.x1 + 18, 250);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);

    // The engine may set the words of one label apart ("Fig." and "A", a word space apart);
    // placement joins them by the model's label. Labels further apart stay apart.
    std::vector<OcrBox> boxes;
    for (const OcrBox& b : vision_boxes(file)) {
        if (!boxes.empty() && b.top < boxes.back().bottom && boxes.back().top < b.bottom &&
            (b.left - boxes.back().right) * W < 16) {
            OcrBox& k = boxes.back();
            k = {k.text + " " + b.text, k.left, std::min(k.top, b.top), b.right, std::max(k.bottom, b.bottom)};
            continue;
        }
        boxes.push_back(b);
    }
    ASSERT_EQ(boxes.size(), 3u);
    const std::vector<std::pair<std::string, PixelBox>> want{{"Femur", femur}, {"Fig. A", fig}, {"Pancreas", pancreas}};
    for (size_t i = 0; i < want.size(); ++i) {
        const auto& [text, truth] = want[i];
        EXPECT_EQ(_norm(boxes[i].text), _norm(text));
        // Within two pixels of the letters on every side: no leader line, no neighbour.
        EXPECT_NEAR(boxes[i].left * W, truth.x0, 2) << text;
        EXPECT_NEAR(boxes[i].right * W, truth.x1, 2) << text;
        EXPECT_NEAR(boxes[i].top * H, truth.y0, 2) << text;
        EXPECT_NEAR(boxes[i].bottom * H, truth.y1, 2) << text;
    }
    // A file that is not an image has no text.
    write_file_atomic(dir_ / "not-an-image.png", "text");
    EXPECT_TRUE(vision_boxes(dir_ / "not-an-image.png").empty());
}

TEST_F(RenderedFigure, EachLabelGetsOneMaskAndTheTitleNone) {
    const int W = 1000, H = 700;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const std::string font = "DejaVu Sans 20";
    const PixelBox title = draw_text(g, "Figure 2. Arteries of the heart", "DejaVu Sans Bold 22", 250, 20);
    fill_rect(g, 300, 150, 500, 152);
    fill_rect(g, 300, 150, 302, 400);
    const PixelBox aorta = draw_text(g, "Aorta", font, 520, 140);
    const PixelBox la = draw_text(g, "LA", font, 120, 300);
    const PixelBox d = draw_text(g, "D", font, la.x1 + 2, 300);
    const PixelBox lad = unite(la, d);
    const PixelBox gastric = draw_text(g, "gastric", font, 640, 300);
    const PixelBox pouch = draw_text(g, "pouch", font, 646, gastric.y1 + 8);
    const PixelBox rca = draw_text(g, "RCA", font, 200, 480);
    // Letters the recognizer does not know, set close enough to form one blob of ink.
    const PixelBox greek = draw_text(g, "<span letter_spacing='-2048'>αωα</span>", "DejaVu Sans Bold 22", 700, 520);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);

    // What the first recognition pass gives, as the occlusion flow passes it in, except that it
    // read only "LA" of LAD and missed RCA.
    std::vector<OcrBox> ocr;
    for (const OcrBox& o : vision_boxes(file))
        if (!_match(o.text, "LAD") && !_match(o.text, "RCA")) ocr.push_back(o);
    ocr.push_back({"LA", la.x0 / double(W), la.y0 / double(H), la.x1 / double(W), la.y1 / double(H)});

    const std::vector<ModelLabel> model{
        {"Aorta", rough(aorta, W, H, 0.2, 0.1)},
        {"LAD", rough(lad, W, H, -0.1, 0)},
        {"gastric pouch", rough(unite(gastric, pouch), W, H, 0, 0.1)},
        {"RCA", rough(rca, W, H, 0.3, 0.2)},
        {"αωα", rough(greek, W, H, -0.3, 0.1)},
    };
    const std::vector<Placed> masks = place_masks(file, model, ocr);

    struct Want { const char* label; PixelBox truth; const char* source; };
    const std::vector<Want> want{
        {"Aorta", aorta, "ocr"},
        {"LA", lad, "ocr"},  // grown over the D
        {"gastric pouch", unite(gastric, pouch), "ocr"},
        {"RCA", rca, "zoomed"},
        {"αωα", greek, "ink"},
    };
    ASSERT_EQ(masks.size(), want.size());
    for (const Want& w : want) {
        int hits = 0;
        for (const Placed& p : masks) {
            if (iou_px(w.truth, p, W, H) < 0.5) continue;
            ++hits;
            EXPECT_EQ(p.label, w.label);
            EXPECT_EQ(p.source, w.source) << w.label;
            EXPECT_GT(iou_px(w.truth, p, W, H), 0.7) << w.label;
        }
        EXPECT_EQ(hits, 1) << w.label;
    }
    for (const Placed& p : masks) EXPECT_EQ(iou_px(title, p, W, H), 0) << p.label;
    // Reading order: top to bottom, then left to right.
    for (size_t i = 1; i < masks.size(); ++i) EXPECT_LE(std::round(masks[i - 1].top * 100), std::round(masks[i].top * 100));
}

// ---- Losses seen on captured figures ------------------------------------------------------------

namespace {

// The masks that overlap `truth` with an intersection over union of at least 0.5.
std::vector<Placed> masks_on(const std::vector<Placed>& masks, const PixelBox& truth, int W, int H) {
    std::vector<Placed> out;
    for (const Placed& p : masks)
        if (iou_px(truth, p, W, H) >= 0.5) out.push_back(p);
    return out;
}

// Every edge of `p` within `px` pixels of the ink box.
void expect_fits(const Placed& p, const PixelBox& truth, int W, int H, double px, const std::string& what) {
    EXPECT_NEAR(p.left * W, truth.x0, px) << what;
    EXPECT_NEAR(p.right * W, truth.x1, px) << what;
    EXPECT_NEAR(p.top * H, truth.y0, px) << what;
    EXPECT_NEAR(p.bottom * H, truth.y1, px) << what;
}

}  // namespace

TEST_F(RenderedFigure, WordsOfOneLabelOnOneLineGiveOneMask) {
    const int W = 800, H = 500;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const PixelBox left_atrium = draw_text(g, "Left atrium", "DejaVu Sans 9", 220, 180);
    const PixelBox aorta = draw_text(g, "Aorta", "DejaVu Sans 9", 520, 300);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);

    const std::vector<ModelLabel> model{{"Left atrium", rough(left_atrium, W, H, 0.1, 0.1)},
                                        {"Aorta", rough(aorta, W, H, -0.1, 0.1)}};
    // The first pass as it comes, and as the engine gives it when it sets the two words of the
    // label on lines of their own.
    GrayImage scratch(W, H);
    const PixelBox left = vorn::testing::draw_text(scratch, "Left", "DejaVu Sans 9", left_atrium.x0, 180);
    const int space = vorn::testing::draw_text(scratch, "Left atrium", "DejaVu Sans 9", 0, 0).x1 -
                      vorn::testing::draw_text(scratch, "atrium", "DejaVu Sans 9", 0, 0).x1 + 0;
    (void)space;
    const PixelBox atrium{left.x1 + 3, left_atrium.y0, left_atrium.x1, left_atrium.y1};
    auto frac = [&](const std::string& text, const PixelBox& b) {
        return OcrBox{text, b.x0 / double(W), b.y0 / double(H), b.x1 / double(W), b.y1 / double(H)};
    };
    const std::vector<OcrBox> split{frac("Left", left), frac("atrium", atrium), frac("Aorta", aorta)};
    for (const auto& ocr : {vision_boxes(file), split}) {
        const std::vector<Placed> masks = place_masks(file, model, ocr);
        EXPECT_EQ(masks.size(), 2u);
        for (const auto& [name, truth] : {std::pair{"Left atrium", left_atrium}, std::pair{"Aorta", aorta}}) {
            const auto on = masks_on(masks, truth, W, H);
            ASSERT_EQ(on.size(), 1u) << name;
            expect_fits(on[0], truth, W, H, 3, name);
        }
    }
}

TEST_F(PlaceMasks, ShortLabelDoesNotMatchInsideALongerWord) {
    // A title and a caption hold the letter and the digit of two labels inside longer words; the
    // labels themselves were read too.
    std::vector<OcrBox> ocr{{"Figure 12. Arteries of the heart", 0.1, 0.02, 0.7, 0.06},
                            {"Schematic view after Bauer", 0.1, 0.92, 0.6, 0.96},
                            {"A", 0.3, 0.4, 0.32, 0.44},
                            {"2", 0.6, 0.5, 0.62, 0.54},
                            {"LA", 0.2, 0.7, 0.24, 0.74}};
    std::vector<ModelLabel> model{{"A", {0.3, 0.4, 0.32, 0.44}}, {"2", {0.6, 0.5, 0.62, 0.54}},
                                  {"LAD", {0.2, 0.7, 0.26, 0.74}}};
    auto out = place_masks(blank(), model, ocr);
    std::vector<std::string> labels;
    for (const Placed& p : out) labels.push_back(p.label);
    // A partial read of a label ("LA" of "LAD") still names it.
    EXPECT_EQ(labels, (std::vector<std::string>{"A", "2", "LA"}));
}

TEST(ExtendToWord, StopsAtALeaderLine) {
    // A word 12 pixels high and a thin leader line that starts 2 to 4 pixels after its last
    // letter, within the gap allowance (or touching it once dilated): the line is not a letter.
    struct Case { int start, slope, thick; };
    for (const Case& c : std::vector<Case>{{332, 3, 2}, {332, -3, 2}, {330, 4, 1}, {330, -2, 2}, {331, 0, 1}}) {
        GrayImage g(600, 300);
        for (int x : {300, 310, 320}) fill_rect(g, x, 100, x + 8, 112);
        for (int i = 0; i < 90; ++i) {
            const int y = 106 + (c.slope ? i / c.slope : 0);  // slanted, and level
            fill_rect(g, c.start + i, y, c.start + i + 1, y + c.thick);
        }
        Box got = extend_to_word(g, {300 / 600.0, 100 / 300.0, 328 / 600.0, 112 / 300.0});
        EXPECT_NEAR(got[2] * 600, 329, 1) << "start " << c.start << " slope " << c.slope;
        EXPECT_NEAR(got[0] * 600, 299, 1) << "start " << c.start << " slope " << c.slope;
    }
    // A faint line (anti-aliased, or scaled) that is dark only in dashes, its first dash two
    // pixels after the last letter.
    for (int slope : {3, -3, 0}) {
        GrayImage g(600, 300);
        for (int x : {300, 310, 320}) fill_rect(g, x, 100, x + 8, 112);
        for (int i = 0; i < 90; ++i) g.at(330 + i, 106 + (slope ? i / slope : 0)) = i % 5 < 3 ? 40 : 150;
        Box got = extend_to_word(g, {300 / 600.0, 100 / 300.0, 328 / 600.0, 112 / 300.0});
        EXPECT_NEAR(got[2] * 600, 329, 1) << "faint, slope " << slope;
    }
}

TEST_F(RenderedFigure, StackedLabelsOfDifferentNamesStaySeparate) {
    const int W = 900, H = 600;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const std::string font = "DejaVu Sans 13";
    // A column of labels set one line apart, and one label set over two lines.
    const PixelBox femur = draw_text(g, "Femur", font, 200, 200);
    const PixelBox tibia = draw_text(g, "Tibia", font, 200, femur.y1 + 6);
    const PixelBox fibula = draw_text(g, "Fibula", font, 200, tibia.y1 + 6);
    const PixelBox gastric = draw_text(g, "gastric", font, 600, 300);
    const PixelBox pouch = draw_text(g, "pouch", font, 604, gastric.y1 + 6);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);

    const PixelBox gp = unite(gastric, pouch);
    const std::vector<ModelLabel> model{{"Femur", rough(femur, W, H, 0.1, 0)},
                                        {"Tibia", rough(tibia, W, H, -0.1, 0)},
                                        {"Fibula", rough(fibula, W, H, 0, 0.1)},
                                        {"gastric pouch", rough(gp, W, H, 0, 0.05)}};
    const std::vector<Placed> masks = place_masks(file, model, vision_boxes(file));
    EXPECT_EQ(masks.size(), 4u);
    for (const auto& [name, truth] : std::vector<std::pair<std::string, PixelBox>>{
             {"Femur", femur}, {"Tibia", tibia}, {"Fibula", fibula}, {"gastric pouch", gp}}) {
        const auto on = masks_on(masks, truth, W, H);
        ASSERT_EQ(on.size(), 1u) << name;
        EXPECT_EQ(on[0].label, name);
        expect_fits(on[0], truth, W, H, 3, name);
    }
}

TEST_F(RenderedFigure, OneCharacterLabelsFitTheirOwnGlyph) {
    // Digits and letters as labels, each at the end of a leader line, one of them just below a
    // word label; the first pass read none of them, as happens on line art.
    const int W = 900, H = 600;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const std::string font = "DejaVu Sans 12";
    const PixelBox one = draw_text(g, "1", "DejaVu Sans 15", 150, 120);
    const PixelBox seven = draw_text(g, "7", font, 500, 200);
    const PixelBox three = draw_text(g, "3", "DejaVu Serif Bold 13", 300, 420);
    const PixelBox word = draw_text(g, "Mitochondrion", "DejaVu Serif Bold 11", 640, 380);
    const PixelBox two = draw_text(g, "2", font, 690, word.y1 + 20);
    for (const PixelBox& b : {one, seven, three, two})
        for (int i = 0; i < 80; ++i) fill_rect(g, b.x1 + 5 + i, b.y0 + 5 + i / 3, b.x1 + 6 + i, b.y0 + 6 + i / 3);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);

    const std::vector<std::pair<std::string, PixelBox>> labels{
        {"2", two}, {"1", one}, {"7", seven}, {"3", three}, {"Mitochondrion", word}};
    std::vector<ModelLabel> model;
    for (const auto& [text, truth] : labels) model.push_back({text, rough(truth, W, H, 0.4, 0.4)});
    const std::vector<Placed> masks = place_masks(file, model, std::vector<OcrBox>{});
    EXPECT_EQ(masks.size(), labels.size());
    for (const auto& [text, truth] : labels) {
        const auto on = masks_on(masks, truth, W, H);
        ASSERT_EQ(on.size(), 1u) << text;
        EXPECT_EQ(on[0].label, text);
        expect_fits(on[0], truth, W, H, 2, text);
    }
}

namespace {

bool row_has_ink(const GrayImage& g, const PixelBox& b, int y) {
    for (int x = b.x0; x < b.x1; ++x)
        if (g.at(x, y) < 128) return true;
    return false;
}

}  // namespace

TEST_F(RenderedFigure, LabelSetOverTwoLinesGivesOneMask) {
    // Lines set by the renderer's own line spacing: the first without descenders, the second
    // with ascenders, so that the space between their ink is about a line's height.
    const int W = 900, H = 600;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const PixelBox basal = draw_text(g, "basal\nganglia", "DejaVu Sans Bold 22", 200, 200);
    const PixelBox left = draw_text(g, "left\natrium", "DejaVu Sans Mono 16", 600, 350);
    const PixelBox aorta = draw_text(g, "Aorta", "DejaVu Sans 14", 200, 450);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);

    const std::vector<std::pair<std::string, PixelBox>> labels{
        {"basal ganglia", basal}, {"left atrium", left}, {"Aorta", aorta}};
    std::vector<ModelLabel> model;
    for (const auto& [text, truth] : labels) model.push_back({text, rough(truth, W, H, 0.1, 0.1)});
    // The first pass as it comes, and with each line's ink box exactly, as the recognizer gives
    // them when it reads the lines as two labels...
    std::vector<OcrBox> lines;
    for (const auto& [text, truth] : labels) {
        const std::vector<std::string> words = uni::split_ws(text);
        int y = truth.y0;
        for (size_t i = 0; i < words.size() && words.size() == 2; ++i) {
            // The rows of this line: down to the first row without ink.
            int y0 = y;
            while (y0 < truth.y1 && !row_has_ink(g, truth, y0)) ++y0;
            int y1 = y0;
            while (y1 < truth.y1 && row_has_ink(g, truth, y1)) ++y1;
            int x0 = truth.x1, x1 = truth.x0;
            for (int yy = y0; yy < y1; ++yy)
                for (int x = truth.x0; x < truth.x1; ++x)
                    if (g.at(x, yy) < 128) x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
            lines.push_back({words[i], x0 / double(W), y0 / double(H), x1 / double(W), y1 / double(H)});
            y = y1;
        }
        if (words.size() == 1)
            lines.push_back({text, truth.x0 / double(W), truth.y0 / double(H), truth.x1 / double(W), truth.y1 / double(H)});
    }
    // ...when it read only the first or only the second line of each (the other too faint, or cut
    // by a line of the drawing): the read names part of the label, which is read again whole...
    std::vector<OcrBox> first_lines, second_lines;
    for (const OcrBox& o : lines) {
        if (o.text != "ganglia" && o.text != "atrium") first_lines.push_back(o);
        if (o.text != "basal" && o.text != "left") second_lines.push_back(o);
    }
    // ...and when the first pass read none, the zoomed crops read the lines.
    for (const auto& ocr : {vision_boxes(file), lines, first_lines, second_lines, std::vector<OcrBox>{}}) {
        const std::vector<Placed> masks = place_masks(file, model, ocr);
        EXPECT_EQ(masks.size(), labels.size());
        for (const auto& [text, truth] : labels) {
            const auto on = masks_on(masks, truth, W, H);
            ASSERT_EQ(on.size(), 1u) << text;
            EXPECT_EQ(on[0].label, text);
            expect_fits(on[0], truth, W, H, 3, text);
        }
    }
}

TEST_F(RenderedFigure, OneMisreadCharacterStillNamesALongerLabel) {
    const int W = 800, H = 500;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const PixelBox ileum = draw_text(g, "Ileum", "DejaVu Sans Mono 12", 300, 200);
    const PixelBox rca = draw_text(g, "RCA", "DejaVu Sans 12", 500, 320);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    auto frac = [&](const std::string& text, const PixelBox& b) {
        return OcrBox{text, b.x0 / double(W), b.y0 / double(H), b.x1 / double(W), b.y1 / double(H)};
    };
    // The recognizer took the I for a T, and the C of a short label for a G.
    const std::vector<OcrBox> ocr{frac("Tleum", ileum), frac("RGA", rca)};
    const std::vector<ModelLabel> model{{"Ileum", rough(ileum, W, H, 0.3, 0.2)}, {"RCA", rough(rca, W, H, 0.3, 0.2)}};
    const std::vector<Placed> masks = place_masks(file, model, ocr);
    ASSERT_EQ(masks.size(), 2u);
    // The longer label keeps the recognizer's box, under the model's spelling; the short one is
    // not trusted on a misread and is fitted again.
    const auto on = masks_on(masks, ileum, W, H);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].label, "Ileum");
    EXPECT_EQ(on[0].source, "ocr");
    expect_fits(on[0], ileum, W, H, 1, "Ileum");
    const auto on_rca = masks_on(masks, rca, W, H);
    ASSERT_EQ(on_rca.size(), 1u);
    EXPECT_EQ(on_rca[0].label, "RCA");
    EXPECT_NE(on_rca[0].source, "ocr");
    // Two characters apart is another word.
    EXPECT_TRUE(place_masks(file, {{"Ileum", {0.9, 0.9, 0.95, 0.95}}}, std::vector<OcrBox>{frac("Tlewm", ileum)})
                    .front().source != "ocr");
}

TEST_F(RenderedFigure, WordOfSpacedLettersIsFittedToItsInk) {
    // Letters the recognizer does not know, set more than two pixels apart: each is a blob of its
    // own, and together they are the label's word.
    const int W = 800, H = 500;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const PixelBox greek = draw_text(g, "<span letter_spacing='5120'>αωαβ</span>", "DejaVu Sans 14", 300, 200);
    const PixelBox near = draw_text(g, "<span letter_spacing='5120'>βαω</span>", "DejaVu Sans 14", 300, greek.y1 + 40);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    const std::vector<ModelLabel> model{{"αωαβ", rough(greek, W, H, 0.2, 0.2)}, {"βαω", rough(near, W, H, -0.2, 0.2)}};
    const std::vector<Placed> masks = place_masks(file, model, std::vector<OcrBox>{});
    ASSERT_EQ(masks.size(), 2u);
    for (const auto& [text, truth] : {std::pair{"αωαβ", greek}, std::pair{"βαω", near}}) {
        const auto on = masks_on(masks, truth, W, H);
        ASSERT_EQ(on.size(), 1u) << text;
        EXPECT_EQ(on[0].source, "ink") << text;
        expect_fits(on[0], truth, W, H, 2, text);
    }
}

TEST_F(RenderedFigure, FaintLeaderLineBesideAGlyphIsNotPartOfItsMask) {
    // A one-pixel leader line drawn anti-aliased (or scaled) is dark only in dashes; it ends two
    // pixels from the label, so that its first dash touches the glyph once the ink is dilated.
    const int W = 800, H = 500;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const PixelBox three = draw_text(g, "3", "DejaVu Sans 14", 300, 200);
    const PixelBox seven = draw_text(g, "7", "DejaVu Sans Bold 16", 500, 300);
    for (const PixelBox& b : {three, seven}) {
        for (int i = 0; i < 90; ++i) {
            const int x = b.x1 + 2 + i, y = (b.y0 + b.y1) / 2 + i / 3;
            g.at(x, y) = i % 5 < 3 ? 40 : 150;
        }
    }
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    // The glyphs' own dark pixels.
    auto dark_box = [&](const PixelBox& b) {
        PixelBox out{b.x1, b.y1, b.x0, b.y0};
        for (int y = b.y0 - 2; y < b.y1 + 2; ++y)
            for (int x = b.x0 - 2; x < b.x1; ++x)
                if (g.at(x, y) < 90) out = {std::min(out.x0, x), std::min(out.y0, y), std::max(out.x1, x + 1), std::max(out.y1, y + 1)};
        return out;
    };
    const std::vector<ModelLabel> model{{"3", rough(three, W, H, 0.3, 0.3)}, {"7", rough(seven, W, H, -0.3, 0.3)}};
    const std::vector<Placed> masks = place_masks(file, model, std::vector<OcrBox>{});
    ASSERT_EQ(masks.size(), 2u);
    for (const auto& [text, truth] : {std::pair{"3", three}, std::pair{"7", seven}}) {
        const auto on = masks_on(masks, truth, W, H);
        ASSERT_EQ(on.size(), 1u) << text;
        EXPECT_EQ(on[0].label, text);
        if (on[0].source == "ink") expect_fits(on[0], dark_box(truth), W, H, 0.01, text);
        else expect_fits(on[0], truth, W, H, 2, text);
    }
}

TEST_F(RenderedFigure, FallbackThatFindsOneLineOfAStackedLabelTakesInTheOther) {
    // Letters the recognizer does not know, set over two lines: ink fitting finds the line
    // nearest the model's box, and the label's other line lies just above it. A separate label
    // below is not a line of it.
    const int W = 800, H = 500;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const PixelBox label = draw_text(g, "αβ\nδεζηθλμ", "DejaVu Sans 14", 300, 200);
    const PixelBox other = draw_text(g, "ξψω", "DejaVu Sans 14", 300, label.y1 + 14);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    int split = label.y0;
    while (row_has_ink(g, label, split)) ++split;
    while (!row_has_ink(g, label, split)) ++split;
    const PixelBox lower{label.x0, split, label.x1, label.y1};
    const std::vector<ModelLabel> model{{"αβ δεζηθλμ", rough(lower, W, H, 0.1, 0.1)},
                                        {"ξψω", rough(other, W, H, 0.1, 0.1)}};
    const std::vector<Placed> masks = place_masks(file, model, std::vector<OcrBox>{});
    ASSERT_EQ(masks.size(), 2u);
    for (const auto& [text, truth] : {std::pair{"αβ δεζηθλμ", label}, std::pair{"ξψω", other}}) {
        const auto on = masks_on(masks, truth, W, H);
        ASSERT_EQ(on.size(), 1u) << text;
        EXPECT_EQ(on[0].label, text);
        expect_fits(on[0], truth, W, H, 2, text);
    }
}

TEST_F(RenderedFigure, LabelWithSymbolsIsGrownOverThem) {
    // The first pass read the labels right but boxed only their letters and digits, leaving out
    // the symbols with the strokes.
    const int W = 800, H = 500;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const PixelBox kplus = draw_text(g, "K+", "DejaVu Sans 16", 200, 150);
    const PixelBox k = draw_text(g, "K", "DejaVu Sans 16", 200, 300);
    const PixelBox na = draw_text(g, "Na+", "DejaVu Serif 16", 500, 250);
    const PixelBox na_only = draw_text(g, "Na", "DejaVu Serif 16", 500, 400);
    fill_rect(g, k.x0 - 1, k.y0 - 1, k.x1 + 1, k.y1 + 1, 255);  // the scratch copies go again
    fill_rect(g, na_only.x0 - 1, na_only.y0 - 1, na_only.x1 + 1, na_only.y1 + 1, 255);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    auto frac = [&](const std::string& text, const PixelBox& b, int dy) {
        return OcrBox{text, b.x0 / double(W), (b.y0 + dy) / double(H), b.x1 / double(W), (b.y1 + dy) / double(H)};
    };
    const std::vector<OcrBox> ocr{frac("K+", k, kplus.y0 - k.y0), frac("Na+", na_only, na.y0 - na_only.y0)};
    const std::vector<ModelLabel> model{{"K+", rough(kplus, W, H, 0.1, 0.1)}, {"Na+", rough(na, W, H, 0.1, 0.1)}};
    const std::vector<Placed> masks = place_masks(file, model, ocr);
    ASSERT_EQ(masks.size(), 2u);
    for (const auto& [text, truth] : {std::pair{"K+", kplus}, std::pair{"Na+", na}}) {
        const auto on = masks_on(masks, truth, W, H);
        ASSERT_EQ(on.size(), 1u) << text;
        EXPECT_EQ(on[0].label, text);
        EXPECT_NEAR(on[0].right * W, truth.x1, 2) << text;
        EXPECT_NEAR(on[0].left * W, truth.x0, 2) << text;
    }
}

namespace {

// A filled triangle pointing right with its tip at (x, y), `size` pixels long: an arrow head.
void arrow_head(GrayImage& g, int x, int y, int size) {
    for (int i = 0; i < size; ++i) fill_rect(g, x - size + i, y - (size - i) / 2, x - size + i + 1, y + (size - i) / 2 + 1);
}

// A filled disc: the dot of a junction.
void dot(GrayImage& g, int cx, int cy, int r) {
    for (int y = cy - r; y <= cy + r; ++y)
        for (int x = cx - r; x <= cx + r; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) g.at(x, y) = 0;
}

}  // namespace

TEST_F(RenderedFigure, UnreadLabelsAreFittedToTheirTypeNotToShapesOrFills) {
    // Labels the recognizer did not read: light type on a dark fill, dark type on a mid-tone fill
    // inside a framed box, single letters beside an arrow head and beside the dot of a junction,
    // a label 8 pixels high, and a letter standing on a slanted line. Each mask fits the label's
    // own type.
    const int W = 900, H = 600;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    fill_rect(g, 80, 80, 300, 180, 45);
    const PixelBox nucleus = draw_text(g, "Nucleus", "DejaVu Sans 15", 130, 115, 235);
    fill_rect(g, 500, 90, 700, 170, 150);
    fill_rect(g, 500, 90, 700, 92);
    fill_rect(g, 500, 168, 700, 170);
    fill_rect(g, 500, 90, 502, 170);
    fill_rect(g, 698, 90, 700, 170);
    const PixelBox stage = draw_text(g, "Stage 2", "DejaVu Serif 14", 560, 118);
    fill_rect(g, 100, 330, 280, 332);
    arrow_head(g, 290, 331, 12);
    const PixelBox u = draw_text(g, "u", "DejaVu Serif Italic 16", 296, 320);
    fill_rect(g, 500, 340, 700, 342);
    fill_rect(g, 600, 300, 602, 420);
    dot(g, 601, 341, 5);
    const PixelBox a = draw_text(g, "A", "DejaVu Serif Italic 15", 610, 346);
    const PixelBox small = draw_text(g, "x1", "DejaVu Sans 6", 300, 480);
    // A letter standing on a slanted line of the figure, which runs on past it.
    const PixelBox d = draw_text(g, "D", "DejaVu Serif 15", 700, 480);
    for (int x = 560; x < 860; ++x) {
        const int y = d.y1 + (d.x0 - x) / 3;
        fill_rect(g, x, y, x + 1, y + 2);
    }
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);

    const std::vector<std::pair<std::string, PixelBox>> labels{
        {"Nucleus", nucleus}, {"Stage 2", stage}, {"u", u}, {"A", a}, {"x1", small}, {"D", d}};
    std::vector<ModelLabel> model;
    double shift = -0.3;
    for (const auto& [text, truth] : labels) {
        model.push_back({text, rough(truth, W, H, shift, 0.15)});
        shift += 0.15;
    }
    const std::vector<Placed> masks = place_masks(file, model, std::vector<OcrBox>{});
    EXPECT_EQ(masks.size(), labels.size());
    for (const auto& [text, truth] : labels) {
        const auto on = masks_on(masks, truth, W, H);
        ASSERT_EQ(on.size(), 1u) << text;
        EXPECT_EQ(on[0].label, text);
        expect_fits(on[0], truth, W, H, 2, text);
    }
}

namespace {

// The ink of `box` (darker than `dark`) without its first `lead` and last `trail` groups of
// columns (the groups being separated by columns without ink): what the recognizer reads of a
// label whose marks at its ends it takes for strokes.
PixelBox without_end_groups(const GrayImage& g, const PixelBox& box, int lead, int trail, int dark = 128) {
    std::vector<std::pair<int, int>> groups;
    for (int x = box.x0; x < box.x1; ++x) {
        bool ink = false;
        for (int y = box.y0; y < box.y1 && !ink; ++y) ink = g.at(x, y) < dark;
        if (!ink) continue;
        if (!groups.empty() && groups.back().second == x) groups.back().second = x + 1;
        else groups.push_back({x, x + 1});
    }
    const int x0 = groups[static_cast<size_t>(lead)].first, x1 = groups[groups.size() - 1 - static_cast<size_t>(trail)].second;
    PixelBox out{x1, box.y1, x0, box.y0};
    for (int y = box.y0; y < box.y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (g.at(x, y) < dark) out = {std::min(out.x0, x), std::min(out.y0, y), std::max(out.x1, x + 1), std::max(out.y1, y + 1)};
    return out;
}

}  // namespace

TEST_F(RenderedFigure, MarksAtALabelsEndsThatTheReadLeftOutAreMasked) {
    // The recognizer reads the letters and digits of these labels and leaves out their minus
    // signs, brackets and colons with the strokes; the masks take them in.
    const int W = 900, H = 600;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    struct Case { std::string text; int lead, trail; PixelBox truth{}; };
    std::vector<Case> cases{{"-1", 1, 0}, {"−20", 1, 0}, {"[+cons]", 2, 1}, {"z:", 0, 1}, {"(a)", 1, 1}};
    int y = 80;
    for (Case& c : cases) {
        c.truth = draw_text(g, c.text, "DejaVu Serif 16", 300, y);
        y += 90;
    }
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    std::vector<OcrBox> ocr;
    std::vector<ModelLabel> model;
    for (const Case& c : cases) {
        const PixelBox read = without_end_groups(g, c.truth, c.lead, c.trail);
        std::string letters;
        for (char32_t ch : uni::to_u32(c.text))
            if (uni::is_alnum(ch)) letters += uni::to_utf8(ch);
        ocr.push_back({letters, read.x0 / double(W), read.y0 / double(H), read.x1 / double(W), read.y1 / double(H)});
        model.push_back({c.text, rough(c.truth, W, H, 0.1, 0.1)});
    }
    const std::vector<Placed> masks = place_masks(file, model, ocr);
    EXPECT_EQ(masks.size(), cases.size());
    for (const Case& c : cases) {
        const auto on = masks_on(masks, c.truth, W, H);
        ASSERT_EQ(on.size(), 1u) << c.text;
        expect_fits(on[0], c.truth, W, H, 1, c.text);
    }
}

TEST_F(RenderedFigure, AReadThatHoldsMoreThanTheLabelIsCutOrIsAnotherWord) {
    // A stroke beside "B" read as an "e" with it; and "dvipsone", a word of the figure that holds
    // the letters of the label "DVI" printed just above it, which the recognizer did not read.
    const int W = 800, H = 500;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const PixelBox b = draw_text(g, "B", "DejaVu Serif Italic 16", 300, 100);
    for (int i = 0; i < 9; ++i) g.at(b.x0 - 8 + i / 3, b.y1 - 1 - i) = 0;  // a short slanted stroke
    const PixelBox dvi = draw_text(g, "DVI", "DejaVu Sans 14", 500, 250);
    const PixelBox other = draw_text(g, "dvipsone", "DejaVu Sans 14", 480, dvi.y1 + 14);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    auto frac = [&](const std::string& text, const PixelBox& p) {
        return OcrBox{text, p.x0 / double(W), p.y0 / double(H), p.x1 / double(W), p.y1 / double(H)};
    };
    const std::vector<OcrBox> ocr{frac("eB", {b.x0 - 9, b.y0, b.x1, b.y1}), frac("dvipsone", other)};
    const std::vector<ModelLabel> model{{"B", rough(b, W, H, -0.2, 0.1)}, {"DVI", rough(dvi, W, H, 0.1, 0.1)}};
    const std::vector<Placed> masks = place_masks(file, model, ocr);
    EXPECT_EQ(masks.size(), 2u);
    for (const auto& [text, truth] : {std::pair{"B", b}, std::pair{"DVI", dvi}}) {
        const auto on = masks_on(masks, truth, W, H);
        ASSERT_EQ(on.size(), 1u) << text;
        EXPECT_EQ(on[0].label, text);
        expect_fits(on[0], truth, W, H, 2, text);
    }
    EXPECT_TRUE(masks_on(masks, other, W, H).empty());
}

TEST_F(RenderedFigure, AReadWhoseShareForTheLabelLiesBesideItIsNoMask) {
    // The recognizer read the dot of a junction beside a capital, with the capital, as "oA" and
    // boxed only the dot. The share of the read that its characters' places give the label lies
    // on the dot, left of where the model saw the capital: it is no mask of the label, which is
    // found beside it.
    const int W = 800, H = 500;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const PixelBox a = draw_text(g, "<i>A</i>", "DejaVu Serif 16", 300, 100);
    const int r = (a.y1 - a.y0) / 3, cx = a.x0 - 6 - r, cy = (a.y0 + a.y1) / 2;
    dot(g, cx, cy, r);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    const PixelBox on_dot{cx - r, cy - r, cx + r + 1, cy + r + 1};
    auto frac = [&](const std::string& text, const PixelBox& p) {
        return OcrBox{text, p.x0 / double(W), p.y0 / double(H), p.x1 / double(W), p.y1 / double(H)};
    };
    const std::vector<OcrBox> ocr{frac("oA", on_dot)};
    const std::vector<ModelLabel> model{{"A", rough(a, W, H, 0.1, 0.05)}};
    const std::vector<Placed> masks = place_masks(file, model, ocr);
    ASSERT_EQ(masks.size(), 1u);
    EXPECT_EQ(masks[0].label, "A");
    expect_fits(masks[0], a, W, H, 2, "A");
}

TEST_F(RenderedFigure, TheShareOfAReadBesideTheLabelKeepsItsInkOutOfTheMask) {
    // The recognizer read more glyphs than the label has: a grey junction dot of a curve beside
    // "B4" read as an "a" with it, the mask to be the label's alone; and an italic "K" read as
    // "kK]", the whole read being the one glyph of the label.
    struct Case { std::string label, font, read; bool dot; };
    for (const Case& c : std::vector<Case>{
             {"B4", "Nimbus Roman 20", "aB4", true},
             {"K", "Nimbus Roman Italic 20", "kK]", false},
         }) {
        const int W = 600, H = 400;
        GrayImage g(W, H);
        const PixelBox truth = vorn::testing::draw_text(g, c.label, c.font, 300, 100);
        PixelBox read = truth;
        if (c.dot) {
            // A grey curve through a dot a letter's width before the label, at its foot, that
            // runs on under the label's first letter.
            const int r = 4, cx = truth.x0 - 3 - r, cy = truth.y1 - 1;
            for (int x = cx - 12; x <= truth.x0 + 2; ++x) {
                const int y = x < cx ? cy + (x - cx) * (x - cx) / 120 : truth.y1 + 1;
                g.at(x, y) = g.at(x, y + 1) = 120;
            }
            for (int y = cy - r; y <= cy + r; ++y)
                for (int x = cx - r; x <= cx + r; ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) g.at(x, y) = 120;
            read.x0 = cx - r;
            read.y1 = cy + r + 1;
        }
        const fs::path file = dir_ / ("figure-" + c.label + ".png");
        write_png(g, file);
        const std::vector<OcrBox> ocr{{c.read, read.x0 / double(W), read.y0 / double(H), read.x1 / double(W),
                                       read.y1 / double(H)}};
        const std::vector<Placed> masks = place_masks(file, {{c.label, rough(truth, W, H, 0.2, 0.1)}}, ocr);
        ASSERT_EQ(masks.size(), 1u) << c.label;
        EXPECT_EQ(masks[0].label, c.label);
        expect_fits(masks[0], truth, W, H, 1.5, c.label);
    }
}

TEST_F(RenderedFigure, AWordReadAcrossWideSpacesHoldsAllItsLetters) {
    // The engine read "X5X4 = 01", whose = stands further from its neighbours than a letter is
    // high, as one word "X5X,=01": its box holds every group of letters, not the widest alone.
    const int W = 400, H = 200;
    GrayImage g(W, H);
    const PixelBox a = vorn::testing::draw_text(g, "X5X4", "DejaVu Sans 8", 150, 80);
    const int th = a.y1 - a.y0, gap = 3 * th / 2;
    const PixelBox e = vorn::testing::draw_text(g, "=", "DejaVu Sans 8", a.x1 + gap, a.y0 + th / 3);
    const PixelBox b = vorn::testing::draw_text(g, "01", "DejaVu Sans 8", e.x1 + gap, a.y0);
    TextLine word;
    word.text = "X5X,=01";
    word.left = (a.x0 - 1) / double(W);
    word.top = (a.y0 - 1) / double(H);
    word.right = (b.x1 + 1) / double(W);
    word.bottom = (a.y1 + 1) / double(H);
    word.confidence = 0.9;
    const std::vector<OcrBox> boxes = occlusion::text_boxes(g, {word});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "X5X,=01");
    EXPECT_NEAR(boxes[0].left * W, a.x0, 1);
    EXPECT_NEAR(boxes[0].right * W, b.x1, 1) << "the = and the 01 are left out";
}

TEST_F(RenderedFigure, RecognizerBoxesHoldPunctuatedLabelsWhole) {
    // Brackets twice as tall as the letters they hold, a colon before a name, a hyphen inside a
    // word, a full stop: the recognizer's box takes in the whole label it read. (Each label as
    // drawn, and as its text reads.)
    const int W = 900, H = 700;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const std::vector<std::pair<std::string, std::string>> labels{
        {"[+cons]", "[+cons]"}, {":Server1", ":Server1"}, {"rather-long", "rather-long"},
        {"(ab)", "(ab)"},       {"Reg.", "Reg."}};
    std::vector<std::string> texts;
    std::vector<PixelBox> truths;
    int y = 40;
    for (const auto& [markup, text] : labels) {
        truths.push_back(draw_text(g, markup, "DejaVu Serif 16", 200 + (y % 200), y));
        texts.push_back(text);
        y += 100;
    }
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    const std::vector<OcrBox> boxes = vision_boxes(file);
    for (size_t i = 0; i < texts.size(); ++i) {
        const auto it = std::find_if(boxes.begin(), boxes.end(), [&](const OcrBox& b) { return _norm(b.text) == _norm(texts[i]); });
        ASSERT_NE(it, boxes.end()) << texts[i] << [&] { std::string all; for (const OcrBox& b : boxes) all += " \"" + b.text + "\""; return all; }();
        EXPECT_NEAR(it->left * W, truths[i].x0, 2) << texts[i];
        EXPECT_NEAR(it->right * W, truths[i].x1, 2) << texts[i];
        EXPECT_NEAR(it->top * H, truths[i].y0, 2) << texts[i];
        EXPECT_NEAR(it->bottom * H, truths[i].y1, 2) << texts[i];
    }
}

TEST_F(RenderedFigure, ARecognizedBoxThatCutsALetterOfItsLabelTakesItIn) {
    // The recognizer read these labels right but boxed them short: the lower part of a capital
    // beside its subscript, a word without its first letter, a digit cut at the top. A slanted
    // leader line ends at the last label.
    const int W = 900, H = 600;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const PixelBox g2 = draw_text(g, "<i>G</i><sub>2</sub>", "DejaVu Serif 18", 200, 100);
    const PixelBox root = draw_text(g, "Root", "DejaVu Sans 14", 500, 200);
    const PixelBox n = draw_text(g, "N<sub>2</sub>", "DejaVu Sans 16", 300, 400);
    for (int i = 0; i < 60; ++i) g.at(n.x1 + 3 + i, n.y0 + 4 - i / 3 + 20) = 0;
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    auto frac = [&](const std::string& text, double x0, double y0, double x1, double y1) {
        return OcrBox{text, x0 / W, y0 / H, x1 / W, y1 / H};
    };
    const std::vector<OcrBox> ocr{
        frac("G2", g2.x0 + 0.45 * (g2.x1 - g2.x0), g2.y0 + 0.4 * (g2.y1 - g2.y0), g2.x1, g2.y1),
        frac("Root", root.x0 + 4, root.y0, root.x1, root.y1),
        frac("N2", n.x0, n.y0 + 4, n.x1, n.y1)};
    const std::vector<std::pair<std::string, PixelBox>> labels{{"G2", g2}, {"Root", root}, {"N2", n}};
    std::vector<ModelLabel> model;
    for (const auto& [text, truth] : labels) model.push_back({text, rough(truth, W, H, 0.1, 0.1)});
    const std::vector<Placed> masks = place_masks(file, model, ocr);
    EXPECT_EQ(masks.size(), labels.size());
    for (const auto& [text, truth] : labels) {
        const auto on = masks_on(masks, truth, W, H);
        ASSERT_EQ(on.size(), 1u) << text;
        EXPECT_EQ(on[0].source, "ocr") << text;
        expect_fits(on[0], truth, W, H, 1, text);
    }
}

TEST_F(RenderedFigure, ARecognizedBoxThatHoldsPartOfAShortLabelTakesInTheRest) {
    // The recognizer read these short labels whole but boxed only some of their glyphs, which
    // stand apart from the others: the subscript without its capital, the last digits of a
    // number, a capital without its index. "x" is read and boxed right, with a letter of other
    // text a little more than a letter's space beside it, and "Root", a longer label, is left to
    // the rules for longer words.
    const int W = 900, H = 900;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    struct Case { std::string markup, text; int lead, trail; PixelBox truth{}; };
    std::vector<Case> cases{{"N<sub>2</sub>", "N2", 1, 0}, {"27", "27", 1, 0}, {"732", "732", 1, 0},
                            {"B4", "B4", 0, 1},          {"n=12", "n=12", 2, 0}, {"LAV", "LAV", 0, 0},
                            {"x", "x", 0, 0}};
    int y = 60;
    for (Case& c : cases) {
        c.truth = draw_text(g, c.markup, "DejaVu Serif 14", 200 + (y % 300), y);
        y += 110;
    }
    // Other text beside "x", about a letter's width and a half away, and a word of the drawing
    // close beside "LAV", whose first two letters touch.
    const PixelBox x = cases.back().truth;
    draw_text(g, "y", "DejaVu Serif 14", x.x1 + 2 * (x.x1 - x.x0), x.y0 - 4);
    const PixelBox lav = cases[cases.size() - 2].truth;
    draw_text(g, "mmm", "DejaVu Serif 14", lav.x1 + 3, lav.y0 + 2);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    std::vector<OcrBox> ocr;
    std::vector<ModelLabel> model;
    for (const Case& c : cases) {
        const PixelBox read = without_end_groups(g, c.truth, c.lead, c.trail);
        ocr.push_back({c.text, read.x0 / double(W), read.y0 / double(H), read.x1 / double(W), read.y1 / double(H)});
        model.push_back({c.text, rough(c.truth, W, H, 0.1, 0.1)});
    }
    const std::vector<Placed> masks = place_masks(file, model, ocr);
    EXPECT_EQ(masks.size(), cases.size());
    for (const Case& c : cases) {
        const auto on = masks_on(masks, c.truth, W, H);
        ASSERT_EQ(on.size(), 1u) << c.text;
        EXPECT_EQ(on[0].source, "ocr") << c.text;
        expect_fits(on[0], c.truth, W, H, 1, c.text);
    }
    // A longer label is not completed here.
    const PixelBox root = draw_text(g, "Root", "DejaVu Serif 14", 600, 820);
    const PixelBox oot = without_end_groups(g, root, 1, 0);
    const Box part{oot.x0 / double(W), oot.y0 / double(H), oot.x1 / double(W), oot.y1 / double(H)};
    EXPECT_EQ(occlusion::take_in_missing_letters(g, part, "Root"), part);
}

TEST_F(RenderedFigure, LabelsOfTheSmallestTypeAreFittedWhole) {
    // Numbers 7 or 8 pixels high that the recognizer did not read, with rough boxes half their
    // size, shifted: a pixel is a large part of such a label, and its digits stand a pixel or two
    // apart.
    const int W = 400, H = 300;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    struct Case { std::string text; double dx; PixelBox truth{}; };
    std::vector<Case> cases{{"11", 0.3}, {"40", -0.3}, {"732", 0.25}, {"10", 0.3}};
    int x = 40;
    for (Case& c : cases) {
        c.truth = draw_text(g, c.text, "DejaVu Sans 5.5", x, 60 + x / 2);
        x += 80;
    }
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    std::vector<ModelLabel> model;
    for (const Case& c : cases) model.push_back({c.text, rough(c.truth, W, H, c.dx, -0.25)});
    const std::vector<Placed> masks = place_masks(file, model, std::vector<OcrBox>{});
    EXPECT_EQ(masks.size(), cases.size());
    for (const Case& c : cases) {
        const auto on = masks_on(masks, c.truth, W, H);
        ASSERT_EQ(on.size(), 1u) << c.text;
        EXPECT_EQ(on[0].label, c.text);
        expect_fits(on[0], c.truth, W, H, 1, c.text);
    }
}

namespace {

struct SmallLabel {
    std::string text;
    double dx;
    PixelBox truth{};
};

// Draws each label in `font` along a falling row, gives the model rough boxes half their size
// (shifted by `dx` of their width) and no recognizer boxes, and expects each label's mask to fit
// its ink within a pixel and a half.
void expect_fitted_from_half_size_boxes(const fs::path& dir, std::vector<SmallLabel> labels, const char* font) {
    const int W = 700, H = 300;
    GrayImage g(W, H);
    int x = 40;
    for (SmallLabel& c : labels) {
        c.truth = vorn::testing::draw_text(g, c.text, font, x, 80 + x / 5);
        x += 120;
    }
    const fs::path file = dir / "figure.png";
    write_png(g, file);
    std::vector<ModelLabel> model;
    for (const SmallLabel& c : labels) model.push_back({c.text, rough(c.truth, W, H, c.dx, -0.25)});
    const std::vector<Placed> masks = place_masks(file, model, std::vector<OcrBox>{});
    EXPECT_EQ(masks.size(), labels.size());
    for (const SmallLabel& c : labels) {
        const auto on = masks_on(masks, c.truth, W, H);
        ASSERT_EQ(on.size(), 1u) << c.text;
        EXPECT_EQ(on[0].label, c.text);
        expect_fits(on[0], c.truth, W, H, 1.5, c.text);
    }
}

}  // namespace

TEST_F(RenderedFigure, TypeUnderARoughBoxHalfItsHeightKeepsItsStrokes) {
    // Labels the recognizer did not read, whose rough boxes are half as high as their type: the
    // stem of a 1 and the spine of a 2 are as long as the type is high, twice the rough box, and
    // are strokes of letters, not lines of the drawing.
    expect_fitted_from_half_size_boxes(dir_, {{"1", 0.2}, {"S1", -0.2}, {"2", -0.1}, {"IgG", 0.15}}, "DejaVu Sans 15");
}

TEST_F(RenderedFigure, TheCounterOfALetterIsNoLightType) {
    // A rough box small enough to lie mostly on the strokes of a dark letter looks like a dark
    // ground; the light hole inside the letter is no light type on it.
    expect_fitted_from_half_size_boxes(dir_, {{"A", 0.1}, {"A", -0.1}, {"8", 0.0}}, "DejaVu Sans 15");
}

TEST(FitTypeInk, RoundLettersUnderARoughBoxHalfTheirHeightAreFound) {
    // Round letters and digits whose rough boxes are half as high as their type, their curves
    // drawn with a row of anti-aliasing a little over a third as dark as their strokes above and
    // below them: that ink makes them a row taller at the top and the bottom, and still no
    // taller than the label can be. Each is fitted to its type.
    struct Case { std::string text; const char* font; };
    for (const Case& c : std::vector<Case>{{"O", "DejaVu Sans 14"}, {"0", "DejaVu Sans 16"}, {"C", "DejaVu Serif 15"},
                                           {"O", "DejaVu Serif 18"}, {"o", "DejaVu Sans 22"}}) {
        const std::string what = c.text + " in " + c.font;
        const int W = 200, H = 140;
        GrayImage g(W, H);
        const PixelBox truth = vorn::testing::draw_text(g, c.text, c.font, 80, 50);
        for (int x = truth.x0; x < truth.x1; ++x) {
            if (g.at(x, truth.y0) < 128) g.at(x, truth.y0 - 1) = std::min<std::uint8_t>(g.at(x, truth.y0 - 1), 160);
            if (g.at(x, truth.y1 - 1) < 128) g.at(x, truth.y1) = std::min<std::uint8_t>(g.at(x, truth.y1), 160);
        }
        const double w = truth.x1 - truth.x0, h = truth.y1 - truth.y0;
        const Box rough{(truth.x0 + 0.25 * w) / W, (truth.y0 + 0.25 * h) / H, (truth.x1 - 0.25 * w) / W,
                        (truth.y1 - 0.25 * h) / H};
        const auto fit = occlusion::fit_type_ink(g, rough, c.text, {});
        ASSERT_TRUE(fit.has_value()) << what;
        expect_fitted_to(*fit, truth, W, H, what);
    }
}

TEST(FitTypeInk, AFlatMarkIsNoLetterOrDigit) {
    // Under the small rough box of a label lies only a dot or a short flat mark: a tick, the end
    // of a rule, a scrap of a broken line. It is no letter or digit, however well it sits under
    // the box; an E drawn there in strokes a pixel wide is.
    struct Case {
        std::string label;
        PixelBox mark;  // empty: an E, 4 wide and 6 high
        bool found;
    };
    const std::vector<Case> cases{{"2", {56, 40, 58, 42}, false},
                                  {"27", {55, 40, 59, 41}, false},
                                  {"E", {55, 40, 58, 42}, false},
                                  {"E", {}, true}};
    for (const Case& c : cases) {
        GrayImage g(120, 80);
        if (c.mark.x1 > c.mark.x0) {
            fill_rect(g, c.mark.x0, c.mark.y0, c.mark.x1, c.mark.y1);
        } else {
            fill_rect(g, 55, 38, 56, 44);
            for (int y : {38, 40, 43}) fill_rect(g, 55, y, 59, y + 1);
        }
        const Box rough{54 / 120.0, 38 / 80.0, 59 / 120.0, 43 / 80.0};  // 5 x 5 pixels
        const auto fit = occlusion::fit_type_ink(g, rough, c.label, {});
        EXPECT_EQ(fit.has_value(), c.found) << c.label << " over a mark at " << c.mark.x0 << "," << c.mark.y0;
        if (fit && c.found) expect_box_near(*fit, {55 / 120.0, 38 / 80.0, 59 / 120.0, 44 / 80.0});
    }
}

TEST(FitTypeInk, ARunThatStopsInsideANumberIsNotTheLabel) {
    // "732" under a rough box over its last digit, the 3 broken into two pieces of ink (a small
    // piece of its upper arm stands apart, as thin type does at its thinnest). The 2 alone
    // starts a pixel or two after the 3 ends: the label is the whole number, 7 included.
    const int W = 300, H = 120;
    GrayImage g(W, H);
    const PixelBox truth = vorn::testing::draw_text(g, "732", "DejaVu Sans 20", 100, 50);
    // The 3's upper arm cut twice: a piece of it stands apart, starting after the 3 does and
    // ending well before it.
    int three = -1;
    for (int x = truth.x0 + (truth.x1 - truth.x0) / 3; x < truth.x1 && three < 0; ++x) {
        bool ink = false;
        for (int y = truth.y0; y < truth.y1 && !ink; ++y) ink = g.at(x, y) < 128;
        if (ink) three = x;  // the 3's first column of ink after the gap behind the 7
    }
    ASSERT_GT(three, 0);
    const int w3 = (truth.x1 - truth.x0) / 3;
    for (int x : {three + 1, three + w3 / 2})
        fill_rect(g, x, truth.y0, x + 1, truth.y0 + (truth.y1 - truth.y0) / 3, 255);
    const Box rough{(truth.x1 - 0.6 * w3) / W - 0.3 * w3 / W, (truth.y0 + 2) / double(H),
                    (truth.x1 + 0.3 * w3) / double(W), (truth.y1 - 1) / double(H)};
    const auto fit = occlusion::fit_type_ink(g, rough, "732", {});
    ASSERT_TRUE(fit.has_value());
    EXPECT_LT((*fit)[0] * W, three) << "the 7 and the 3 are left out";
    EXPECT_NEAR((*fit)[2] * W, truth.x1, 1.5);
}

TEST(FitTypeInk, ALetterBesideTheEndOfALineIsFittedAlone) {
    // A one-letter label a clear space beside the head of an arrow that points up, under a rough
    // box that lies over both. With the end of its shaft the head is no solid blob, and letter and
    // head together are about as wide as a letter is at their height: the head is still no second
    // letter of the label.
    const int W = 300, H = 200;
    GrayImage g(W, H);
    const PixelBox t = vorn::testing::draw_text(g, "z", "DejaVu Sans 16", 150, 80);
    const int th = t.y1 - t.y0;
    // The head 7 wide and as high, 3 pixels after the letter, its tip a third down the letter;
    // its shaft two pixels wide runs down twice the letter's height.
    const int x0 = t.x1 + 3, tip = t.y0 + th / 3;
    for (int i = 0; i < 7; ++i) fill_rect(g, x0 + 3 - i / 2, tip + i, x0 + 4 + i / 2, tip + i + 1, 30);
    fill_rect(g, x0 + 2, tip + 7, x0 + 4, tip + 7 + 2 * th, 50);
    // The rough box shifted toward the head by 0.6 of the letter's width and up by 0.4 of its
    // height.
    const double w = t.x1 - t.x0, mx = (t.x0 + t.x1) / 2.0 + 0.6 * w, my = (t.y0 + t.y1) / 2.0 - 0.4 * th;
    const Box rough{(mx - 0.575 * w) / W, (my - 0.525 * th) / H, (mx + 0.575 * w) / W, (my + 0.525 * th) / H};
    const auto fit = occlusion::fit_type_ink(g, rough, "z", {});
    ASSERT_TRUE(fit.has_value());
    expect_fitted_to(*fit, t, W, H, "z without the arrow's head and shaft");
}

TEST_F(RenderedFigure, AReadOfOneLineOfAStackedLabelLeavesItToBeReadAgainWhole) {
    // The first pass read the second line of a label set over two, and took its first line with
    // a stroke beside it for another text; the model's box sits higher than the label. The read
    // names part of the label only, which is read again, whole, from a zoomed crop.
    const int W = 900, H = 500;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    const PixelBox label = draw_text(g, "portal\nvein", "DejaVu Sans 18", 400, 200);
    const PixelBox other = draw_text(g, "Liver", "DejaVu Sans 18", 150, 380);
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    const double lh = (label.y1 - label.y0) / 2.0;
    const std::vector<ModelLabel> model{
        {"portal vein", {label.x0 / double(W), (label.y0 - 0.45 * lh) / H, (label.x1 - 0.3 * (label.x1 - label.x0)) / W,
                         (label.y1 - 0.3 * lh) / H}},
        {"Liver", rough(other, W, H, 0.1, 0.1)}};
    // The second line's ink box, as the recognizer gives it.
    int y0 = label.y1 - 1;
    while (y0 > label.y0 && row_has_ink(g, label, y0 - 1)) --y0;
    int x0 = label.x1, x1 = label.x0;
    for (int y = y0; y < label.y1; ++y)
        for (int x = label.x0; x < label.x1; ++x)
            if (g.at(x, y) < 128) x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
    const std::vector<OcrBox> ocr{
        {"portal a", label.x0 / double(W), label.y0 / double(H), (label.x1 + 2) / double(W), (y0 - 2) / double(H)},
        {"vein", x0 / double(W), y0 / double(H), x1 / double(W), label.y1 / double(H)},
        {"Liver", other.x0 / double(W), other.y0 / double(H), other.x1 / double(W), other.y1 / double(H)}};
    const std::vector<Placed> masks = place_masks(file, model, ocr);
    EXPECT_EQ(masks.size(), 2u);
    const auto on = masks_on(masks, label, W, H);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].label, "portal vein");
    expect_fits(on[0], label, W, H, 3, "portal vein");
}

TEST(FitTypeInk, AThickLineThatCrossesTheWindowBesideADigitIsNoPartOfIt) {
    // A narrow digit set beside the thick edge of a diagram, which touches it: the edge crosses
    // the whole window that is searched around the digit, but only a short piece of its length
    // (shorter than the longest stroke type of the digit's size may have) lies inside it. The
    // digit is fitted alone, whichever way the edge slants.
    for (const int slant : {-1, 1}) {
        const int W = 160, H = 120;
        GrayImage g(W, H);
        const PixelBox truth = vorn::testing::draw_text(g, "1", "DejaVu Serif 11", 80, 55);
        // The edge, 4 pixels thick, touches the digit's outermost ink.
        double c = -HUGE_VAL;
        for (int y = truth.y0; y < truth.y1; ++y)
            for (int x = truth.x0; x < truth.x1; ++x)
                if (g.at(x, y) < 128) c = std::max(c, x + slant * y + 2.4 * std::sqrt(2.0));
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (std::abs(x + slant * y - c) / std::sqrt(2.0) <= 2.0) g.pixels[size_t(y) * W + x] = 40;
        const double w = truth.x1 - truth.x0, h = truth.y1 - truth.y0;
        const Box rough{(truth.x0 + 0.2 * w) / W, (truth.y0 - 0.1 * h) / H, (truth.x1 + 0.2 * w) / W,
                        (truth.y1 - 0.1 * h) / H};
        const auto fit = occlusion::fit_type_ink(g, rough, "1", {});
        ASSERT_TRUE(fit.has_value()) << "slant " << slant;
        expect_fitted_to(*fit, truth, W, H, "slant " + std::to_string(slant));
    }
}

TEST(FitTypeInk, ADigitOnAThickEdgeIsFittedWithoutTheEdgesRim) {
    // A small digit set on the thick, anti-aliased edge of a diagram, which it touches, with the
    // dot of a junction on the edge below it. The edge's core is a line and is cleared, but the
    // pale pixels along its sides are broken into pieces shorter than a line (by the digit, by
    // the dot) and stayed behind, joining the digit to a sliver of the edge. The digit is fitted
    // alone, whichever way the edge slants.
    struct Case { std::string digit; int slant; };
    for (const Case& c : std::vector<Case>{{"3", 1}, {"2", 1}, {"4", 1}, {"3", -1}, {"2", -1}}) {
        const std::string what = c.digit + " slant " + std::to_string(c.slant);
        const int W = 160, H = 120;
        GrayImage g(W, H, 239);
        // The digit's box, then the edge: 4 pixels thick with a pixel of anti-aliasing on each
        // side, its rim over the digit's outermost ink on that side, and a junction on it below
        // the digit.
        GrayImage probe(W, H);
        const PixelBox truth = vorn::testing::draw_text(probe, c.digit, "DejaVu Serif 12", 78, 50);
        double along = c.slant > 0 ? -HUGE_VAL : HUGE_VAL;  // x + slant * y of the outermost ink
        for (int y = truth.y0; y < truth.y1; ++y)
            for (int x = truth.x0; x < truth.x1; ++x)
                if (probe.at(x, y) < 128) along = c.slant > 0 ? std::max(along, x + 1.0 * y) : std::min(along, x - 1.0 * y);
        const double line = along + c.slant * 2 * std::sqrt(2.0);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const double d = std::abs(x + c.slant * y - line) / std::sqrt(2.0);
                const double cover = std::clamp(2.5 - d, 0.0, 1.0);
                g.at(x, y) = static_cast<std::uint8_t>(std::lround(239 - cover * (239 - 60)));
            }
        const double ny = truth.y1 + 7, nx = line - c.slant * ny;  // the junction
        for (int y = static_cast<int>(ny) - 4; y <= static_cast<int>(ny) + 4; ++y)
            for (int x = static_cast<int>(nx) - 4; x <= static_cast<int>(nx) + 4; ++x)
                if (std::hypot(x - nx, y - ny) <= 3.6) g.at(x, y) = 0;
        vorn::testing::draw_text(g, c.digit, "DejaVu Serif 12", 78, 50, 60);
        const double w = truth.x1 - truth.x0, h = truth.y1 - truth.y0;
        const Box rough{(truth.x0 - 0.3 * w) / W, (truth.y0 - 0.2 * h) / H, (truth.x1 - 0.3 * w) / W,
                        (truth.y1 + 0.15 * h) / H};
        const auto fit = occlusion::fit_type_ink(g, rough, c.digit, {});
        ASSERT_TRUE(fit.has_value()) << what;
        // Where the edge runs along the digit's stroke, a pixel of the stroke may go with it.
        const Box want{truth.x0 / double(W), truth.y0 / double(H), truth.x1 / double(W), truth.y1 / double(H)};
        EXPECT_GE(_iou(*fit, want), 0.75) << what << ": fitted " << (*fit)[0] * W << "," << (*fit)[1] * H << " - "
                                          << (*fit)[2] * W << "," << (*fit)[3] * H;
    }
}

TEST(FitTypeInk, ANarrowDigitUnderANarrowRoughBoxBesideAThickEdgeIsFittedAlone) {
    // A pale 1 whose foot a thick, darker edge of a diagram touches as it slants past, under a
    // rough box narrower than the digit and half as high again: a window only as wide as the
    // box would show too short a piece of the edge for a line, and the digit would be found
    // only with it.
    struct Case { std::string digit; int slant; };
    for (const Case& c : std::vector<Case>{{"1", 1}, {"1", -1}, {"l", 1}}) {
        const std::string what = c.digit + " slant " + std::to_string(c.slant);
        const int W = 160, H = 120;
        GrayImage g(W, H, 233);
        GrayImage probe(W, H);
        const PixelBox truth = vorn::testing::draw_text(probe, c.digit, "DejaVu Serif 13", 78, 50);
        // The edge, 4 pixels thick, its side on the digit's lowest ink toward the slant.
        double far = -HUGE_VAL;
        for (int x = truth.x0; x < truth.x1; ++x)
            if (probe.at(x, truth.y1 - 1) < 128) far = std::max(far, c.slant * x + (truth.y1 - 1.0));
        const double line = far + 2.4 * std::sqrt(2.0);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const double cover = std::clamp(2.5 - std::abs(c.slant * x + y - line) / std::sqrt(2.0), 0.0, 1.0);
                g.at(x, y) = static_cast<std::uint8_t>(std::lround(233 - cover * (233 - 113)));
            }
        vorn::testing::draw_text(g, c.digit, "DejaVu Serif 13", 78, 50, 170);
        const double h = truth.y1 - truth.y0;
        const Box rough{(truth.x0 + 1.0) / W, truth.y0 / double(H), truth.x1 / double(W), (truth.y0 + 1.5 * h) / H};
        const auto fit = occlusion::fit_type_ink(g, rough, c.digit, {});
        ASSERT_TRUE(fit.has_value()) << what;
        const Box want{truth.x0 / double(W), truth.y0 / double(H), truth.x1 / double(W), truth.y1 / double(H)};
        EXPECT_GE(_iou(*fit, want), 0.6) << what << ": fitted " << (*fit)[0] * W << "," << (*fit)[1] * H << " - "
                                         << (*fit)[2] * W << "," << (*fit)[3] * H << " for " << truth.x0 << ","
                                         << truth.y0 << " - " << truth.x1 << "," << truth.y1;
    }
}

TEST(OcclusionMissingLetters, AGlyphBrokenWhereItsStrokesThinIsTakenInWhole) {
    // A small italic v of two dark arms, its point drawn in a tone a third or a little over a
    // quarter as dark as its strokes (an anti-aliased joint of thin type), and a box over its
    // left arm only: the arms are one glyph and the box takes in the right one. When ground parts
    // the arms, they are two glyphs, and a box over one of them holds the label's one glyph
    // already.
    struct Case { std::string name; std::uint8_t point; bool joined; };
    for (const Case& c : std::vector<Case>{{"joined by a faint point", 170, true},
                                           {"joined by a fainter point", 186, true},
                                           {"apart", 255, false}}) {
        const int W = 120, H = 80;
        GrayImage g(W, H);
        for (int i = 0; i < 10; ++i) fill_rect(g, 50 + i / 2, 30 + i, 52 + i / 2, 31 + i, 0);  // the left arm
        for (int i = 0; i < 8; ++i) fill_rect(g, 60 - i / 2, 30 + i, 62 - i / 2, 31 + i, 0);   // the right arm
        fill_rect(g, 56, 38, 57, 40, c.point);
        const Box arm{50.0 / W, 30.0 / H, 56.0 / W, 40.0 / H};
        const Box got = occlusion::take_in_missing_letters(g, arm, "v");
        if (c.joined) {
            EXPECT_NEAR(got[0] * W, 50, 0.5) << c.name;
            EXPECT_NEAR(got[2] * W, 62, 0.5) << c.name;
            EXPECT_NEAR(got[1] * H, 30, 0.5) << c.name;
            EXPECT_NEAR(got[3] * H, 40, 0.5) << c.name;
        } else {
            EXPECT_EQ(got, arm) << c.name;
        }
    }
}

TEST_F(RenderedFigure, AReadOfPartOfALabelIsGrownOverTheRestBesideIt) {
    // The recognizer read only the part of these labels before or after a mark and the space
    // around it ("X5X4" of "X5X4 = 01"; "300" of "T = 300"), also in small grey type whose thin
    // strokes break apart. The masks take in the rest of each label, flat mark included.
    const int W = 900, H = 600;
    GrayImage g(W, H);
    using vorn::testing::draw_text;
    struct Case { std::string markup, text, read; int lead, trail; const char* font; std::uint8_t tone; PixelBox truth{}; };
    // Column groups of grey type are counted where it is darker than 200, so that a glyph's
    // faint strokes keep it whole.
    std::vector<Case> cases{{"X<sub>5</sub>X<sub>4</sub> = 01", "X5X4 = 01", "X5X4", 0, 3, "DejaVu Serif 16", 0},
                            {"T = 300", "T = 300", "300", 2, 0, "DejaVu Serif 16", 0},
                            {"X<sub>5</sub>X<sub>4</sub> = 10", "X5X4 = 10", "X5X4", 0, 3, "DejaVu Serif 12", 100}};
    int y = 80;
    for (Case& c : cases) {
        c.truth = draw_text(g, c.markup, c.font, 300, y, c.tone);
        y += 120;
    }
    const fs::path file = dir_ / "figure.png";
    write_png(g, file);
    std::vector<OcrBox> ocr;
    std::vector<ModelLabel> model;
    for (const Case& c : cases) {
        const PixelBox read = without_end_groups(g, c.truth, c.lead, c.trail, c.tone ? 200 : 128);
        ocr.push_back({c.read, read.x0 / double(W), read.y0 / double(H), read.x1 / double(W), read.y1 / double(H)});
        model.push_back({c.text, rough(c.truth, W, H, 0.1, 0.1)});
    }
    const std::vector<Placed> masks = place_masks(file, model, ocr);
    EXPECT_EQ(masks.size(), cases.size());
    for (const Case& c : cases) {
        const auto on = masks_on(masks, c.truth, W, H);
        ASSERT_EQ(on.size(), 1u) << c.text;
        expect_fits(on[0], c.truth, W, H, 1, c.text);
    }
    // When the rest of the label does not stand beside the read, the read's box stays as it is.
    const PixelBox alone = draw_text(g, "pH", "DejaVu Serif 16", 300, 500);
    const Box box{alone.x0 / double(W), alone.y0 / double(H), alone.x1 / double(W), alone.y1 / double(H)};
    EXPECT_EQ(occlusion::take_in_rest_of_read(g, box, "pH = 7", "pH"), box);
}

TEST(FitTypeInk, FaintTypeBesideTheStrongLinesOfADrawingKeepsItsStrokes) {
    // Labels in a pale colour (as light as a tinted label of a diagram) beside a black rule of
    // the drawing within the window searched around them: the rule stands out from the ground
    // far more than the type does, and the threshold it sets breaks the type's thin strokes
    // apart. Each label is fitted whole.
    for (const std::string text : {"z:", "x", "v", "7"}) {
        const int W = 200, H = 120;
        GrayImage g(W, H);
        const PixelBox truth = vorn::testing::draw_text(g, text, "DejaVu Serif 13", 80, 40, 170);
        fill_rect(g, 40, truth.y1 + 9, 160, truth.y1 + 12, 0);
        const double w = truth.x1 - truth.x0, h = truth.y1 - truth.y0;
        const Box rough{(truth.x0 - 0.1 * w) / W, (truth.y0 + 0.3 * h) / H, (truth.x1 + 0.1 * w) / W,
                        (truth.y1 + 0.3 * h) / H};
        const auto fit = occlusion::fit_type_ink(g, rough, text, {});
        if (!fit) {
            ADD_FAILURE() << text << " is not found";
            continue;
        }
        expect_fitted_to(*fit, truth, W, H, text);
    }
}

TEST(DropInkOffItsLine, AReadThatTookInStrokesBelowOrAboveItsLettersIsCutToThem) {
    // A word in a node's frame, a tree's edge leaving the frame's side below or above it. The
    // read's box reaches from the letters down (or up) over the frame's side and the start of the
    // edge: it is cut to the letters' rows, its sides kept. A box tight around its letters, one
    // over a word with a descender, one over a second line of type and one over small letters
    // with a bar above them are left as they are.
    struct Case {
        std::string name, text, below;  // below: a second line of type under the first
        int edge;  // +1 the frame and edge below the word, -1 above, 2 a bar over it, 0 none
        bool cut;
    };
    const std::vector<Case> cases{
        {"edge below", "Root", "", 1, true},
        {"edge above", "Leaf", "", -1, true},
        {"tight box", "Root", "", 0, false},
        {"descender", "gypsy", "", 0, false},
        {"second line", "Root", "Node", 0, false},
        {"bar over it", "xoxo", "", 2, false},
    };
    for (const Case& c : cases) {
        const int W = 240, H = 200;
        GrayImage g(W, H);
        const PixelBox word = vorn::testing::draw_text(g, c.text, "DejaVu Sans 14", 80, 80);
        PixelBox reach = word;
        if (!c.below.empty()) {
            const PixelBox second = vorn::testing::draw_text(g, c.below, "DejaVu Sans 14", word.x0, word.y1 + 3);
            reach.y1 = std::max(reach.y1, second.y1);
        }
        if (c.edge == 2) {
            // A bar over small letters, as a mean is written, 3 pixels above them.
            fill_rect(g, word.x0, word.y0 - 4, word.x1, word.y0 - 3, 0);
            reach.y0 = word.y0 - 4;
        } else if (c.edge != 0) {
            // The frame's side 5 pixels from the letters, 2 pixels thick, wider than the word; the
            // edge leaves its middle.
            const int side = c.edge > 0 ? word.y1 + 5 : word.y0 - 7;
            fill_rect(g, word.x0 - 10, side, word.x1 + 10, side + 2, 0);
            const int mid = (word.x0 + word.x1) / 2;
            if (c.edge > 0) fill_rect(g, mid, side + 2, mid + 1, H, 0);
            else fill_rect(g, mid, 0, mid + 1, side, 0);
            if (c.edge > 0) reach.y1 = side + 8;
            else reach.y0 = side - 6;
        }
        const Box box{double(word.x0) / W, double(reach.y0) / H, double(word.x1) / W, double(reach.y1) / H};
        const Box got = occlusion::drop_ink_off_its_line(g, box, c.text);
        EXPECT_DOUBLE_EQ(got[0], box[0]) << c.name;
        EXPECT_DOUBLE_EQ(got[2], box[2]) << c.name;
        if (c.cut) {
            EXPECT_NEAR(got[1] * H, word.y0, 1.5) << c.name;
            EXPECT_NEAR(got[3] * H, word.y1, 1.5) << c.name;
        } else {
            EXPECT_DOUBLE_EQ(got[1], box[1]) << c.name;
            EXPECT_DOUBLE_EQ(got[3], box[3]) << c.name;
        }
    }
}

TEST(OcclusionCutLetters, ALetterTouchedAtItsCornerByASlantedEdgeIsTakenInWithoutTheEdge) {
    // A recognizer's box that cuts the last (or first) letter of its word, a slanted edge of the
    // drawing passing that letter's outer corner and touching it. The edge is a line, whichever
    // corner it passes, and the box grows over the letter alone.
    struct Case { int dx, dy; };  // the corner: -1 left or top, +1 right or bottom
    for (const Case& c : std::vector<Case>{{1, 1}, {1, -1}, {-1, 1}, {-1, -1}}) {
        const std::string what = "corner " + std::to_string(c.dx) + "," + std::to_string(c.dy);
        const int W = 240, H = 160;
        GrayImage g(W, H);
        GrayImage probe(W, H);
        const PixelBox word = vorn::testing::draw_text(probe, "HE", "DejaVu Sans 14", 90, 60);
        // The edge, 3 pixels thick, runs square to the corner's diagonal (dx * x + dy * y is the
        // same along it), its side on the word's outermost ink toward the corner.
        double far = -HUGE_VAL;
        for (int y = word.y0; y < word.y1; ++y)
            for (int x = word.x0; x < word.x1; ++x)
                if (probe.at(x, y) < 128) far = std::max(far, c.dx * x + c.dy * y + 0.0);
        const double line = far + 2.2 * std::sqrt(2.0);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (std::abs(c.dx * x + c.dy * y - line) / std::sqrt(2.0) <= 1.5) g.at(x, y) = 0;
        vorn::testing::draw_text(g, "HE", "DejaVu Sans 14", 90, 60);
        // The box holds the word up to the middle of the letter on the corner's side.
        const int mid = (word.x0 + word.x1) / 2, quarter = (word.x1 - word.x0) / 4;
        const Box box = c.dx > 0 ? Box{word.x0 / double(W), word.y0 / double(H), (mid + quarter) / double(W), word.y1 / double(H)}
                                 : Box{(mid - quarter) / double(W), word.y0 / double(H), word.x1 / double(W), word.y1 / double(H)};
        const Box got = occlusion::take_in_cut_letters(g, box);
        EXPECT_NEAR(got[0] * W, word.x0, 1.0) << what;
        EXPECT_NEAR(got[2] * W, word.x1, 1.0) << what;
        EXPECT_NEAR(got[1] * H, word.y0, 1.0) << what;
        EXPECT_NEAR(got[3] * H, word.y1, 1.0) << what;
    }
}
