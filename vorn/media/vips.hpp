#pragma once
// libvips start-up, done once per process on first use of any image operation.

#include <vips/vips8>

#include <filesystem>

namespace vorn::media {

// Initialises libvips the first time it is called (thread-safe), with its warnings silenced (every
// failure still raises its error); throws vorn::Error on failure.
void ensure_vips();

// Throws vorn::Error ("ImageError") for a GIF whose first frame reaches far outside the picture's
// declared area. The GIF decoder grows its canvas to hold that frame, so a 200-byte file could ask
// for gigabytes while its header promises a few pixels. Other files, and files that cannot be
// read, pass: opening them reports their own errors.
void refuse_runaway_gif(const std::filesystem::path& path);

}  // namespace vorn::media
