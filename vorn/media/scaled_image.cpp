/*
 * Gives callers one path to read, either the original image or a smaller PNG written by the
 * constructor; a non-empty `dir_` marks the copy and tells the destructor what to remove.
 */
#include "vorn/media/scaled_image.hpp"

#include <algorithm>

#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/vips.hpp"

namespace fs = std::filesystem;

namespace vorn {

ScaledImage::ScaledImage(const fs::path& image, int max_px) : path_(image) {
    media::ensure_vips();
    // Must come before the file is opened, since the decoder would size its canvas by the first
    // frame.
    media::refuse_runaway_gif(image);
    try {
        const vips::VImage header =
            vips::VImage::new_from_file(image.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
        if (max_px < 1 || std::max(header.width(), header.height()) <= max_px) return;
        dir_ = make_private_temp_dir("vorn-scaled-");
        path_ = dir_ / "image.png";
        vips::VImage::thumbnail(image.c_str(), max_px,
                                vips::VImage::option()->set("height", max_px)->set("size", VIPS_SIZE_DOWN))
            .pngsave(path_.c_str(), vips::VImage::option()->set("compression", 1));
    } catch (const vips::VError& e) {
        // A constructor that throws gets no destructor call, so the folder is removed here.
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
        throw Error("ImageError", "cannot read the image " + image.string() + ": " + e.what());
    }
}

ScaledImage::~ScaledImage() {
    if (dir_.empty()) return;
    // With an error code remove_all reports a failed deletion there instead of throwing
    // filesystem_error out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

}  // namespace vorn
