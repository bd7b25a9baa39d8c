// Cards from a page range of a long real book (the PGF manual, 1,321 pages):
//   PrepareCached: choosing 100 pages, reading them from the warm page-text cache, their chapters
//     and kinds, and batching them (target under 50 ms);
//   PrepareUncached: the same with no page-text cache, against `mutool draw -F txt` of those 100
//     pages (target at most 0.7 of it);
//   DryRunWhole: a whole `vorn gen --pages --dry-run` run, warm cache, for what a learner waits;
//   Parallel: a 40-page range sent to a stand-in card service that answers after a fixed delay,
//     two requests in flight against one at a time (target at most 0.55 of it).
//   bench_page_range [google benchmark flags]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "bench/bench_support.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/chapters/batches.hpp"
#include "vorn/chapters/book.hpp"
#include "vorn/chapters/journal.hpp"
#include "vorn/chapters/page_run.hpp"
#include "vorn/chapters/page_selection.hpp"
#include "vorn/pdf/pdfmeta.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::chapters;

namespace {

// Both ends count, so this is 699 - 600 + 1 = 100 pages. The mutool run and the dry run build
// their range from the same two numbers, which keeps the comparison on the same pages.
constexpr int FIRST = 600, LAST = 699;      // the 100 pages prepared
constexpr int RANGE_FIRST = 300, RANGE_LAST = 339;  // the 40 pages sent
// With N requests sent one at a time the delays alone take N * 150 ms, and with two in flight
// about half of that. The ideal ratio is therefore 0.5, and the target of 0.55 leaves a little for
// the work around the waiting.
constexpr int DELAY_MS = 150;               // the stand-in's answer time

fs::path g_tmp;
std::string g_pdf;

// Opening the book and resolving the page numbers happen in here, so both preparation benchmarks
// time them along with the reading and batching. The range is passed as text, such as "600-699",
// and is resolved against the page count of the opened book.
std::vector<Batch> prepare(int first, int last) {
    const Book book = Book::open(g_pdf);
    const std::vector<int> pages = pages_by_number(std::to_string(first) + "-" + std::to_string(last), book.page_count);
    return make_batches(read_pages(book, pages, 1600).pages, limits_for_depth("standard"));
}

void BM_PrepareCached(benchmark::State& st) {
    // Asking for the page texts once before the loop keeps the cost of building the cache out of
    // the timed iterations.
    pdfmeta::_page_texts(g_pdf);
    size_t batches = 0;
    for (auto _ : st) batches = prepare(FIRST, LAST).size();
    st.counters["batches"] = static_cast<double>(batches);
}

void BM_PrepareUncached(benchmark::State& st) {
    for (auto _ : st) {
        st.PauseTiming();
        // The file has to go before each iteration, because the one before may have written it
        // again. The removal is done with the clock paused, and a file that is not there is no
        // error for fs::remove.
        fs::remove(pdfmeta::page_text_cache_path(g_pdf));
        st.ResumeTiming();
        benchmark::DoNotOptimize(prepare(FIRST, LAST));
    }
}

// The time covers starting the mutool process and writing its output as well as the extraction.
// The output file is the same on each iteration, so runs do not pile up in the temporary folder.
void BM_MutoolDrawTxt100(benchmark::State& st) {
    const std::string range = std::to_string(FIRST) + "-" + std::to_string(LAST);
    for (auto _ : st)
        if (benchsupport::run({"mutool", "draw", "-q", "-F", "txt", "-o", (g_tmp / "mutool.txt").string(), g_pdf, range}) != 0)
            st.SkipWithError("mutool failed");
}

fs::path g_vorn;

void BM_DryRunWhole(benchmark::State& st) {
    // The texts are prepared in this process, but the timed work runs in a child. The two can
    // share a cache because main sets ANKIVORN_HOME before either starts.
    pdfmeta::_page_texts(g_pdf);
    const std::string range = std::to_string(FIRST) + "-" + std::to_string(LAST);
    for (auto _ : st)
        if (benchsupport::run({g_vorn.string(), "gen", g_pdf, "--pages", range, "--dry-run"}, nullptr, true) != 0)
            st.SkipWithError("vorn gen --dry-run failed");
}

// The stand-in card service: one card per marked page, after a fixed delay.
class Service {
public:
    Service() {
        // The handler is registered before the server starts listening, so no request can arrive
        // without a route. The server library runs handlers on a pool of threads, so two requests
        // can wait out their delays at the same time, which is what the parallel benchmark
        // measures.
        server_.Post("/v1/generate", [](const httplib::Request& req, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(DELAY_MS));
            const Json body = Json::parse(req.body);
            const std::string text = body["text"].get<std::string>();
            Json cards = Json::array();
            // The search text includes the line break, so a marker counts only at the start of a
            // line that follows another. Each search resumes one character after the last hit.
            for (size_t at = text.find("\n[[page "); at != std::string::npos; at = text.find("\n[[page ", at + 1)) {
                // The marker text, line break included, is 8 characters long. With a hit at 10 in
                // "\n[[page 300]]" the label starts at 18 and the brackets close at 21, so the
                // length is 21 - 10 - 8 = 3 and the label is "300".
                const std::string page = text.substr(at + 8, text.find("]]", at) - at - 8);
                cards.push_back({{"kind", "cloze"}, {"section_title", "S"}, {"text", "{{c1::x}}"},
                                 {"extra", "[[page " + page + "]]"}, {"confidence", 0.9}});
            }
            // A braced list whose elements are all pairs starting with a string becomes a JSON
            // object, so this is one object under "generation" with three keys, while cards stays
            // the array built above.
            Json reply = {{"generation", {{"cards", cards}, {"source_summary", "s"}, {"hint_addressed", true}}}};
            res.set_content(reply.dump(), "application/json");
        });
        // Binding comes before the thread starts, so the port the system picked is already stored
        // when the constructor returns. Listening blocks until the server is stopped and therefore
        // needs its own thread. The wait at the end means that a constructed Service already
        // accepts requests.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    // Stopping makes the listening call return, and only then can the join finish. Destroying the
    // thread object while it is still joinable would end the program.
    ~Service() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// Points at the Service that lives in main and does not own it. It is set before the benchmarks
// run, and send_range uses it without a null check.
Service* g_service = nullptr;
// Holds the request count of the latest send_range iteration, from whichever of the two sending
// benchmarks ran last. main prints it beside the ratio.
size_t g_requests = 0;

void send_range(benchmark::State& st, int parallel) {
    // The book is opened and its page numbers resolved once, outside the timing. Reading the
    // pages, batching them and handling the journal are inside the loop and count equally for both
    // settings.
    const Book book = Book::open(g_pdf);
    const std::vector<int> pages =
        pages_by_number(std::to_string(RANGE_FIRST) + "-" + std::to_string(RANGE_LAST), book.page_count);
    RunRequest request;
    request.document = book.document;
    request.config.provider = "hosted";
    request.config.server = g_service->url();
    SendPolicy policy;
    policy.parallel = parallel;
    // Nothing here sets this flag, so a run is not interrupted by it.
    std::atomic<bool> stop{false};
    for (auto _ : st) {
        const auto batches = make_batches(read_pages(book, pages, 1600).pages, limits_for_depth("standard"));
        Journal journal = Journal::open(RunIdentity::of(g_pdf, pages, "textbook", "standard", "", false), true);
        // The identity is the same for each iteration and for both settings, so the journal is
        // restarted before the run, to have the batches sent again rather than carried over from
        // an earlier iteration.
        journal.restart();
        const RunOutcome outcome = run_batches(book, batches, request, journal, nullptr, policy, {}, stop);
        // Only the first failure's message is reported. A run with failed batches would not be a
        // fair time for the whole range.
        if (!outcome.failed.empty()) st.SkipWithError(outcome.failed.front().second.c_str());
        g_requests = outcome.requests;
    }
    st.counters["requests"] = static_cast<double>(g_requests);
}

void BM_SendOneAtATime(benchmark::State& st) { send_range(st, 1); }
void BM_SendTwoInFlight(benchmark::State& st) { send_range(st, 2); }

}  // namespace

// Real time is used throughout because much of the work happens in child processes, other threads
// or plain waiting, which the CPU time of the benchmark's own thread does not show. main looks
// results up by these function names, so a renamed benchmark must be renamed there too.
BENCHMARK(BM_PrepareCached)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_MutoolDrawTxt100)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PrepareUncached)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DryRunWhole)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SendOneAtATime)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SendTwoInFlight)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Without the long book there is nothing to measure, and the program ends with success instead
    // of an error.
    if (!benchsupport::have_long_pdf()) return 0;
    g_tmp = make_private_temp_dir("bench-page-range");
    // Set before the first page text is asked for and before any child starts, so that application
    // files go to the temporary folder.
    setenv("ANKIVORN_HOME", (g_tmp / "home").c_str(), 1);
    g_pdf = benchsupport::long_pdf().string();
    // Goes from this program's own location to the command-line one: build/bench/bench_page_range
    // gives build, then build/vorn/cli/vorn. The link under /proc exists on Linux.
    g_vorn = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vorn" / "cli" / "vorn";
    Service service;
    g_service = &service;

    benchsupport::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::cout << "preparing the batches of 100 cached pages: " << reporter.of("BM_PrepareCached") * 1000
              << " ms (target < 50 ms)\n";
    // The mutool time is the divisor, so no ratio is printed when it is zero.
    if (double mutool = reporter.of("BM_MutoolDrawTxt100"); mutool > 0)
        std::cout << "ratio uncached preparation / mutool draw -F txt of the 100 pages: "
                  << reporter.of("BM_PrepareUncached") / mutool << " (target <= 0.7)\n";
    std::cout << "whole `vorn gen --pages --dry-run` of 100 cached pages: " << reporter.of("BM_DryRunWhole") * 1000
              << " ms\n";
    if (double one = reporter.of("BM_SendOneAtATime"); one > 0)
        std::cout << "ratio 40 pages (" << g_requests << " requests) two in flight / one at a time: "
                  << reporter.of("BM_SendTwoInFlight") / one << " (target <= 0.55)\n";
    benchmark::Shutdown();
    g_service = nullptr;
    fs::remove_all(g_tmp);
    return 0;
}
