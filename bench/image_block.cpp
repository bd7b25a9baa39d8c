// The image block of a high-density screenshot (3024x1964, scaled to 1600), side by side with the
// reference: Pillow (Debian's python3-pil) thumbnail to 1600 and PNG save with optimize, plus
// base64, as the same operation in one run. Prints the ratio of times and of PNG bytes.
//
//   bench_image_block [--benchmark_min_time=...]
// Needs /usr/bin/python3 with PIL.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/base/crypto.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/image_block.hpp"

// Compares vorn::_image_block with Pillow on two generated images. main first has Python draw the
// images into a temporary folder, then registers one benchmark of each kind per image. Both kinds
// report their own measured time to the library and leave their best time and PNG size in a map
// keyed by image name. After the runs main joins the two maps by name, prints the ratios and
// deletes the folder. image_dir must be set, and the images drawn, before any benchmark runs.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A full path is needed, because run() starts it with posix_spawn, which does not search PATH.
const char* PYTHON = "/usr/bin/python3";

// Draws the test images: a text-heavy window with a small radiograph-like figure and a bar chart
// ("screenshot"), and the same window with a large photograph-like region ("photo").
const char* MAKE_IMAGES = R"PY(
import random, sys
from PIL import Image, ImageDraw, ImageFilter, ImageFont
W, H = 3024, 1964
random.seed(7)
def font(size):
    try:
        return ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", size)
    except OSError:
        return ImageFont.load_default()
def window():
    img = Image.new("RGB", (W, H), (236, 238, 241))
    d = ImageDraw.Draw(img)
    body, head = font(30), font(44)
    d.rectangle([0, 0, W, 72], fill=(50, 54, 62))
    d.text((40, 14), "Chapter 7 - Thoracic Imaging: Patterns of Lung Disease", font=head, fill=(240, 240, 240))
    d.rectangle([0, 72, 520, H], fill=(246, 247, 249))
    for i in range(40):
        d.text((36, 100 + i * 44), "Section %d.%d %s" % (i + 1, random.randint(1, 9),
               random.choice(["Anatomy", "Signs", "Nodules", "Airways", "Pleura", "Mediastinum"])), font=body, fill=(60, 60, 70))
    words = ("the secondary pulmonary lobule interlobular septa centrilobular nodules ground glass opacity "
             "consolidation bronchiectasis reticulation honeycombing perilymphatic distribution random miliary tree in bud").split()
    y = 120
    while y < 1200:
        d.text((600, y), " ".join(random.choice(words) for _ in range(14)).capitalize() + ".", font=body, fill=(20, 20, 24))
        y += 42
    return img, d
img, d = window()
fig = Image.new("L", (1100, 700))
px = fig.load()
for yy in range(700):
    for xx in range(1100):
        v = 128 + 90 * ((xx - 550) ** 2 + (yy - 350) ** 2 < 300 ** 2) - abs(xx - 550) // 8 + random.randint(-6, 6)
        px[xx, yy] = max(0, min(255, v))
img.paste(fig.convert("RGB"), (620, 1230))
d.rectangle([620, 1230, 1720, 1930], outline=(0, 0, 0), width=3)
d.text((1760, 1240), "Figure 7.3  CT: nodular septal thickening", font=font(30), fill=(30, 30, 30))
for i in range(12):
    h = random.randint(100, 600)
    d.rectangle([1800 + i * 90, 1900 - h, 1860 + i * 90, 1900],
                fill=(random.randint(0, 255), random.randint(0, 255), random.randint(0, 255)))
img.save(sys.argv[1] + "/screenshot.png")
img, d = window()
bands = [Image.effect_noise((500, 375), 90).resize((2000, 1500), Image.BICUBIC).filter(ImageFilter.GaussianBlur(6))
         for _ in range(3)]
photo = Image.merge("RGB", bands)
grain = Image.merge("RGB", [Image.effect_noise((2000, 1500), 6)] * 3)
photo = Image.blend(photo, grain, 0.15)
img.paste(photo, (700, 300))
img.save(sys.argv[1] + "/photo.png")
)PY";

// Times Pillow's thumbnail + optimized PNG save + base64 inside the interpreter: prints the best
// of `runs` in seconds and the PNG's size in bytes.
const char* PILLOW = R"PY(
import base64, io, sys, time
from PIL import Image
path, runs = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(runs):
    t = time.perf_counter()
    im = Image.open(path)
    if im.mode not in ("RGB", "RGBA", "L"):
        im = im.convert("RGB")
    im.thumbnail((1600, 1600))
    buf = io.BytesIO()
    im.save(buf, format="PNG", optimize=True)
    data = base64.b64encode(buf.getvalue()).decode("ascii")
    times.append(time.perf_counter() - t)
print(min(times), len(buf.getvalue()))
)PY";

// Runs a program to its end and returns what it wrote to standard output; its error output still
// goes to the terminal or wherever the parent's goes. args must not be empty, since args[0] is the
// program. A failed start or a nonzero exit status throws.
std::string run(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added: standard output becomes the pipe's
    // write end, then the unused read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end. While any copy is open, read() never reports
    // end of file and the loop below would hang.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    // Read everything before waiting. A child that fills the pipe blocks until someone reads, so
    // calling waitpid first could leave both processes waiting for each other.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
    return text;
}

// The best time seen, not the mean, and the size of the PNG before base64. The size is a double so
// that it can be scanned with %lf and divided directly.
struct Figures {
    double seconds = 0;
    double bytes = 0;
};
std::map<std::string, Figures> ours, pillow;
fs::path image_dir;

void BM_image_block(benchmark::State& state, std::string name) {
    const fs::path path = image_dir / (name + ".png");
    vorn::_image_block(path);  // warm up: library start-up and file cache
    double best = 1e30;
    size_t bytes = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        vorn::Json block = vorn::_image_block(path);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        // With UseManualTime the library counts only what is passed here, so the decoding below
        // costs nothing in the result.
        state.SetIterationTime(s);
        best = std::min(best, s);
        // Decoded to get the length of the PNG itself, the same quantity the Pillow script prints;
        // the base64 text is about a third longer.
        bytes = vorn::base64_decode(block["source"]["data"].get<std::string>()).size();
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
    ours[name] = {best, static_cast<double>(bytes)};
}

void BM_pillow(benchmark::State& state, std::string name) {
    const fs::path path = image_dir / (name + ".png");
    double best = 1e30, bytes = 0;
    for (auto _ : state) {
        // Each iteration starts a new interpreter that does the work three times and prints its
        // fastest. Over the three registered iterations that makes the best of nine. The script
        // reads its clock inside the interpreter, so process start and imports are not counted.
        std::string out = run({PYTHON, "-c", PILLOW, path.string(), "3"});
        double s = 0;
        std::sscanf(out.c_str(), "%lf %lf", &s, &bytes);
        state.SetIterationTime(s);
        best = std::min(best, s);
    }
    state.counters["png_bytes"] = bytes;
    pillow[name] = {best, bytes};
}

}  // namespace

int main(int argc, char** argv) {
    image_dir = vorn::make_private_temp_dir("vorn-bench-image-block");
    // With -c, Python puts "-c" in sys.argv[0], so the folder arrives as sys.argv[1]. run()
    // returns only once the script has ended, so both files are written by then.
    run({PYTHON, "-c", MAKE_IMAGES, image_dir.string()});
    for (const char* name : {"screenshot", "photo"}) {
        benchmark::RegisterBenchmark((std::string("image_block/") + name).c_str(), BM_image_block, name)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(8);
        benchmark::RegisterBenchmark((std::string("pillow/") + name).c_str(), BM_pillow, name)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-12s %10s %10s %8s %12s %12s %8s\n", "image", "ours ms", "Pillow ms", "time", "ours bytes",
                "Pillow bytes", "bytes");
    for (const auto& [name, o] : ours) {
        auto it = pillow.find(name);
        // A filter may have run only one side of the pair, which leaves nothing to compare.
        if (it == pillow.end()) continue;
        const Figures& p = it->second;
        // Both ratios are ours divided by Pillow's, so below 1 means faster or smaller: 50 ms
        // against 200 ms prints 0.25x.
        std::printf("%-12s %10.1f %10.1f %7.2fx %12.0f %12.0f %7.3fx\n", name.c_str(), o.seconds * 1000,
                    p.seconds * 1000, o.seconds / p.seconds, o.bytes, p.bytes, o.bytes / p.bytes);
    }
    std::filesystem::remove_all(image_dir);
    return 0;
}
