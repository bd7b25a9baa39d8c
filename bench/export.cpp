// Export of a session of 1,000 cards, each with its own 200 KB PNG, against the floor of storing the
// same media with Debian's zip tool (zip -0: stored, as the package stores PNG members).
//   ExportFirst: staging folder empty (every image is copied into media_staged, then packed)
//   ExportAgain: staged files present, as on every later export of the session
//   ZipStoreFloor: zip -0 -q -j of the 1,000 stored images
// The ratios to the floor are printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <spawn.h>
#include <sys/wait.h>

#include "vorn/anki/export.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/vips.hpp"

// Times build_package on a generated session, with and without its staged media, and a child zip
// process storing the same images. The fixture is a function-local static: the first benchmark to
// ask for it builds it before its timed loop, and its destructor deletes the whole folder at exit.
// Each benchmark keeps its own steady-clock total and leaves the mean in a shared map through
// record(). main divides each mean by that of zip, so without a zip result it prints no table.
extern char** environ;

namespace fs = std::filesystem;
using namespace vorn;

namespace {

constexpr int CARDS = 1000;

struct Fixture {
    fs::path root, session;
    std::vector<Card> cards;
    std::vector<std::string> image_paths;
    std::uintmax_t media_bytes = 0;

    Fixture() {
        root = make_private_temp_dir("vorn-bench-export-");
        session = root / "sessions" / "2025-03-14";
        fs::create_directories(session / "media");
        media::ensure_vips();
        std::mt19937 rng(20250314);
        // Uniform noise does not compress: about 200 KB per PNG, every image different.
        for (int i = 0; i < CARDS; ++i) {
            char id[17];
            // Sixteen hex digits and the terminating zero fill the 17 bytes; i = 1 gives
            // 000000005eed0001. The id is also the image's file name, so each card has an image of
            // its own.
            std::snprintf(id, sizeof id, "%016x", 0x5eed0000 + i);
            fs::path rel = fs::path("media") / (std::string(id) + ".png");
            // 258 x 258 x 3 is 199,692 bytes. libvips reads this buffer in place instead of
            // copying it, so the vector must stay alive and unchanged until pngsave returns.
            std::vector<unsigned char> pixels(258 * 258 * 3);
            for (auto& px : pixels) px = static_cast<unsigned char>(rng());
            vips::VImage rgb = vips::VImage::new_from_memory(pixels.data(), pixels.size(), 258, 258, 3, VIPS_FORMAT_UCHAR);
            rgb.pngsave((session / rel).c_str(), vips::VImage::option()->set("compression", 1));
            media_bytes += fs::file_size(session / rel);
            image_paths.push_back((session / rel).string());

            Card c;
            c.id = id;
            c.kind = i % 3 == 0 ? CardKind::basic : CardKind::cloze;
            c.text = "Card " + std::to_string(i) + " about {{c1::something}} and {{c2::more}}.";
            c.answer = "Answer " + std::to_string(i);
            c.section_title = "Chapter " + std::to_string(i / 50);
            c.extra = "Some extra detail for card " + std::to_string(i);
            c.tags = {"Subject::Topic " + std::to_string(i % 13), "Bench"};
            c.source.document = "Textbook.pdf";
            c.source.page_index = i;
            // Stored relative to the session folder, which build_package receives separately;
            // image_paths holds the full paths for zip.
            c.source.image = rel.string();
            cards.push_back(std::move(c));
        }
    }
    ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::map<std::string, double> seconds_per_run;

void record(const std::string& name, benchmark::State& st, double total) {
    // The check guards the division. A benchmark called more than once overwrites its entry, so
    // the last call counts.
    if (st.iterations() > 0) seconds_per_run[name] = total / static_cast<double>(st.iterations());
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_ExportFirst(benchmark::State& st) {
    auto& f = fixture();
    double total = 0;
    for (auto _ : st) {
        st.PauseTiming();
        // Has to be repeated in each iteration, because the export before it fills the folder
        // again. The pause keeps the deletion out of the library's time, and t0 is read only
        // afterwards.
        fs::remove_all(f.session / "media_staged");
        st.ResumeTiming();
        double t0 = now_s();
        build_package(f.cards, "Tavrin Inbox", {"Source"}, f.session, f.session / "vorn-2025-03-14.apkg");
        total += now_s() - t0;
    }
    st.counters["MB"] = static_cast<double>(f.media_bytes) / 1e6;
    record("ExportFirst", st, total);
}

void BM_ExportAgain(benchmark::State& st) {
    auto& f = fixture();
    // An untimed export fills the staging folder first, so the result does not depend on which
    // benchmarks ran earlier.
    build_package(f.cards, "Tavrin Inbox", {"Source"}, f.session, f.session / "vorn-2025-03-14.apkg");
    double total = 0;
    for (auto _ : st) {
        double t0 = now_s();
        build_package(f.cards, "Tavrin Inbox", {"Source"}, f.session, f.session / "vorn-2025-03-14.apkg");
        total += now_s() - t0;
    }
    record("ExportAgain", st, total);
}

void BM_ZipStoreFloor(benchmark::State& st) {
    auto& f = fixture();
    fs::path out = f.root / "floor.zip";
    std::vector<std::string> args{"zip", "-0", "-q", "-j", out.string()};
    args.insert(args.end(), f.image_paths.begin(), f.image_paths.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, so args must be complete before this loop:
    // adding to it later could move the strings and leave argv dangling.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    double total = 0;
    for (auto _ : st) {
        st.PauseTiming();
        // zip updates an archive that already exists, so a leftover file would change the work
        // being measured.
        fs::remove(out);
        st.ResumeTiming();
        double t0 = now_s();
        pid_t pid;
        // Searches PATH for zip and returns an error number instead of setting errno. Returning
        // early here skips record(), so a failed run adds no time.
        if (posix_spawnp(&pid, "zip", nullptr, nullptr, argv.data(), environ) != 0) {
            st.SkipWithError("zip is not installed");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        total += now_s() - t0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            st.SkipWithError("zip failed");
            return;
        }
    }
    record("ZipStoreFloor", st, total);
}

}  // namespace

BENCHMARK(BM_ZipStoreFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ExportAgain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ExportFirst)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto floor = seconds_per_run.find("ZipStoreFloor");
    // A floor entry means that the fixture already exists, so fixture() below builds nothing. The
    // map is sorted by name, and zip's own row shows a ratio of 1.00.
    if (floor != seconds_per_run.end() && floor->second > 0) {
        std::printf("\nmedia: %d PNGs, %.1f MB\n", CARDS, static_cast<double>(fixture().media_bytes) / 1e6);
        for (const auto& [name, s] : seconds_per_run)
            std::printf("%-14s %8.1f ms   ratio to zip -0 floor: %.2f\n", name.c_str(), s * 1e3, s / floor->second);
    }
    return 0;
}
