#include "vorn/media/vips.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

#include "vorn/base/error.hpp"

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

void refuse_runaway_gif(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[13];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return;
    if (std::string(reinterpret_cast<char*>(head), 4) != "GIF8") return;
    auto u16 = [](const unsigned char* p) { return static_cast<uint64_t>(p[0] | (p[1] << 8)); };
    const uint64_t screen_w = u16(head + 6);
    const uint64_t screen_h = u16(head + 8);
    auto skip = [&](std::streamoff n) { return static_cast<bool>(in.seekg(n, std::ios::cur)); };
    auto skip_sub_blocks = [&] {
        for (int size = in.get(); size > 0; size = in.get()) {
            if (!skip(size)) return false;
        }
        return static_cast<bool>(in);
    };
    if ((head[10] & 0x80) && !skip(3 * (2 << (head[10] & 7)))) return;  // global colour table
    // Extensions come before the first image descriptor; each is a label and sub-blocks.
    for (int introducer = in.get(); in; introducer = in.get()) {
        if (introducer == 0x21) {
            if (in.get() < 0 || !skip_sub_blocks()) return;
            continue;
        }
        if (introducer != 0x2c) return;  // the trailer, or damage the decoder reports itself
        unsigned char d[8];
        if (!in.read(reinterpret_cast<char*>(d), sizeof d)) return;
        const uint64_t canvas_w = std::max(screen_w, u16(d) + u16(d + 4));
        const uint64_t canvas_h = std::max(screen_h, u16(d + 2) + u16(d + 6));
        // A frame slightly past the edge is a common, harmless fault; refuse only a canvas that is
        // both large and many times the declared picture.
        const uint64_t pixels = canvas_w * canvas_h;
        if (pixels > (uint64_t{1} << 24) && pixels > 4 * screen_w * screen_h) {
            throw Error("ImageError", "cannot open image " + path.string() + ": its first frame (" +
                                          std::to_string(canvas_w) + "x" + std::to_string(canvas_h) +
                                          ") reaches far outside the picture (" + std::to_string(screen_w) + "x" +
                                          std::to_string(screen_h) + ")");
        }
        return;
    }
}

}  // namespace vorn::media
