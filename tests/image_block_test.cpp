// The image block sent to every back end, on real image files made here.

#include <gtest/gtest.h>

#include <vips/vips8>

#include <algorithm>
#include <filesystem>
#include <string>

#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/image_block.hpp"
#include "vorn/media/vips.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

// The library is started once, before any test builds a picture, while each test gets a fresh
// directory and so can choose file names freely.
class ImageBlock : public ::testing::Test {
protected:
    static void SetUpTestSuite() { media::ensure_vips(); }
    void SetUp() override { dir = make_private_temp_dir("vorn-image-block"); }

    // A picture with structure (a gradient and a block), `bands` uchar bands.
    static VImage picture(int w, int h, int bands) {
        // xyz gives each pixel its own coordinates as bands, so band 0 is x. Scaled by 255/w it
        // stays within a byte: at w = 300 the last column is 299 * 0.85 = 254.15, cast to 254.
        VImage x = VImage::xyz(w, h);
        VImage grad = (x.extract_band(0) * (255.0 / w)).cast(VIPS_FORMAT_UCHAR);
        std::vector<VImage> planes;
        // Mirroring band 1 makes the bands differ, so the picture has real colour and cannot pass
        // for grey.
        for (int b = 0; b < bands; ++b) planes.push_back(b == 1 ? grad.flip(VIPS_DIRECTION_HORIZONTAL) : grad);
        return VImage::bandjoin(planes);
    }

    // The extension in the name picks the encoder. The vips call consumes opts, so each save needs
    // a new VImage::option().
    fs::path save(const VImage& im, const std::string& name, vips::VOption* opts = nullptr) {
        fs::path p = dir / name;
        im.write_to_file(p.c_str(), opts);
        return p;
    }

    static VImage decode(const Json& block) {
        std::string bytes = base64_decode(block["source"]["data"].get<std::string>());
        // vips decodes lazily and refers to the buffer without copying it. copy_memory forces the
        // whole decode while bytes is still alive; without it the returned image would point into
        // a freed string.
        return VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
    }

    fs::path dir;
};

TEST_F(ImageBlock, AtTheLimitTheFileIsSentByteForByte) {
    struct Case {
        std::string name;
        int w, h;
        std::string media_type;
    };
    // 1600 is the default limit and is itself allowed: the cases reach it in width, in height and
    // in both. The names add an upper-case extension and an unknown one.
    const Case cases[] = {
        {"wide.png", 1600, 1000, "image/png"},
        {"tall.JPG", 700, 1600, "image/jpeg"},
        {"shot.jpeg", 1600, 1600, "image/jpeg"},
        {"capture.noext", 300, 200, "image/png"},
    };
    for (const auto& c : cases) {
        fs::path p = dir / c.name;
        // This picks the encoding of the test file itself; "tall.JPG" matches neither suffix and
        // so falls through to JPEG.
        std::string format = c.name.ends_with("png") || c.name.ends_with("noext") ? ".png" : ".jpg";
        void* buf = nullptr;
        size_t len = 0;
        picture(c.w, c.h, 3).write_to_buffer(format.c_str(), &buf, &len);
        write_file_atomic(p, std::string_view(static_cast<char*>(buf), len));
        // vips allocated the buffer and the caller owns it, so it can be freed only once the file
        // has been written.
        g_free(buf);

        Json block = _image_block(p);
        EXPECT_EQ(block["type"], "image");
        EXPECT_EQ(block["source"]["type"], "base64");
        EXPECT_EQ(block["source"]["media_type"], c.media_type) << c.name;
        // Equal bytes prove that nothing was re-encoded, which for a JPEG would cost quality.
        EXPECT_EQ(block["source"]["data"], base64_encode(read_file(p))) << c.name;
    }
}

TEST_F(ImageBlock, OnePixelOverIsScaledToTheLimitAndReencodedAsPng) {
    struct Case {
        int w, h;
        int out_w, out_h;
        int max_px;
    };
    // The long side becomes max_px and the other follows the ratio: 1964 * 1600 / 3024 = 1039.15
    // gives 1039. For 1601x900, 1600/899 = 1.7798 is nearer to the original 1.7789 than 1600/900 =
    // 1.7778. For 5000x2 the short side would be 0.4 and is raised to 1.
    const Case cases[] = {
        {1601, 900, 1600, 899, 1600},  // 899.44: the side that keeps the aspect ratio closest
        {900, 1601, 899, 1600, 1600},
        {3024, 1964, 1600, 1039, 1600},
        {1000, 10, 800, 8, 800},
        {5000, 2, 1000, 1, 1000},      // never below one pixel
    };
    for (const auto& c : cases) {
        // The source is a JPEG, so a PNG signature in the result can come only from re-encoding.
        fs::path p = save(picture(c.w, c.h, 3), "big.jpg");
        Json block = _image_block(p, c.max_px);
        EXPECT_EQ(block["source"]["media_type"], "image/png");
        std::string bytes = base64_decode(block["source"]["data"].get<std::string>());
        ASSERT_TRUE(bytes.starts_with("\x89PNG\r\n\x1a\n")) << c.w << "x" << c.h;
        VImage out = decode(block);
        EXPECT_EQ(out.width(), c.out_w) << c.w << "x" << c.h;
        EXPECT_EQ(out.height(), c.out_h) << c.w << "x" << c.h;
        EXPECT_EQ(out.bands(), 3);
    }
}

TEST_F(ImageBlock, ModesOtherThanRgbRgbaAndGreyBecomeRgb) {
    // Grey 90 under alpha 0 on the left half, grey 200 under alpha 255 on the right: converting to
    // RGB drops the alpha without compositing, so both greys survive.
    VImage grey = VImage::black(1700, 1000) + 90;
    // A vips comparison yields 255 where it holds and 0 elsewhere, and ifthenelse uses that as a
    // mask. Column 850 is the middle of the 1700.
    VImage right = (VImage::xyz(1700, 1000).extract_band(0) >= 850);
    grey = right.ifthenelse(200, grey).cast(VIPS_FORMAT_UCHAR);
    VImage alpha = right.ifthenelse(255, 0).cast(VIPS_FORMAT_UCHAR);
    // The interpretation tells the saver how to read the bands: two bands tagged B_W are grey plus
    // alpha.
    VImage grey_alpha = grey.bandjoin(alpha).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));

    VImage rgba = picture(1700, 1000, 3).bandjoin(alpha).copy(
        VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));

    struct Case {
        std::string name;
        fs::path path;
        int bands;
    };
    // Every picture is 1700 wide, just over the limit, so each one goes through scaling and
    // re-encoding. For 16-bit grey, multiplying by 257 spreads 0..255 over 0..65535 exactly (255 *
    // 257 = 65535).
    const Case cases[] = {
        {"palette", save(picture(1700, 1000, 3), "palette.png", VImage::option()->set("palette", true)), 3},
        {"palette with transparency", save(rgba, "palette-alpha.png", VImage::option()->set("palette", true)), 3},
        {"grey with alpha", save(grey_alpha, "grey-alpha.png"), 3},
        {"16-bit grey", save((grey.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT).copy(
                                 VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16)),
                             "grey16.png"),
         3},
        {"RGBA keeps its alpha", save(rgba, "rgba.png"), 4},
        {"8-bit grey stays grey", save(grey, "grey.png"), 1},
        {"RGB", save(picture(1700, 1000, 3), "rgb.png"), 3},
    };
    for (const auto& c : cases) {
        VImage out = decode(_image_block(c.path));
        EXPECT_EQ(out.width(), 1600) << c.name;
        EXPECT_EQ(out.bands(), c.bands) << c.name;
        // vips reports type 0 for a field that is absent, so this checks that the result is not
        // itself a palette image.
        EXPECT_EQ(out.get_typeof("palette-bit-depth"), 0u) << c.name;
    }

    VImage from_grey_alpha = decode(_image_block(dir / "grey-alpha.png"));
    // After scaling, the picture is 1600x941 and the edge between the halves sits at column 800.
    // Columns 100 and 1500 are far enough from it that resampling cannot blend the two greys.
    auto left_px = from_grey_alpha.getpoint(100, 500);
    auto right_px = from_grey_alpha.getpoint(1500, 500);
    EXPECT_EQ(left_px, (std::vector<double>{90, 90, 90}));
    EXPECT_EQ(right_px, (std::vector<double>{200, 200, 200}));

    VImage from_rgba = decode(_image_block(dir / "rgba.png"));
    // The alpha is the last band, so back() reads it: still 0 on the left and 255 on the right.
    EXPECT_EQ(from_rgba.getpoint(100, 500).back(), 0);
    EXPECT_EQ(from_rgba.getpoint(1500, 500).back(), 255);
}

TEST_F(ImageBlock, ImagesThatDoNotDecodeCompletelyAreRefused) {
    // A PNG cut short, small enough to be sent as it is and large enough to be scaled, and a cut JPEG.
    struct Case {
        std::string name;
        int w, h;
    };
    // At the default limit of 1600 only large.png needs scaling; the other two would be passed on
    // unchanged, so they are caught only if they are decoded all the same.
    const Case cases[] = {{"small.png", 300, 200}, {"large.png", 2400, 1800}, {"cut.jpg", 900, 700}};
    for (const auto& c : cases) {
        fs::path whole = save(picture(c.w, c.h, 3), "whole-" + c.name);
        std::string bytes = read_file(whole);
        fs::path cut = dir / c.name;
        // Two thirds of the file keeps the header, so type and size can still be read and the
        // damage shows only when the pixels are decoded.
        write_file_atomic(cut, bytes.substr(0, bytes.size() * 2 / 3));
        try {
            Json block = _image_block(cut);
            FAIL() << c.name << " was accepted as " << block["source"]["media_type"];
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), "ImageError") << c.name;
            EXPECT_NE(e.message().find(cut.string()), std::string::npos) << e.message();
            EXPECT_NE(e.message().find("incomplete"), std::string::npos) << e.message();
        }
        // The uncut file is the control: it shows that the refusal comes from the cut and not from
        // the picture.
        EXPECT_NO_THROW(_image_block(whole)) << c.name;
    }
}

TEST_F(ImageBlock, TheMediaTypeComesFromTheBytes) {
    // Unlike save, this takes the encoding and the file name separately, so that the two can
    // contradict each other.
    auto encoded = [&](const VImage& im, const char* format, const std::string& name) {
        void* buf = nullptr;
        size_t len = 0;
        im.write_to_buffer(format, &buf, &len);
        fs::path p = dir / name;
        write_file_atomic(p, std::string_view(static_cast<char*>(buf), len));
        g_free(buf);
        return p;
    };
    // Formats the back ends take are sent as they are, with the type their bytes say.
    struct Raw {
        fs::path path;
        std::string media_type;
    };
    const Raw raw[] = {
        {encoded(picture(300, 200, 3), ".jpg", "photo-named.png"), "image/jpeg"},
        {encoded(picture(300, 200, 3), ".png", "shot-named.jpg"), "image/png"},
        {encoded(picture(300, 200, 3), ".png", "capture.tiff"), "image/png"},
    };
    for (const auto& c : raw) {
        Json block = _image_block(c.path);
        EXPECT_EQ(block["source"]["media_type"], c.media_type) << c.path;
        EXPECT_EQ(block["source"]["data"], base64_encode(read_file(c.path))) << c.path;
    }
    // Formats they do not take become PNG, small or large, with the same pixels.
    for (auto [w, h] : {std::pair{300, 200}, std::pair{2000, 1000}}) {
        VImage original = picture(w, h, 3);
        fs::path tiff = encoded(original, ".tif", "scan.png");
        Json block = _image_block(tiff);
        EXPECT_EQ(block["source"]["media_type"], "image/png") << w;
        std::string bytes = base64_decode(block["source"]["data"].get<std::string>());
        ASSERT_TRUE(bytes.starts_with("\x89PNG\r\n\x1a\n")) << w;
        VImage out = decode(block);
        EXPECT_EQ(out.width(), std::min(w, 1600)) << w;
        if (w <= 1600) {
            // Pixels can be compared only where no scaling took place. TIFF as written here and
            // PNG are both lossless, so the largest difference must be exactly 0.
            EXPECT_EQ((out - original).abs().max(), 0.0);
        }
    }
}

TEST_F(ImageBlock, UnreadableImagesRaiseTheImageError) {
    write_file_atomic(dir / "notes.png", "not an image at all");
    // One file does not exist and the other exists but holds no image; callers see the same kind
    // of error for both, with the path in the message.
    for (const fs::path& p : {dir / "missing.png", dir / "notes.png"}) {
        try {
            _image_block(p);
            FAIL() << p;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), "ImageError");
            EXPECT_NE(e.message().find(p.string()), std::string::npos) << e.message();
        }
    }
}

TEST_F(ImageBlock, AGifWhoseFirstFrameRunsFarOutsideThePictureIsRefusedBeforeDecoding) {
    // A 40x30 picture whose one 40x30 frame is placed at (left, top): the decoder would grow its
    // canvas to hold the frame, a few gigabytes for this 40-byte file.
    auto gif = [&](const std::string& name, int left, int top) {
        std::string b = "GIF89a";
        // The length is given explicitly because the bytes include zeros, at which a plain literal
        // would end.
        b += std::string("\x28\x00\x1e\x00\x80\x00\x00", 7);                 // 40x30, 2-colour table
        b += std::string("\x00\x00\x00\xff\xff\xff", 6);                      // the table
        b += std::string("\x21\xf9\x04\x04\x00\x00\x00\x00", 8);             // graphic control
        b += '\x2c';
        // GIF stores these four numbers as 16-bit values, low byte first: 35072 is 0x8900 and is
        // written as 00 89.
        for (int v : {left, top, 40, 30}) b += {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
        b += std::string("\x00\x02\x01\x2c\x00\x3b", 6);  // no local table, clear + end codes, trailer
        write_file_atomic(dir / name, b);
        return dir / name;
    };
    // A canvas reaching to this frame's far corner would be 35112x20078, about 705 million pixels,
    // or 2.8 GB at four bytes each.
    const fs::path runaway = gif("runaway.gif", 35072, 20048);
    try {
        _image_block(runaway);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "ImageError");
        EXPECT_NE(e.message().find(runaway.string()), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("reaches far outside the picture (40x30)"), std::string::npos) << e.message();
    }
    // A frame a little past the edge is left to the decoder, and an ordinary GIF is read.
    EXPECT_NO_THROW(media::refuse_runaway_gif(gif("overhang.gif", 30, 20)));
    // An ordinary GIF goes out as a GIF. Only its width is compared, because a GIF frame is
    // limited to 256 colours and the pixel values may shift on saving.
    VImage original = picture(300, 200, 3);
    Json block = _image_block(save(original, "plain.gif"));
    EXPECT_EQ(block["source"]["media_type"], "image/gif");
    EXPECT_EQ(decode(block).width(), 300);
}

}  // namespace
}  // namespace vorn
