// Building the page texts of a long real book, against `mutool draw -F txt` on the same file;
// loading the page-text cache file (mapped), against parsing the same texts as the JSON array
// earlier versions stored; locating a passage with a warm cache, in process and as a whole
// `vorn pdf --text` run (which the launcher answers from the cache by itself).
//   bench_pdf_page_texts [google benchmark flags]
#include <filesystem>
#include <iostream>
#include <thread>

#include "bench/bench_support.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/pdf/pdfmeta.hpp"
#include "vorn/pdf/pdfmeta_internal.hpp"
#include "vorn/settings/config.hpp"

namespace fs = std::filesystem;
using namespace vorn;

namespace {

fs::path g_tmp;

// Filled by the mutool benchmark and printed by main. It stays 0 if that benchmark does not run.
double g_mutool_cpu = 0;  // seconds per run

void BM_MutoolDrawTxt(benchmark::State& st) {
    double cpu_total = 0;
    for (auto _ : st) {
        // Each child's CPU seconds land in a fresh variable and are added to the total. Three runs
        // of 1.1, 1.2 and 1.3 s give a mean of 1.2 s, shown as 1200 ms. Unlike the wall time, this
        // figure changes little when the machine is busy with other work.
        double cpu = 0;
        int rc = benchsupport::run({"mutool", "draw", "-q", "-F", "txt", "-o", (g_tmp / "mutool.txt").string(),
                                    benchsupport::long_pdf().string()}, &cpu);
        if (rc != 0) st.SkipWithError("mutool failed");
        cpu_total += cpu;
    }
    g_mutool_cpu = cpu_total / static_cast<double>(st.iterations());
    st.counters["child_cpu_ms"] = g_mutool_cpu * 1000;
}

void BM_PageTextsCold(benchmark::State& st) {
    std::string pdf = benchsupport::long_pdf().string();
    for (auto _ : st) {
        st.PauseTiming();
        // Removing the cache file with the clock paused makes each iteration start without it, and
        // the deletion itself is not counted.
        fs::remove(pdfmeta::page_text_cache_path(pdf));
        st.ResumeTiming();
        benchmark::DoNotOptimize(pdfmeta::_page_texts(pdf));
    }
}

// Calls the builder directly with a thread count of 1, so there is no cache file to remove first.
// Set beside the cold benchmark, it shows how much of the speed comes from using several threads.
void BM_PageTextsOneThread(benchmark::State& st) {
    std::string pdf = benchsupport::long_pdf().string();
    for (auto _ : st) benchmark::DoNotOptimize(pdfmeta::internal::build_page_texts(pdf, 1));
}

// Chosen by main from the book itself before the benchmarks run. The in-process search and the
// whole-program run look for the same passage, so their times can be compared.
std::string g_passage;

void BM_FindPageWarm(benchmark::State& st) {
    std::string pdf = benchsupport::long_pdf().string();
    // Loads the texts once before timing, so the loop measures the search with the cache in place.
    pdfmeta::_page_texts(pdf);
    for (auto _ : st) benchmark::DoNotOptimize(pdfmeta::find_page(pdf, g_passage));
}

// The JSON form: a SAX reader that collects the array's strings, as the earlier loader did.
struct TextArraySax : nlohmann::json_sax<Json> {
    // Receives the strings in document order, which makes the index in this list the zero-based
    // page index.
    std::vector<std::string> texts;
    // Returning false from a handler stops the parse and makes sax_parse return false. The
    // handlers for values other than strings and arrays do this, so a file of any other shape is
    // refused at the first value that does not fit.
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    // The parser hands over its own buffer by a non-const reference, so the text can be moved out
    // instead of copied, which matters with whole pages of text.
    bool string(string_t& v) override {
        texts.push_back(std::move(v));
        return true;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return false; }
    bool key(string_t&) override { return false; }
    bool end_object() override { return false; }
    // Depth is not checked, so strings in nested arrays are collected into the same flat list:
    // [["a"], "b"] gives a, b.
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Malformed input ends in a false result from sax_parse rather than an exception, and the
    // benchmark turns that into a reported error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

fs::path g_json_cache;

void BM_LoadCacheJson(benchmark::State& st) {
    for (auto _ : st) {
        // A new reader for each iteration starts with an empty list. The file is read inside the
        // loop too, so the time runs from file to usable strings, as it does for the mapped form.
        TextArraySax sax;
        std::string data = read_file(g_json_cache);
        if (!Json::sax_parse(data, &sax)) st.SkipWithError("JSON cache did not parse");
        benchmark::DoNotOptimize(sax.texts);
    }
}

void BM_LoadCacheCurrent(benchmark::State& st) {
    // The cache file must already exist here. main creates it by asking for the page texts before
    // the benchmarks start, and the path is worked out once, outside the timing.
    fs::path file = pdfmeta::page_text_cache_path(benchsupport::long_pdf().string());
    for (auto _ : st) {
        auto texts = pdfmeta::PageTexts::map_file(file);
        if (!texts) st.SkipWithError("cache did not map");
        benchmark::DoNotOptimize(texts);
    }
}

fs::path g_vorn;
double g_whole_run_cpu = 0;  // seconds per run

void BM_WholeRunWarm(benchmark::State& st) {
    // The argument list is built once, so the loop times the child process and not the copying of
    // the passage.
    const std::vector<std::string> args{g_vorn.string(), "pdf", benchsupport::long_pdf().string(), "--text",
                                        g_passage};
    double cpu_total = 0;
    for (auto _ : st) {
        double cpu = 0;
        if (benchsupport::run(args, &cpu, true) != 0) st.SkipWithError("vorn pdf --text failed");
        cpu_total += cpu;
    }
    g_whole_run_cpu = cpu_total / static_cast<double>(st.iterations());
    st.counters["child_cpu_ms"] = g_whole_run_cpu * 1000;
}

// The floor under any whole run on this machine: starting a program that does nothing.
void BM_ProcessStartTrue(benchmark::State& st) {
    for (auto _ : st) {
        if (benchsupport::run({"/bin/true"}, nullptr, true) != 0) st.SkipWithError("/bin/true failed");
    }
}

}  // namespace

// Benchmarks run in the order they are registered. The ones that need the cache file come before
// the cold build, which deletes it and has it built again.
BENCHMARK(BM_LoadCacheJson)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_LoadCacheCurrent)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_WholeRunWarm)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_ProcessStartTrue)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_MutoolDrawTxt)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// The builder may use several threads, so CPU time is taken for the whole process. Counting only
// the calling thread would leave out the work of the others.
BENCHMARK(BM_PageTextsCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_PageTextsOneThread)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_FindPageWarm)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!benchsupport::have_long_pdf()) return 0;
    g_tmp = make_private_temp_dir("bench-pdftext");
    // Must come before the first use of the page texts, so that the cache this program creates and
    // deletes belongs to its own temporary folder.
    setenv("ANKIVORN_HOME", (g_tmp / "home").c_str(), 1);
    std::string pdf = benchsupport::long_pdf().string();

    // The passage to locate: words from the middle of a page far into the book.
    auto texts = pdfmeta::_page_texts(pdf);
    // A zero-based index: for 1321 pages, 1321 * 3 / 4 = 990, which is printed as page 991. The
    // page that find_page returns counts from 1, so the two printed numbers agree when the search
    // finds the page the passage came from.
    size_t page = texts.size() * 3 / 4;
    std::string& t = texts[page];
    // Starts a third of the way into the page and takes at most 300 bytes. A page of 3000 bytes
    // gives bytes 1000 to 1299, and a shorter page gives what is left of it.
    g_passage = t.substr(t.size() / 3, 300);
    auto found = pdfmeta::find_page(pdf, g_passage);
    std::cout << "pages: " << texts.size() << "; passage from page " << page + 1 << " found on page "
              << (found ? std::to_string(found->first) : "none") << "\n";
    // hardware_concurrency may return 0 when the count is not known, or 1 on a small machine.
    // Asking for at least 2 keeps the comparison between one thread and several. The result is
    // only printed, and a difference does not stop the run.
    bool identical = pdfmeta::internal::build_page_texts(pdf, 1) ==
                     pdfmeta::internal::build_page_texts(pdf, std::max(2u, std::thread::hardware_concurrency()));
    std::cout << "parallel build identical to one-thread build: " << (identical ? "yes" : "NO") << "\n";
    g_json_cache = g_tmp / "pdftext-earlier.json";
    // Written from the same texts that the page-text cache was made for, so the two loading
    // benchmarks deal with the same content and differ only in the form of the file.
    write_file_atomic(g_json_cache, dump_small(Json(texts)));
    // The command-line program beside this benchmark's folder: build/bench/.. -> build/vorn/cli/vorn.
    g_vorn = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vorn" / "cli" / "vorn";

    benchsupport::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double mutool = reporter.of("BM_MutoolDrawTxt");
    // The mutool time divides both ratios below, so they are left out when it is zero.
    if (mutool > 0) {
        std::cout << "ratio _page_texts / mutool draw -F txt: " << reporter.of("BM_PageTextsCold") / mutool
                  << " (target <= 0.7)\n";
        std::cout << "ratio one-thread build / mutool: " << reporter.of("BM_PageTextsOneThread") / mutool << "\n";
        std::cout << "mutool CPU per run: " << g_mutool_cpu * 1000 << " ms (wall times above depend on other load)\n";
    }
    std::cout << "find_page warm: " << reporter.of("BM_FindPageWarm") * 1000 << " ms (target < 30 ms)\n";
    if (double cur = reporter.of("BM_LoadCacheCurrent"); cur > 0)
        std::cout << "cache load: JSON " << reporter.of("BM_LoadCacheJson") * 1000 << " ms, current form " << cur * 1000
                  << " ms, ratio JSON / current: " << reporter.of("BM_LoadCacheJson") / cur << "\n";
    // Subtracting the time of /bin/true from the whole run gives a rough idea of what the program
    // adds to the bare cost of starting a process.
    std::cout << "whole warm `vorn pdf --text` run: " << reporter.of("BM_WholeRunWarm") * 1000
              << " ms (target < 60 ms), of which CPU " << g_whole_run_cpu * 1000
              << " ms (wall time depends on other load); starting /bin/true on this machine: "
              << reporter.of("BM_ProcessStartTrue") * 1000 << " ms\n";
    benchmark::Shutdown();
    fs::remove_all(g_tmp);
    return 0;
}
