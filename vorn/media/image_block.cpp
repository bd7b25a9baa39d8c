#include "vorn/media/image_block.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <string>

#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/vips.hpp"

namespace vorn {

namespace {

using vips::VImage;

enum class PixelMode { rgb, rgba, grey, other };

// The pixel mode a file decodes to, in the terms of the rule "keep RGB, RGBA and 8-bit grey,
// convert everything else to RGB". Palette images arrive expanded from the loader; the palette
// marker tells them apart. 16-bit RGB(A) counts as RGB(A): it is reduced to 8 bits without a
// change of mode.
PixelMode pixel_mode(const VImage& im) {
    if (im.get_typeof("palette-bit-depth") != 0) return PixelMode::other;
    const VipsInterpretation interp = im.interpretation();
    const VipsBandFormat format = im.format();
    const bool rgb_space = interp == VIPS_INTERPRETATION_sRGB || interp == VIPS_INTERPRETATION_RGB ||
                           interp == VIPS_INTERPRETATION_RGB16 || interp == VIPS_INTERPRETATION_scRGB;
    if (im.bands() == 1 && format == VIPS_FORMAT_UCHAR) return PixelMode::grey;
    if (rgb_space && (format == VIPS_FORMAT_UCHAR || format == VIPS_FORMAT_USHORT)) {
        if (im.bands() == 3) return PixelMode::rgb;
        if (im.bands() == 4) return PixelMode::rgba;
    }
    return PixelMode::other;
}

// Brings the image into one of the three kept modes, as 8-bit samples.
VImage normalise(VImage im) {
    switch (pixel_mode(im)) {
        case PixelMode::grey:
            return im;
        case PixelMode::rgb:
        case PixelMode::rgba:
            if (im.format() != VIPS_FORMAT_UCHAR || im.interpretation() != VIPS_INTERPRETATION_sRGB)
                im = im.colourspace(VIPS_INTERPRETATION_sRGB);
            return im.format() == VIPS_FORMAT_UCHAR ? im : im.cast(VIPS_FORMAT_UCHAR);
        case PixelMode::other:
            break;
    }
    // Conversion to RGB drops any alpha channel (it is not composited onto a background).
    if (im.has_alpha()) im = im.extract_band(0, VImage::option()->set("n", im.bands() - 1));
    if (im.interpretation() != VIPS_INTERPRETATION_sRGB || im.bands() != 3)
        im = im.colourspace(VIPS_INTERPRETATION_sRGB);
    if (im.bands() > 3) im = im.extract_band(0, VImage::option()->set("n", 3));
    if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
    return im.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The side that keeps the aspect ratio closest, from the floor and ceiling of the exact value
// (ties to the floor), never below 1.
int round_aspect(double exact, double aspect, bool horizontal, int other) {
    const int lo = static_cast<int>(std::floor(exact));
    const int hi = static_cast<int>(std::ceil(exact));
    auto error = [&](int n) {
        if (horizontal) return std::abs(aspect - static_cast<double>(n) / other);
        return n == 0 ? 0.0 : std::abs(aspect - static_cast<double>(other) / n);
    };
    return std::max(error(hi) < error(lo) ? hi : lo, 1);
}

// Size that fits a max_px square, longer side max_px, aspect ratio kept as closely as whole pixels allow.
std::pair<int, int> fit_size(int width, int height, int max_px) {
    const double aspect = static_cast<double>(width) / height;
    if (width >= height) return {max_px, round_aspect(max_px / aspect, aspect, false, max_px)};
    return {round_aspect(max_px * aspect, aspect, true, max_px), max_px};
}

VImage scale_to(VImage im, int width, int height) {
    const double hscale = static_cast<double>(width) / im.width();
    const double vscale = static_cast<double>(height) / im.height();
    auto opts = [&] {
        return VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_CUBIC);
    };
    if (im.has_alpha()) {
        // Scale premultiplied colour so transparent pixels do not bleed into their neighbours.
        const VipsBandFormat format = im.format();
        return im.premultiply().resize(hscale, opts()).unpremultiply().rint().cast(format);
    }
    return im.resize(hscale, opts());
}

std::string png_bytes(const VImage& im, int compression, VipsForeignPngFilter filter) {
    void* buffer = nullptr;
    size_t length = 0;
    im.write_to_buffer(".png", &buffer, &length,
                       VImage::option()
                           ->set("compression", compression)
                           ->set("filter", static_cast<int>(filter))
                           ->set("strip", true));
    std::string out(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return out;
}

// Size-optimised PNG: screenshots (flat colour, text) pack best unfiltered with a thorough search,
// photographs with per-row adaptive filters; both are encoded side by side and the smaller wins.
std::string optimised_png(const VImage& scaled) {
    size_t size = 0;
    void* pixels = scaled.write_to_memory(&size);
    struct Free {
        void* p;
        ~Free() { g_free(p); }
    } keep{pixels};
    VImage flat = VImage::new_from_memory(pixels, size, scaled.width(), scaled.height(), scaled.bands(),
                                          scaled.format())
                      .copy(VImage::option()->set("interpretation", scaled.interpretation()));
    auto adaptive = std::async(std::launch::async,
                               [&flat] { return png_bytes(flat, 6, VIPS_FOREIGN_PNG_FILTER_ALL); });
    std::string unfiltered;
    try {
        unfiltered = png_bytes(flat, 9, VIPS_FOREIGN_PNG_FILTER_NONE);
    } catch (...) {
        adaptive.wait();
        throw;
    }
    std::string filtered = adaptive.get();
    return filtered.size() < unfiltered.size() ? filtered : unfiltered;
}

// The media type of an opened image, from the loader its bytes chose.
std::string media_type_of(const VImage& im) {
    std::string loader;
    if (im.get_typeof("vips-loader") != 0) loader = im.get_string("vips-loader");
    static const std::pair<const char*, const char*> table[] = {
        {"jpegload", "image/jpeg"}, {"pngload", "image/png"},   {"gifload", "image/gif"},
        {"webpload", "image/webp"}, {"tiffload", "image/tiff"}, {"heifload", "image/heif"},
        {"svgload", "image/svg+xml"}, {"jp2kload", "image/jp2"}, {"jxlload", "image/jxl"},
    };
    for (const auto& [prefix, type] : table)
        if (loader.starts_with(prefix)) return type;
    return "image/x-" + loader.substr(0, loader.find("load"));
}

// The formats every back end takes as they are; any other is converted to PNG.
bool accepted_as_is(std::string_view type) {
    return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
}

std::string first_line(std::string text) {
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

Json block(std::string_view media_type, std::string_view bytes) {
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = media_type;
    source["data"] = base64_encode(bytes);
    Json b = Json::object();
    b["type"] = "image";
    b["source"] = std::move(source);
    return b;
}

}  // namespace

std::string png_from_rgb(std::string_view rgb, int width, int height) {
    if (width < 1 || height < 1 || rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3)
        throw Error("ValueError", "the pixels do not make a " + std::to_string(width) + "x" + std::to_string(height) +
                                      " RGB image");
    media::ensure_vips();
    try {
        VImage im = VImage::new_from_memory(const_cast<char*>(rgb.data()), rgb.size(), width, height, 3,
                                            VIPS_FORMAT_UCHAR)
                        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        return optimised_png(im);
    } catch (const vips::VError& e) {
        throw Error("ImageError", "cannot encode a PNG image: " + first_line(e.what()));
    }
}

std::string image_media_type(const std::filesystem::path& path) {
    media::ensure_vips();
    try {
        // Opening reads the header only, and the format comes from the bytes, whatever the name says.
        return media_type_of(VImage::new_from_file(path.c_str()));
    } catch (const vips::VError&) {
        return {};
    }
}

Json _image_block(const std::filesystem::path& path, int max_px) {
    media::ensure_vips();
    media::refuse_runaway_gif(path);
    VImage im;
    try {
        // A file cut short fails when its pixels are read, instead of being filled in with warnings.
        im = VImage::new_from_file(path.c_str(), VImage::option()
                                                     ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                     ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    } catch (const vips::VError& e) {
        throw Error("ImageError", "cannot open image " + path.string() + ": " + first_line(e.what()));
    }
    const std::string type = media_type_of(im);
    const bool fits = std::max(im.width(), im.height()) <= max_px;
    try {
        if (fits && accepted_as_is(type)) {
            im.avg();  // decodes every pixel once, so a damaged file never reaches a back end
            return block(type, read_file(path));
        }
        VImage kept = normalise(im);
        if (fits) return block("image/png", optimised_png(kept));
        auto [width, height] = fit_size(kept.width(), kept.height(), std::max(max_px, 1));
        return block("image/png", optimised_png(scale_to(kept, width, height)));
    } catch (const vips::VError& e) {
        throw Error("ImageError", "cannot read image " + path.string() + ": its data is incomplete or damaged (" +
                                      first_line(e.what()) + ")");
    }
}

Json png_or_jpeg_block(const Json& image_block) {
    const Json& source = image_block.at("source");
    const std::string type = source.at("media_type").get<std::string>();
    if (type == "image/png" || type == "image/jpeg") return image_block;
    // Through a private file, so that the GIF canvas check and the decoder's checks apply as for
    // any captured file.
    const std::filesystem::path dir = make_private_temp_dir("vorn-image");
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    const std::filesystem::path file = dir / "image";
    write_file_atomic(file, base64_decode(source.at("data").get<std::string>()));
    media::ensure_vips();
    media::refuse_runaway_gif(file);
    try {
        VImage im = VImage::new_from_file(file.c_str(), VImage::option()
                                                            ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                            ->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
        return block("image/png", optimised_png(normalise(im)));
    } catch (const vips::VError& e) {
        throw Error("ImageError", "cannot read the " + type + " image: " + first_line(e.what()));
    }
}

}  // namespace vorn
