#include "vorn/media/vips.hpp"

#include <mutex>

#include "vorn/error.hpp"

namespace vorn::media {

void ensure_vips() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = VIPS_INIT("vorn") == 0;
        if (ok) std::atexit(vips_shutdown);
    });
    if (!ok) throw Error("ImageError", "cannot start the image library");
}

}  // namespace vorn::media
