#pragma once
// The image block of a model request: the file's own bytes when it is small enough and in a format
// every back end takes, else a size-optimised PNG, downscaled when too large.

#include <filesystem>
#include <string>
#include <string_view>

#include "vorn/base/json.hpp"

namespace vorn {

// {"type": "image", "source": {"type": "base64", "media_type": ..., "data": ...}}.
// The format is taken from the file's bytes, never its name. PNG, JPEG, GIF and WebP files whose
// longest side is at most `max_px` are sent byte for byte with their media type; every other file
// is converted to RGB unless it is RGB, RGBA or 8-bit grey, scaled when larger so that the longer
// side is `max_px`, and encoded as PNG. Every pixel is decoded first: a file that cannot be opened,
// or whose data is cut short or damaged, raises vorn::Error of kind "ImageError" naming the file.
Json _image_block(const std::filesystem::path& path, int max_px = 1600);

// The block itself when its image is PNG or JPEG, else the same picture re-encoded as PNG (GIF and
// WebP, which local model servers refuse). Raises vorn::Error kind "ImageError" when the data is
// not an image that can be read.
Json png_or_jpeg_block(const Json& image_block);

// A size-optimised PNG of 8-bit RGB pixels given row after row (a rendered page, say).
std::string png_from_rgb(std::string_view rgb, int width, int height);

// The media type of an image file from its bytes ("image/jpeg" for a JPEG whatever its name), or
// empty text when it is missing or not an image the image library reads. Reads the header only.
std::string image_media_type(const std::filesystem::path& path);

}  // namespace vorn
