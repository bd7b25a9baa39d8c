// Figure crops on a real PNG whose pixels encode their own position.
#include <gtest/gtest.h>

#include <filesystem>

#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/figures.hpp"
#include "vorn/media/vips.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

// Provides one image per test in a private directory. Since each pixel holds its own coordinates,
// crops can be checked for position as well as size, without reference images.
class CropFigures : public ::testing::Test {
protected:
    void SetUp() override {
        media::ensure_vips();
        dir_ = make_private_temp_dir("figures-test-");
        // 1000 x 500 RGBA: red = x mod 256, green = y mod 256, blue = 16 x (x / 256) + y / 256,
        // alpha 200, so any pixel of a crop tells where it came from.
        vips::VImage xy = vips::VImage::xyz(1000, 500);
        vips::VImage x = xy[0], y = xy[1];
        // Eight bits cannot hold an x of up to 999, so the high parts of both coordinates share
        // the blue band. Its largest value is 3 * 16 + 1 = 49, well within a byte.
        vips::VImage rgba = (x & 255).bandjoin(y & 255).bandjoin((x >> 8) * 16 + (y >> 8)).bandjoin_const({200});
        image_ = dir_ / "capture.png";
        rgba.cast(VIPS_FORMAT_UCHAR).pngsave(image_.c_str());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Size and origin of a crop file, read back from its pixels.
    struct Crop { int x0, y0, width, height, bands, alpha; };
    // Undoes the encoding at the top left pixel. Red 234, green 39 and blue 17 give x = 234 + 256
    // * 1 = 490 and y = 39 + 256 * 1 = 295.
    Crop read_crop(const fs::path& p) {
        vips::VImage im = vips::VImage::new_from_file(p.c_str());
        std::vector<double> px = im.getpoint(0, 0);
        const int hi = static_cast<int>(px[2]);
        return {static_cast<int>(px[0]) + 256 * (hi / 16), static_cast<int>(px[1]) + 256 * (hi % 16),
                im.width(), im.height(), im.bands(), static_cast<int>(px[3])};
    }

    fs::path dir_;
    fs::path image_;
};

// Takes a box of any length, so malformed boxes can be passed on to crop_figures.
Figure fig(std::vector<double> box) { return Figure{"fig", std::move(box), {0}}; }

}  // namespace

// Uses the default padding, 0.01 of the image size on each side. For figure 1 the left edge is
// (0.1234 - 0.01) * 1000 = 113.4, cut to 113, and the bottom is (0.6789 + 0.01) * 500 = 344.45,
// cut to 344.
TEST_F(CropFigures, BoxesAreCheckedClampedPaddedAndTruncated) {
    const std::vector<Figure> figures{
        fig({0.1234, 0.2345, 0.4567, 0.6789}),  // 1: padded, truncated toward zero
        fig({0.1, 0.1, 0.2}),                   // 2: three numbers
        fig({0.5123, 0.1123, 1.2, 0.3123}),     // 3: right edge clamped to 1 before padding
        fig({0.1, 0.1, 0.2, 0.3, 0.4}),         // 4: five numbers
        fig({0.3, 0.3, 0.315, 0.5}),            // 5: 0.015 wide
        fig({0.5, 0.6, 0.52, 0.8}),             // 6: exactly 0.02 wide
        fig({0.0, 0.0, 0.3, 0.2}),              // 7: at the corner, padded on the inner sides only
        fig({-0.3, 0.9, 1.5, 1.2}),             // 8: clamped to (0, 0.9, 1, 1)
        fig({0.6, 0.3, 0.4, 0.5}),              // 9: reversed
        fig({0.4, 0.45, 0.6, 0.465}),           // 10: 0.015 high
    };
    auto out = crop_figures(image_, figures, dir_, "vornfig-123");

    // The number is the 1-based place in the input. Skipped figures keep theirs, so file names
    // have gaps: fig1 is followed by fig3.
    struct Want { int n; Crop crop; };
    const std::vector<Want> want{
        {1, {113, 112, 466 - 113, 344 - 112, 4, 200}},
        {3, {502, 51, 1000 - 502, 161 - 51, 4, 200}},
        {6, {490, 295, 40, 110, 4, 200}},
        {7, {0, 0, 310, 105, 4, 200}},
        {8, {0, 445, 1000, 55, 4, 200}},
    };
    ASSERT_EQ(out.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const fs::path expected = dir_ / ("vornfig-123-fig" + std::to_string(want[i].n) + ".png");
        EXPECT_EQ(out[i].first, figures[want[i].n - 1]);
        EXPECT_EQ(out[i].second, expected);
        Crop c = read_crop(expected);
        const Crop& w = want[i].crop;
        EXPECT_EQ(std::tie(c.x0, c.y0, c.width, c.height, c.bands, c.alpha),
                  std::tie(w.x0, w.y0, w.width, w.height, w.bands, w.alpha))
            << "figure " << want[i].n;
    }
    for (int skipped : {2, 4, 5, 9, 10})
        EXPECT_FALSE(fs::exists(dir_ / ("vornfig-123-fig" + std::to_string(skipped) + ".png")));
}

TEST_F(CropFigures, OverwritesAnOlderCropAndWritesNothingForNoFigures) {
    const fs::path old = dir_ / "s-fig1.png";
    write_file_atomic(old, "not a picture");
    // With padding 0 the box is only scaled and truncated: 123.4 gives 123 and 117.25 gives 117.
    // That the old text file can then be read as an image shows it was replaced.
    auto out = crop_figures(image_, {fig({0.1234, 0.2345, 0.4567, 0.6789})}, dir_, "s", 0, 0.02);
    ASSERT_EQ(out.size(), 1u);
    Crop c = read_crop(old);
    EXPECT_EQ(std::tie(c.x0, c.y0, c.width, c.height), std::make_tuple(123, 117, 456 - 123, 339 - 117));

    // A separate directory is needed because dir_ already holds the capture.
    const fs::path empty = make_private_temp_dir("figures-empty-");
    EXPECT_TRUE(crop_figures(image_, {}, empty, "s").empty());
    EXPECT_TRUE(fs::is_empty(empty));
    fs::remove_all(empty);
}

TEST_F(CropFigures, UnreadableImageRaises) {
    write_file_atomic(dir_ / "broken.png", "not a picture");
    // A missing file and one that cannot be decoded must give the same kind of error, so callers
    // need to handle only one.
    for (const fs::path& p : {dir_ / "missing.png", dir_ / "broken.png"}) {
        try {
            crop_figures(p, {fig({0.1, 0.1, 0.5, 0.5})}, dir_, "s");
            FAIL() << p;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), "ImageError");
        }
    }
}
