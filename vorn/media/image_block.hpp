#pragma once
// The image block of a model request: the file's own bytes when it is small enough, else a
// downscaled, size-optimised PNG.

#include <filesystem>
#include <string>

#include "vorn/json.hpp"

namespace vorn {

// {"type": "image", "source": {"type": "base64", "media_type": ..., "data": ...}}.
// Files whose longest side is at most `max_px` are sent byte for byte with the media type of their
// extension ("image/png" when it names none); larger ones are converted to RGB unless they are RGB,
// RGBA or 8-bit grey, scaled so that the longer side is `max_px`, and encoded as PNG.
// Raises the image library's error (kind "ImageError") when the file cannot be read or decoded.
Json _image_block(const std::filesystem::path& path, int max_px = 1600);

// The media type registered for a file name's extension, or empty text.
std::string media_type_for(const std::filesystem::path& path);

}  // namespace vorn
