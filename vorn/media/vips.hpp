#pragma once
// libvips start-up, done once per process on first use of any image operation.

#include <vips/vips8>

namespace vorn::media {

// Initialises libvips the first time it is called (thread-safe), with its warnings silenced (every
// failure still raises its error); throws vorn::Error on failure.
void ensure_vips();

}  // namespace vorn::media
