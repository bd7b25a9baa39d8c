// Images scaled down before the work whose cost grows with their pixel count (recognition, mask
// placement), as real PNG files read back with the image library.
#include <gtest/gtest.h>

#include <filesystem>

#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/scaled_image.hpp"
#include "vorn/media/vips.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

class Scaled : public ::testing::Test {
protected:
    void SetUp() override { dir = make_private_temp_dir("vorn-scaled-test-"); }
    void TearDown() override { fs::remove_all(dir); }

    // A figure: light background with a dark block at a known place (a quarter of the way in).
    fs::path figure(const std::string& name, int width, int height) {
        media::ensure_vips();
        vips::VImage bg = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 230;
        vips::VImage block = vips::VImage::black(width / 4, height / 4, vips::VImage::option()->set("bands", 3)) + 10;
        fs::path p = dir / name;
        bg.insert(block, width / 4, height / 4).cast(VIPS_FORMAT_UCHAR).pngsave(p.c_str());
        return p;
    }

    fs::path dir;
};

TEST_F(Scaled, LargeImagesAreCopiedAtTheBoundKeepingTheirShape) {
    struct Case {
        int width, height, max_px, want_width, want_height;
    };
    for (const Case& c : {Case{1200, 400, 300, 300, 100}, Case{100, 1000, 250, 25, 250}, Case{900, 900, 899, 899, 899}}) {
        const fs::path original = figure("big.png", c.width, c.height);
        fs::path copy;
        {
            ScaledImage scaled(original, c.max_px);
            ASSERT_TRUE(scaled.scaled());
            copy = scaled.path();
            ASSERT_NE(copy, original);
            vips::VImage im = vips::VImage::new_from_file(copy.c_str());
            EXPECT_EQ(im.width(), c.want_width);
            EXPECT_EQ(im.height(), c.want_height);
            // The dark block sits at the same fractions of the image.
            const int x = c.want_width * 3 / 8, y = c.want_height * 3 / 8;
            EXPECT_LT(im.getpoint(x, y)[0], 60) << c.width << "x" << c.height;
            EXPECT_GT(im.getpoint(c.want_width * 7 / 8, c.want_height * 7 / 8)[0], 200);
        }
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_FALSE(fs::exists(copy.parent_path()));
        EXPECT_TRUE(fs::exists(original));
    }
}

TEST_F(Scaled, ImagesWithinTheBoundAreUsedAsTheyAre) {
    const fs::path original = figure("small.png", 300, 200);
    for (int max_px : {300, 1600, 0}) {
        ScaledImage scaled(original, max_px);
        EXPECT_FALSE(scaled.scaled());
        EXPECT_EQ(scaled.path(), original);
    }
}

TEST_F(Scaled, AFileThatIsNoImageIsAnImageError) {
    write_file_atomic(dir / "notes.png", "not a picture at all");
    for (const fs::path& p : {dir / "notes.png", dir / "missing.png"}) {
        try {
            ScaledImage scaled(p, 100);
            ADD_FAILURE() << p;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), "ImageError");
            EXPECT_NE(e.message().find(p.string()), std::string::npos) << e.message();
        }
    }
}

}  // namespace
