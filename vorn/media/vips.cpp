#include "vorn/media/vips.hpp"

#include <mutex>

#include "vorn/error.hpp"

namespace vorn::media {

void ensure_vips() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = VIPS_INIT("vorn") == 0;
        if (!ok) return;
        std::atexit(vips_shutdown);
        // The library's warnings (one per damaged tile of a file cut short) would bury the one clear
        // error each failed operation raises; they are dropped, as the library's VIPS_WARNING=0 does.
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
                          nullptr);
    });
    if (!ok) throw Error("ImageError", "cannot start the image library");
}

}  // namespace vorn::media
