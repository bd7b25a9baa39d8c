// Text recognition of 1600-pixel-wide screenshots of pages of a long real book: time and memory
// per page for the two layouts, and how many of 20 captures find_page puts on the right page.
//   bench_recognize [google benchmark flags]
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "bench/bench_support.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/text_recognizer.hpp"
#include "vorn/pdf/pdfmeta.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

fs::path g_tmp;
// Filled by main before the benchmarks run. It must not be empty, since the benchmarks read the
// first entry and take indexes modulo its size.
std::vector<std::pair<int, fs::path>> g_shots;  // (1-based page, screenshot)

long current_rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return 0;
}

// The high-water mark of the whole process, which does not go down when memory is released. Linux
// reports it in kB, hence the division.
long peak_rss_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

void BM_RecognizePageLayout(benchmark::State& st) {
    TextRecognizer& r = thread_text_recognizer();
    r.recognize_file(g_shots[0].second);  // start-up paid before timing
    // Walks through the screenshots in order and starts over after the last. The sparse benchmark
    // does the same, so with equal iteration counts both layouts are timed on the same pages.
    size_t i = 0;
    for (auto _ : st) benchmark::DoNotOptimize(r.recognize_file(g_shots[i++ % g_shots.size()].second));
}

void BM_RecognizeSparseLayout(benchmark::State& st) {
    TextRecognizer& r = thread_text_recognizer();
    RecognizeOptions o;
    o.layout = TextLayout::sparse;
    // A first recognition with the same options, so anything prepared on first use of this layout
    // is outside the timing.
    r.recognize_file(g_shots[0].second, o);
    size_t i = 0;
    for (auto _ : st) benchmark::DoNotOptimize(r.recognize_file(g_shots[i++ % g_shots.size()].second, o));
}

void BM_RecognizerStartUp(benchmark::State& st) {
    for (auto _ : st) {
        // A new recognizer for each iteration, not the one kept for the thread, which has already
        // started up. Recognizing a single pixel adds almost no image work, so the time is close
        // to creation plus whatever the first use sets up.
        auto r = make_text_recognizer();
        benchmark::DoNotOptimize(r->recognize_pixels(PixelView{reinterpret_cast<const std::uint8_t*>("\xff"), 1, 1, 1, 0}));
    }
}

// find_page on every screenshot with the text recognized under `options`.
void accuracy(const char* name, const RecognizeOptions& options) {
    std::string pdf = benchsupport::long_pdf().string();
    int right = 0;
    double seconds = 0;
    std::string misses;
    for (const auto& [page, png] : g_shots) {
        // The clock covers recognition and joining the lines. The page search comes after it is
        // read, so the time per page leaves the search out.
        auto t0 = std::chrono::steady_clock::now();
        std::string text;
        for (const TextLine& l : thread_text_recognizer().recognize_file(png, options)) text += l.text + "\n";
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        auto hit = pdfmeta::find_page(pdf, text);
        // A miss is listed as wanted page and found page, such as 105->106, or 105->none when the
        // search finds nothing.
        if (hit && hit->first == page) ++right;
        else misses += " " + std::to_string(page) + "->" + (hit ? std::to_string(hit->first) : "none");
    }
    std::cout << name << ": " << right << " of " << g_shots.size() << " found on the right page, "
              << seconds / g_shots.size() * 1000 << " ms per page" << (misses.empty() ? "" : ", misses:" + misses) << "\n";
}

}  // namespace

BENCHMARK(BM_RecognizerStartUp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RecognizePageLayout)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RecognizeSparseLayout)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!benchsupport::have_long_pdf()) return 0;
    g_tmp = make_private_temp_dir("bench-recognize");
    setenv("ANKIVORN_HOME", (g_tmp / "home").c_str(), 1);
    std::string pdf = benchsupport::long_pdf().string();
    // Besides giving the page count, this loads the page texts that the later searches use.
    int pages = static_cast<int>(pdfmeta::_page_texts(pdf).size());
    for (int k = 0; k < 20; ++k) {
        // Spreads 20 pages evenly and skips the first 39 and the last 40. With 1321 pages, k = 0
        // gives 40, k = 1 gives 40 + 1241 / 19 = 105 and k = 19 gives 1281. Multiplying before
        // dividing keeps rounding errors from adding up. The pages are all different only if the
        // book has at least 99.
        int page = 40 + k * (pages - 80) / 19;
        fs::path png = g_tmp / ("page" + std::to_string(page) + ".png");
        if (benchsupport::run({"mutool", "draw", "-q", "-w", "1600", "-o", png.string(), pdf, std::to_string(page)}) != 0) {
            std::cerr << "mutool draw failed\n";
            return 1;
        }
        g_shots.emplace_back(page, png);
    }
    // This has to stay ahead of the benchmarks: it measures the first use of this thread's
    // recognizer, and a later call would no longer include the start-up.
    long before = current_rss_mb();
    auto t0 = std::chrono::steady_clock::now();
    size_t lines = thread_text_recognizer().recognize_file(g_shots[0].second).size();
    double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // OpenMP reads this variable as its limit on threads. It is printed because timings taken
    // under different limits are not comparable.
    std::cout << "OMP_THREAD_LIMIT=" << (std::getenv("OMP_THREAD_LIMIT") ? std::getenv("OMP_THREAD_LIMIT") : "(unset)")
              << "; first recognition with start-up: " << first * 1000 << " ms, " << lines << " lines; RSS "
              << before << " MB before, " << current_rss_mb() << " MB after\n";

    benchsupport::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double page_layout = reporter.of("BM_RecognizePageLayout");
    if (page_layout > 0)
        std::cout << "ratio sparse / page layout: " << reporter.of("BM_RecognizeSparseLayout") / page_layout << "\n";
    // Printed before the accuracy runs, so the peak covers the benchmarks and the preparation
    // above but not the passes below.
    std::cout << "peak RSS after recognition: " << peak_rss_mb() << " MB\n";

    RecognizeOptions page;
    accuracy("page layout, correction on", page);
    RecognizeOptions sparse;
    sparse.layout = TextLayout::sparse;
    accuracy("sparse layout, correction on", sparse);
    // Differs from the first set of options only in the correction, so the gap between those two
    // results shows what correction brings.
    RecognizeOptions raw;
    raw.language_correction = false;
    accuracy("page layout, correction off", raw);
    benchmark::Shutdown();
    fs::remove_all(g_tmp);
    return 0;
}
