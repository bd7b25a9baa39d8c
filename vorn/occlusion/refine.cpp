// Local refinements of a label box: zoomed re-recognition, the nearest letter-sized ink blob, and
// sideways growth over the rest of a word.

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>

#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/occlusion/place.hpp"
#include "vorn/occlusion/place_internal.hpp"

namespace vorn {

namespace {

// A fraction of the image as a pixel position, truncated toward zero. Callers clamp fractions to
// 0..1 first; out-of-range and non-numeric values are clamped here too so the conversion is
// always defined.
int to_px(double frac, int size) {
    if (std::isnan(frac)) return 0;
    return static_cast<int>(std::clamp(frac, 0.0, 1.0) * size);
}

double lanczos3(double x) {
    if (x == 0) return 1;
    if (std::abs(x) >= 3) return 0;
    const double px = std::numbers::pi * x;
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// Enlarges an image by a whole factor with a Lanczos-3 kernel (libvips' own resize interpolates
// bicubically when enlarging, whatever kernel it is given). Output pixel i takes the source
// pixels j within three source pixels of its centre (i + 0.5) / zoom - 0.5 (for odd factors),
// weighted by the kernel; near the edges only pixels inside the image count and the weights are renormalised.
// Built from libvips operations: the source pixels are spread onto the enlarged grid with zeros
// between them, then one separable convolution gives the weighted sums and the same convolution
// of the spread ones gives the sums of the weights.
vips::VImage enlarge_lanczos(const vips::VImage& in, int zoom) {
    const int reach = 3 * zoom - 1;  // farthest non-zero tap, in output pixels
    std::vector<double> taps;
    for (int d = -reach; d <= reach; ++d) taps.push_back(lanczos3(static_cast<double>(d) / zoom));
    vips::VImage kernel = vips::VImage::new_matrix(static_cast<int>(taps.size()), 1, taps.data(),
                                                   static_cast<int>(taps.size()));

    const int w = in.width() * zoom;
    const int h = in.height() * zoom;
    // 1 where a source pixel lands (the centre of its zoom x zoom block), else 0.
    vips::VImage xy = vips::VImage::xyz(w, h);
    vips::VImage at = ((xy[0] % zoom) == zoom / 2) & ((xy[1] % zoom) == zoom / 2);
    vips::VImage ones = (at / 255).cast(VIPS_FORMAT_FLOAT);
    vips::VImage spread = in.cast(VIPS_FORMAT_FLOAT).zoom(zoom, zoom) * ones;

    auto conv = [&](const vips::VImage& im) {
        return im.embed(reach, reach, w + 2 * reach, h + 2 * reach)
            .convsep(kernel, vips::VImage::option()->set("precision", VIPS_PRECISION_FLOAT))
            .extract_area(reach, reach, w, h);
    };
    vips::VImage out = conv(spread) / conv(ones);
    return out.round(VIPS_OPERATION_ROUND_RINT).cast(VIPS_FORMAT_UCHAR);
}

// One long-lived helper thread for work shared with the calling thread: its recognizer engine
// is started once for the life of the process, not once per placement. One caller at a time
// uses it; others work alone.
class Helper {
public:
    Helper() : thread_([this] { loop(); }) {}
    ~Helper() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Hands `job` to the helper; false when it is busy with another caller's job.
    bool start(std::function<void()> job) {
        std::lock_guard lock(mu_);
        if (busy_ || stop_) return false;
        busy_ = true;
        job_ = std::move(job);
        wake_.notify_all();
        return true;
    }
    // Waits until the job handed over by start() has finished.
    void wait() {
        std::unique_lock lock(mu_);
        done_.wait(lock, [&] { return !busy_; });
    }

private:
    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || job_; });
            if (!job_) return;
            std::function<void()> job = std::move(job_);
            job_ = nullptr;
            lock.unlock();
            job();
            lock.lock();
            busy_ = false;
            done_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable wake_, done_;
    std::function<void()> job_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

Helper& helper() {
    static Helper h;
    return h;
}

}  // namespace

namespace {

// The recognized boxes of the zoomed crop that name `label`, its neighbouring words on one line
// taken together when only together they do ("Left" and "atrium" of "Left atrium"): the first
// whose form equals the label's, else the first that matches as fit_by_zoom describes.
std::optional<OcrBox> match_in_crop(const std::vector<OcrBox>& found, std::string_view label) {
    const std::string wanted = _norm(label);
    auto hit = [&](const std::string& form) {
        if (form.empty()) return false;
        if (form == wanted) return true;
        if (wanted.empty()) return true;
        // A shorter read must hold two characters at least.
        if (uni::length(form) < uni::length(wanted) && uni::length(form) < 2) return false;
        return _match(form, wanted);
    };
    // Words of one line side by side, joined while together they are part of the label.
    std::vector<OcrBox> runs;
    for (const OcrBox& o : found) {
        if (!runs.empty()) {
            OcrBox& r = runs.back();
            const double h = std::max(r.bottom - r.top, o.bottom - o.top);
            const double overlap = std::min(r.bottom, o.bottom) - std::max(r.top, o.top);
            const std::string joined = _norm(r.text + o.text);
            if (overlap >= 0.5 * std::min(r.bottom - r.top, o.bottom - o.top) && o.left >= r.left &&
                o.left - r.right <= 1.5 * h && !joined.empty() && wanted.find(joined) != std::string::npos &&
                _norm(r.text) != wanted) {
                r.text += " " + o.text;
                r.left = std::min(r.left, o.left);
                r.top = std::min(r.top, o.top);
                r.right = std::max(r.right, o.right);
                r.bottom = std::max(r.bottom, o.bottom);
                continue;
            }
        }
        runs.push_back(o);
    }
    // Lines of a label set over two or more lines, joined as merge_stacked joins them.
    for (size_t i = 0; i < runs.size(); ++i) {
        for (size_t j = 0; j < runs.size(); ++j) {
            if (i == j || _norm(runs[i].text) == wanted) continue;
            const OcrBox& a = runs[i];
            const OcrBox& b = runs[j];
            const std::vector<Placed> one = merge_stacked(
                {{a.text, a.left, a.top, a.right, a.bottom}, {b.text, b.left, b.top, b.right, b.bottom}});
            if (one.size() != 1 || one[0].label != uni::trim(a.text + " " + b.text)) continue;
            const std::string joined = _norm(one[0].label);
            if (joined.empty() || wanted.find(joined) == std::string::npos) continue;
            runs[i] = {one[0].label, one[0].left, one[0].top, one[0].right, one[0].bottom};
            runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(j));
            i = static_cast<size_t>(-1);  // look again from the first line
            break;
        }
    }
    for (const OcrBox& r : runs)
        if (!wanted.empty() && _norm(r.text) == wanted) return r;
    for (const OcrBox& r : runs)
        if (hit(_norm(r.text))) return r;
    // Within the crop of its own rough box a label of four characters or more may be misread by
    // one ("Tleum" for "Ileum", "UIna" for "Ulna").
    if (uni::length(wanted) >= 4) {
        for (const OcrBox& r : runs)
            if (occlusion::one_edit_apart(_norm(r.text), wanted)) return r;
    }
    return std::nullopt;
}

// Zoomed re-recognition of a grey crop whose place in the image is (cx0, cy0, cx1, cy1) in
// fractions.
std::optional<OcrBox> zoom_crop(const GrayImage& crop, double cx0, double cy0, double cx1, double cy1,
                             std::string_view label, int zoom) {
    std::filesystem::path file = make_private_temp_dir("vorn-zoom-") / "zoom.png";
    GrayImage clean = crop;
    occlusion::erase_strokes(clean, 12);
    GrayImage big;
    try {
        media::ensure_vips();
        vips::VImage im = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(clean.pixels.data()),
                                                        clean.pixels.size(), clean.width, clean.height, 1,
                                                        VIPS_FORMAT_UCHAR);
        vips::VImage enlarged = enlarge_lanczos(im, zoom).copy_memory();
        big = GrayImage(enlarged.width(), enlarged.height());
        const auto* data = static_cast<const std::uint8_t*>(enlarged.data());
        std::copy(data, data + big.pixels.size(), big.pixels.begin());
        // Read from memory at once; the file is kept for whoever looks into a placement.
        enlarged.pngsave(file.c_str(), vips::VImage::option()->set("compression", 1));
    } catch (const vips::VError& e) {
        throw Error("ImageError", "cannot write zoomed crop " + file.string() + ": " + e.what());
    }
    std::vector<OcrBox> doubtful;
    std::optional<OcrBox> found = match_in_crop(occlusion::recognize_gray(big, 1, &doubtful), label);
    if (!found) {
        // A lone short label (a digit, a letter) is often read right but doubted: within the crop
        // of its own rough box, a doubtful read of exactly the label counts.
        const std::string wanted = _norm(label);
        for (const OcrBox& d : doubtful) {
            if (!wanted.empty() && _norm(d.text) == wanted) {
                found = d;
                break;
            }
        }
    }
    if (!found) return std::nullopt;
    const double cw = cx1 - cx0, ch = cy1 - cy0;
    return OcrBox{found->text, cx0 + found->left * cw, cy0 + found->top * ch, cx0 + found->right * cw,
                  cy0 + found->bottom * ch};
}

}  // namespace

namespace occlusion {

std::optional<OcrBox> zoom_read(const GrayImage& gray, std::string_view label, const Box& box, double margin,
                                    int zoom) {
    const int W = gray.width;
    const int H = gray.height;
    const double cx0 = std::max(0.0, box[0] - margin);
    const double cy0 = std::max(0.0, box[1] - margin);
    const double cx1 = std::min(1.0, box[2] + margin);
    const double cy1 = std::min(1.0, box[3] + margin);
    const int px0 = to_px(cx0, W), py0 = to_px(cy0, H), px1 = to_px(cx1, W), py1 = to_px(cy1, H);
    if (px1 - px0 < 4 || py1 - py0 < 4 || zoom < 1) return std::nullopt;
    GrayImage crop(px1 - px0, py1 - py0);
    for (int y = 0; y < crop.height; ++y)
        std::copy_n(&gray.pixels[static_cast<size_t>(py0 + y) * W + px0], crop.width,
                    &crop.pixels[static_cast<size_t>(y) * crop.width]);
    return zoom_crop(crop, cx0, cy0, cx1, cy1, label, zoom);
}

void run_both_cores(size_t n, const std::function<void(size_t)>& task) {
    if (n == 0) return;
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mu;
    auto work = [&] {
        for (size_t i = next++; i < n; i = next++) {
            try {
                task(i);
            } catch (...) {
                std::lock_guard lock(failure_mu);
                if (!failure) failure = std::current_exception();
            }
        }
    };
    const bool shared = n > 1 && std::thread::hardware_concurrency() > 1 && helper().start(work);
    work();
    if (shared) helper().wait();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace occlusion

std::optional<Box> fit_by_zoom(const vips::VImage& im, std::string_view label, const Box& box,
                               double margin, int zoom) {
    const int W = im.width();
    const int H = im.height();
    const double cx0 = std::max(0.0, box[0] - margin);
    const double cy0 = std::max(0.0, box[1] - margin);
    const double cx1 = std::min(1.0, box[2] + margin);
    const double cy1 = std::min(1.0, box[3] + margin);
    const int px0 = to_px(cx0, W), py0 = to_px(cy0, H), px1 = to_px(cx1, W), py1 = to_px(cy1, H);
    if (px1 - px0 < 4 || py1 - py0 < 4 || zoom < 1) return std::nullopt;
    GrayImage crop;
    try {
        crop = gray_of(im.extract_area(px0, py0, px1 - px0, py1 - py0));
    } catch (const vips::VError& e) {
        throw Error("ImageError", std::string("cannot cut the zoomed crop: ") + e.what());
    }
    const std::optional<OcrBox> read = zoom_crop(crop, cx0, cy0, cx1, cy1, label, zoom);
    if (!read) return std::nullopt;
    return Box{read->left, read->top, read->right, read->bottom};
}

namespace occlusion {

void clear_strokes(std::vector<std::uint8_t>& ink, int w, int h, double text_h, std::vector<size_t>* removed) {
    std::vector<std::uint8_t> seen(ink.size());
    std::vector<size_t> blob;
    for (size_t s = 0; s < ink.size(); ++s) {
        if (!ink[s] || seen[s]) continue;
        blob.assign(1, s);
        seen[s] = 1;
        for (size_t q = 0; q < blob.size(); ++q) {
            const int x = static_cast<int>(blob[q] % w), y = static_cast<int>(blob[q] / w);
            for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy)
                for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); ++xx) {
                    const size_t j = static_cast<size_t>(yy) * w + xx;
                    if (ink[j] && !seen[j]) {
                        seen[j] = 1;
                        blob.push_back(j);
                    }
                }
        }
        if (blob.size() < 4) continue;
        double mx = 0, my = 0;
        for (size_t i : blob) {
            mx += static_cast<double>(i % w);
            my += static_cast<double>(i / w);
        }
        const double count = static_cast<double>(blob.size());
        mx /= count;
        my /= count;
        double sxx = 0, syy = 0, sxy = 0;
        for (size_t i : blob) {
            const double dx = static_cast<double>(i % w) - mx, dy = static_cast<double>(i / w) - my;
            sxx += dx * dx;
            syy += dy * dy;
            sxy += dx * dy;
        }
        sxx /= count;
        syy /= count;
        sxy /= count;
        // The spread along and across the blob's main direction.
        const double mid = (sxx + syy) / 2, rad = std::sqrt((sxx - syy) * (sxx - syy) / 4 + sxy * sxy);
        const double along = mid + rad, across = std::max(0.0, mid - rad);
        const double length = std::sqrt(12 * along), thickness = std::sqrt(12 * across) + 1;
        // The main direction's angle: its vertical part against the whole.
        const double ux = sxy, uy = along - sxx;
        const double norm = std::hypot(ux, uy);
        const double upright = norm > 0 ? std::abs(uy) / norm : (syy > sxx ? 1.0 : 0.0);
        const bool thin = thickness <= std::max(3.0, 0.2 * text_h);
        const bool long_enough = length >= 0.8 * text_h && length >= 4 * thickness;
        if (thin && long_enough && upright < 0.94) {
            for (size_t i : blob) ink[i] = 0;
            if (removed) removed->insert(removed->end(), blob.begin(), blob.end());
        }
    }
}

}  // namespace occlusion

namespace {

// The ink mask of `region` (already clamped to the image): grey below `dark`.
std::vector<std::uint8_t> ink_mask(const GrayImage& gray, int x0, int y0, int w, int h, int dark) {
    std::vector<std::uint8_t> ink(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = &gray.pixels[static_cast<size_t>(y0 + y) * gray.width + x0];
        for (int x = 0; x < w; ++x) ink[static_cast<size_t>(y) * w + x] = row[x] < dark;
    }
    return ink;
}

// Letter-sized blobs of an ink mask of w x h pixels placed at (x0, y0), as _ink_components
// describes.
std::vector<PixelBox> components_of_mask(const std::vector<std::uint8_t>& ink, int x0, int y0, int w, int h) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    // 3x3 dilation clipped to the region, as a horizontal then a vertical pass.
    std::vector<std::uint8_t> across(n);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* r = &ink[static_cast<size_t>(y) * w];
        std::uint8_t* o = &across[static_cast<size_t>(y) * w];
        for (int x = 0; x < w; ++x)
            o[x] = r[x] | (x > 0 ? r[x - 1] : 0) | (x + 1 < w ? r[x + 1] : 0);
    }
    std::vector<std::uint8_t> set(n);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            set[i] = across[i] | (y > 0 ? across[i - w] : 0) | (y + 1 < h ? across[i + w] : 0);
        }
    }

    std::vector<PixelBox> out;
    std::vector<std::uint8_t> visited(n);
    std::vector<size_t> queue;
    for (size_t start = 0; start < n; ++start) {
        if (!set[start] || visited[start]) continue;
        queue.clear();
        queue.push_back(start);
        visited[start] = 1;
        int top = h, bottom = -1, left = w, right = -1;
        for (size_t q = 0; q < queue.size(); ++q) {
            const size_t i = queue[q];
            const int y = static_cast<int>(i / w);
            const int x = static_cast<int>(i % w);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            left = std::min(left, x);
            right = std::max(right, x);
            auto visit = [&](size_t j) {
                if (set[j] && !visited[j]) {
                    visited[j] = 1;
                    queue.push_back(j);
                }
            };
            if (y > 0) visit(i - w);
            if (y + 1 < h) visit(i + w);
            if (x > 0) visit(i - 1);
            if (x + 1 < w) visit(i + 1);
        }
        const int bh = bottom - top + 1;
        const int bw = right - left + 1;
        const double fill = static_cast<double>(queue.size()) / (static_cast<double>(bh) * bw);
        if (bh >= 6 && bh <= 80 && bw >= 6 && bw <= 220 && fill > 0.2)
            out.push_back({x0 + left, y0 + top, x0 + right + 1, y0 + bottom + 1});
    }
    return out;
}

}  // namespace

std::vector<PixelBox> _ink_components(const GrayImage& gray, const PixelBox& region, int dark) {
    // The region is taken within the image.
    const int x0 = std::clamp(region.x0, 0, gray.width);
    const int y0 = std::clamp(region.y0, 0, gray.height);
    const int x1 = std::clamp(region.x1, 0, gray.width);
    const int y1 = std::clamp(region.y1, 0, gray.height);
    const int w = x1 - x0;
    const int h = y1 - y0;
    if (w <= 2 || h <= 2) return {};
    return components_of_mask(ink_mask(gray, x0, y0, w, h, dark), x0, y0, w, h);
}

namespace {

// Clears from `ink`, the ink mask of the w x h pixels at (x0, y0), the strokes that show only
// when fainter pixels count as ink too: a thin leader line drawn anti-aliased or scaled falls
// apart into dashes at the ink threshold, and the dashes would pass for letters.
void clear_faint_strokes(const GrayImage& gray, int x0, int y0, int w, int h, double text_h,
                         std::vector<std::uint8_t>& ink) {
    std::vector<std::uint8_t> faint = ink_mask(gray, x0, y0, w, h, 170);
    std::vector<size_t> removed;
    occlusion::clear_strokes(faint, w, h, text_h, &removed);
    for (size_t i : removed) ink[i] = 0;
}

}  // namespace

std::optional<Box> fit_by_ink(const GrayImage& gray, const Box& box, double margin, std::string_view label) {
    const int W = gray.width;
    const int H = gray.height;
    const PixelBox region{to_px(std::max(0.0, box[0] - margin), W),
                          to_px(std::max(0.0, box[1] - margin), H),
                          to_px(std::min(1.0, box[2] + margin), W),
                          to_px(std::min(1.0, box[3] + margin), H)};
    // Leader lines near the box are strokes, not letters.
    std::vector<PixelBox> comps;
    const int rx0 = std::clamp(region.x0, 0, W), ry0 = std::clamp(region.y0, 0, H);
    const int rw = std::clamp(region.x1, 0, W) - rx0, rh = std::clamp(region.y1, 0, H) - ry0;
    if (rw > 2 && rh > 2) {
        std::vector<std::uint8_t> ink = ink_mask(gray, rx0, ry0, rw, rh, 90);
        occlusion::clear_strokes(ink, rw, rh, std::max(12.0, (box[3] - box[1]) * H));
        comps = components_of_mask(ink, rx0, ry0, rw, rh);
    }
    if (!label.empty()) {
        std::u32string chars = uni::to_u32(label);
        const size_t letters = static_cast<size_t>(std::count_if(
            chars.begin(), chars.end(), [](char32_t c) { return c != U' '; }));
        const double n = static_cast<double>(std::max<size_t>(1, letters));
        std::erase_if(comps, [&](const PixelBox& c) {
            const double cw = c.x1 - c.x0, ch = c.y1 - c.y0;
            return !(cw >= 0.35 * n * ch && cw >= 0.8 * ch);
        });
    }
    if (comps.empty()) return std::nullopt;

    const double tx = (box[0] + box[2]) / 2 * W;
    const double ty = (box[1] + box[3]) / 2 * H;
    const PixelBox* best = nullptr;
    double best_d = 0;
    for (const PixelBox& c : comps) {
        const double dx = (c.x0 + c.x1) / 2.0 - tx;
        const double dy = (c.y0 + c.y1) / 2.0 - ty;
        const double d = dx * dx + dy * dy;
        if (best == nullptr || d < best_d) {
            best = &c;
            best_d = d;
        }
    }
    return Box{static_cast<double>(best->x0) / W, static_cast<double>(best->y0) / H,
               static_cast<double>(best->x1) / W, static_cast<double>(best->y1) / H};
}

namespace {

// The letter blobs of a band of the image, strokes left out.
std::vector<PixelBox> letters_in(const GrayImage& gray, PixelBox r, double text_h) {
    r = {std::clamp(r.x0, 0, gray.width), std::clamp(r.y0, 0, gray.height), std::clamp(r.x1, 0, gray.width),
         std::clamp(r.y1, 0, gray.height)};
    const int w = r.x1 - r.x0, h = r.y1 - r.y0;
    if (w <= 2 || h <= 2) return {};
    std::vector<std::uint8_t> ink = ink_mask(gray, r.x0, r.y0, w, h, 90);
    clear_faint_strokes(gray, r.x0, r.y0, w, h, text_h, ink);
    occlusion::clear_strokes(ink, w, h, text_h);
    return components_of_mask(ink, r.x0, r.y0, w, h);
}

}  // namespace

namespace occlusion {

Box take_in_other_line(const GrayImage& gray, const Box& box, std::string_view label, const std::vector<Box>& avoid) {
    const std::vector<std::string> words = uni::split_ws(label);
    if (words.size() < 2) return box;
    const int W = gray.width, H = gray.height;
    const double x0 = box[0] * W, y0 = box[1] * H, x1 = box[2] * W, y1 = box[3] * H;
    const double w = x1 - x0, h = y1 - y0;
    if (!(h >= 4) || !(w > 0)) return box;
    // Whether a line `row_w` wide above (or below) the box holds the label's first (or last) words
    // while the box holds the rest: the widths of the two parts go as their letters.
    auto fits = [&](bool above, double row_w) {
        for (size_t cut = 1; cut < words.size(); ++cut) {
            double first = 0, rest = 0;
            for (size_t i = 0; i < words.size(); ++i) (i < cut ? first : rest) += static_cast<double>(uni::length(words[i]));
            const double expected = above ? w * first / rest : w * rest / first;
            if (row_w >= 0.6 * expected - 0.5 * h && row_w <= 1.6 * expected + 0.5 * h) return true;
        }
        return false;
    };

    std::optional<PixelBox> best;
    double best_gap = 0;
    for (const bool above : {true, false}) {
        const PixelBox band{static_cast<int>(x0 - 0.5 * w), static_cast<int>(above ? y0 - 2.4 * h : y1),
                            static_cast<int>(x1 + 0.5 * w) + 1, static_cast<int>(above ? y0 : y1 + 2.4 * h) + 1};
        std::vector<PixelBox> found = letters_in(gray, band, h);
        std::erase_if(found, [&](const PixelBox& c) {
            const double ch = c.y1 - c.y0;
            if (ch < 0.4 * h || ch > 1.6 * h) return true;
            const Box cb{static_cast<double>(c.x0) / W, static_cast<double>(c.y0) / H, static_cast<double>(c.x1) / W,
                         static_cast<double>(c.y1) / H};
            return std::any_of(avoid.begin(), avoid.end(), [&](const Box& a) {
                const double ix = std::max(0.0, std::min(a[2], cb[2]) - std::max(a[0], cb[0]));
                const double iy = std::max(0.0, std::min(a[3], cb[3]) - std::max(a[1], cb[1]));
                return ix * iy > 0.5 * (cb[2] - cb[0]) * (cb[3] - cb[1]);
            });
        });
        // The line nearest to the box: the blob nearest to it that lies across it, and the
        // letters of its row, a word's space apart at most.
        std::optional<PixelBox> row;
        for (const PixelBox& c : found) {
            if (c.x1 <= x0 || c.x0 >= x1) continue;
            const double gap = above ? y0 - c.y1 : c.y0 - y1;
            if (!row || gap < (above ? y0 - row->y1 : row->y0 - y1)) row = c;
        }
        if (!row) continue;
        std::stable_sort(found.begin(), found.end(), [](const PixelBox& a, const PixelBox& b) { return a.x0 < b.x0; });
        for (bool grew = true; grew;) {
            grew = false;
            for (const PixelBox& c : found) {
                const int across = std::min(row->y1, c.y1) - std::max(row->y0, c.y0);
                if (2 * across < std::min(row->y1 - row->y0, c.y1 - c.y0)) continue;
                const bool near = c.x1 >= row->x0 - 0.6 * h && c.x0 <= row->x1 + 0.6 * h;
                if (!near || (c.x0 >= row->x0 && c.x1 <= row->x1)) continue;
                *row = {std::min(row->x0, c.x0), std::min(row->y0, c.y0), std::max(row->x1, c.x1), std::max(row->y1, c.y1)};
                grew = true;
            }
        }
        // Stacked as placement joins lines, and together about as wide as the label's letters.
        const Placed k = above ? Placed{"", static_cast<double>(row->x0), static_cast<double>(row->y0),
                                        static_cast<double>(row->x1), static_cast<double>(row->y1)}
                               : Placed{"", x0, y0, x1, y1};
        const Placed p = above ? Placed{"", x0, y0, x1, y1}
                               : Placed{"", static_cast<double>(row->x0), static_cast<double>(row->y0),
                                        static_cast<double>(row->x1), static_cast<double>(row->y1)};
        if (!stacked_lines(k, p)) continue;
        if (!fits(above, row->x1 - row->x0)) continue;
        const double gap = above ? y0 - row->y1 : row->y0 - y1;
        if (!best || gap < best_gap) {
            best = row;
            best_gap = gap;
        }
    }
    if (!best) return box;
    return {std::min(box[0], static_cast<double>(best->x0) / W), std::min(box[1], static_cast<double>(best->y0) / H),
            std::max(box[2], static_cast<double>(best->x1) / W), std::max(box[3], static_cast<double>(best->y1) / H)};
}


}  // namespace occlusion

namespace occlusion {

void erase_strokes(GrayImage& g, double text_h) {
    const int w = g.width, h = g.height;
    if (w <= 2 || h <= 2) return;
    std::vector<std::uint8_t> ink = ink_mask(g, 0, 0, w, h, 128);
    std::vector<size_t> removed;
    occlusion::clear_strokes(ink, w, h, text_h, &removed);
    if (removed.empty()) return;
    // Each stroke pixel and its neighbours take the lighter of the tones three pixels above and
    // below it, or beside it: the ground the stroke was drawn over.
    std::vector<std::uint8_t> mark(g.pixels.size());
    for (size_t i : removed) {
        const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
        for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy)
            for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); ++xx) mark[static_cast<size_t>(yy) * w + xx] = 1;
    }
    const GrayImage before = g;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (!mark[static_cast<size_t>(y) * w + x]) continue;
            int best = 0;
            for (const auto& [dx, dy] : {std::pair{0, -3}, std::pair{0, 3}, std::pair{-3, 0}, std::pair{3, 0}}) {
                const int xx = x + dx, yy = y + dy;
                if (xx < 0 || yy < 0 || xx >= w || yy >= h || mark[static_cast<size_t>(yy) * w + xx]) continue;
                best = std::max<int>(best, before.at(xx, yy));
            }
            if (best > 0) g.at(x, y) = static_cast<std::uint8_t>(best);
        }
    }
}

}  // namespace occlusion

Box extend_to_word(const GrayImage& gray, const Box& box, double reach) {
    const int W = gray.width;
    const int H = gray.height;
    double x0 = box[0];
    const double y0 = box[1];
    double x1 = box[2];
    const double y1 = box[3];
    const double bh = (y1 - y0) * H;
    const PixelBox region{to_px(std::max(0.0, x0 - reach), W), to_px(std::max(0.0, y0 - 0.005), H),
                          to_px(std::min(1.0, x1 + reach), W), to_px(std::min(1.0, y1 + 0.005), H)};
    const int rx0 = std::clamp(region.x0, 0, W), ry0 = std::clamp(region.y0, 0, H);
    const int rw = std::clamp(region.x1, 0, W) - rx0, rh = std::clamp(region.y1, 0, H) - ry0;
    if (rw <= 2 || rh <= 2) return {x0, y0, x1, y1};
    // Letters are what differs from the ground the box sits on, as much as a glyph's edge
    // covered half: dark type on the page or on a coloured fill, light type on a dark fill. The
    // fill itself, however dark, is ground.
    bool light = false;
    std::vector<std::uint8_t> ink = occlusion::ink_on_ground(
        gray, {rx0, ry0, rx0 + rw, ry0 + rh}, {to_px(x0, W), to_px(y0, H), to_px(x1, W) + 1, to_px(y1, H) + 1}, &light);
    // Leader lines that start beside a label are not part of its word.
    if (!light) clear_faint_strokes(gray, rx0, ry0, rw, rh, bh, ink);
    occlusion::clear_strokes(ink, rw, rh, bh);
    std::vector<PixelBox> comps = components_of_mask(ink, rx0, ry0, rw, rh);
    const double gap = 0.6 * bh;
    std::stable_sort(comps.begin(), comps.end(),
                     [](const PixelBox& a, const PixelBox& b) { return a.x0 < b.x0; });
    for (const PixelBox& c : comps) {
        const double ch = c.y1 - c.y0;
        if (!(ch >= 0.5 * bh && ch <= 1.3 * bh)) continue;
        if (c.x0 < x0 * W && c.x1 >= x0 * W - gap) x0 = std::min(x0, static_cast<double>(c.x0) / W);
        if (c.x1 > x1 * W && c.x0 <= x1 * W + gap) x1 = std::max(x1, static_cast<double>(c.x1) / W);
    }
    return {x0, y0, x1, y1};
}

}  // namespace vorn
