// Loading a day of cards (the menu recounts on every refresh) and appending one card, each
// against a reference: reading the file and parsing every line into a card without the store's
// blank-line check and latest-version map; and a plain fopen/fputs/fclose append.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "vorn/base/fsutil.hpp"
#include "vorn/cards/session.hpp"

using namespace vorn;
namespace fs = std::filesystem;

namespace {

// The file holds more lines than this: each fourth card, from 0 to 1996, is written twice, which
// makes 2000 + 500 = 2500 lines.
constexpr int kCards = 2000;

// Owns the temporary application folder and the card file in it. The folder is created first, then
// ANKIVORN_HOME is pointed at it, and only after that is the session asked for its file path.
struct Day {
    fs::path root = make_private_temp_dir("vorn-bench-session-");
    Session session{"2025-03-14"};
    Day() {
        ::setenv("ANKIVORN_HOME", root.c_str(), 1);
        std::string lines;
        for (int i = 0; i < kCards; ++i) {
            Card c;
            c.section_title = "Thoracic Imaging - Patterns of Lung Disease";
            c.text = "Card " + std::to_string(i) + ": the {{c1::crazy-paving}} pattern \u2014 septal thickening";
            c.extra = "<b>Extra</b> detail for card " + std::to_string(i);
            c.tags = {"Thoracic::Patterns", "Physics"};
            c.source.document = "Core Radiology.pdf";
            c.source.page_index = i;
            // The id is computed from the text, the section title and the creation time, so it
            // comes after the first two are filled in.
            c.id = Card::new_id(c.text, c.section_title, c.created_at);
            lines += c.to_json() + "\n";
            if (i % 4 == 0) {  // every fourth card edited once
                // The edited line keeps the card's id and follows the first one, so loading has to
                // settle on the latest version, as it would after a real edit.
                c.personal_notes = "edited";
                lines += c.to_json() + "\n";
            }
        }
        // The lines are gathered in memory and written in one go, which avoids 2500 separate
        // appends.
        write_file_atomic(session.cards_path(), lines);
    }
    ~Day() { fs::remove_all(root); }
};

// Built on the first call and shared by all the benchmarks. Being a function-local static, it is
// destroyed at normal program exit, and its folder is removed then.
Day& day() {
    static Day d;
    return d;
}

void BM_SessionLoad(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(day().session.load());
}

// Reads the file again on each iteration, as a load from disk would. Both versions of an edited
// card stay in the list, so it ends with 2500 cards.
void BM_ReferenceParseLines(benchmark::State& st) {
    fs::path path = day().session.cards_path();
    for (auto _ : st) {
        std::string text = read_file(path);
        std::vector<Card> cards;
        size_t pos = 0;
        while (pos < text.size()) {
            // Relies on each line ending in a newline, which Day guarantees. Without one at the
            // end, find would return npos, pos would wrap to 0 and the loop would start over.
            size_t end = text.find('\n', pos);
            cards.push_back(Card::from_json(std::string_view(text).substr(pos, end - pos)));
            pos = end + 1;
        }
        benchmark::DoNotOptimize(cards);
    }
}

void BM_SessionAdd(benchmark::State& st) {
    day();  // the private application folder
    // A date of its own keeps the appended cards out of the file that the loading benchmarks read.
    // The reference append uses a third date, so neither append benchmark adds to the other's
    // file.
    Session s("2025-03-15");
    Card c;
    c.text = "appended";
    c.id = "0123456789abcdef";
    for (auto _ : st) s.add(c);
}

void BM_ReferenceAppend(benchmark::State& st) {
    day();
    Session s("2025-03-16");
    Card c;
    c.text = "appended";
    c.id = "0123456789abcdef";
    fs::path path = s.cards_path();
    for (auto _ : st) {
        std::FILE* f = std::fopen(path.c_str(), "a");
        // Turning the card into JSON is part of the timed loop, so the reference carries that cost
        // too and not just the file calls.
        std::string line = c.to_json() + "\n";
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
}

// Prints each benchmark's time as a ratio to its reference after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Keeps the time under the benchmark's name, and a later run of the same name replaces it.
        // Times are in each benchmark's own unit, so the two sides of a ratio must be registered
        // with the same one.
        for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Called after the last benchmark, when both times of a pair are known.
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("BM_SessionLoad", "BM_ReferenceParseLines");
        ratio("BM_SessionAdd", "BM_ReferenceAppend");
    }

private:
    void ratio(const std::string& a, const std::string& b) {
        // The names are checked before they are used as indexes, since indexing a map would insert
        // a missing one. A pair that is incomplete, for example because of a filter, prints
        // nothing.
        if (times_.count(a) && times_.count(b) && times_[b] > 0)
            std::printf("%s / %s = %.2f\n", a.c_str(), b.c_str(), times_[a] / times_[b]);
    }
    std::map<std::string, double> times_;
};

}  // namespace

// The names stay bare because no option here extends them. Adding UseRealTime or Iterations would
// append a suffix to the reported name, and the lookup by plain name in RatioReporter would no
// longer find it.
BENCHMARK(BM_SessionLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceParseLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionAdd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceAppend)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
