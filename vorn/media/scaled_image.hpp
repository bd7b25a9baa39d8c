#pragma once
// An image to work on at a bounded size. Text recognition and mask placement cost grows with the
// pixel count, while what they find are fractions of the image: on a copy scaled down to the size
// the model is shown, they find the same places for a fraction of the time and memory.

#include <filesystem>

namespace vorn {

class ScaledImage {
public:
    // The file itself when its longer side is at most `max_px` (or `max_px` is below 1); otherwise a
    // PNG copy whose longer side is `max_px`, aspect ratio kept, in a private temporary folder that
    // goes with the object. The image is decoded a strip at a time, never whole. Raises vorn::Error
    // kind "ImageError" when the file cannot be read as an image.
    ScaledImage(const std::filesystem::path& image, int max_px);
    ~ScaledImage();
    ScaledImage(const ScaledImage&) = delete;
    ScaledImage& operator=(const ScaledImage&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool scaled() const { return !dir_.empty(); }

private:
    std::filesystem::path path_;
    std::filesystem::path dir_;  // the copy's folder, when there is a copy
};

}  // namespace vorn
