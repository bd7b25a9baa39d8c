// Writing and reading the card line, against plain nlohmann dump/parse of the same object.
#include <benchmark/benchmark.h>

#include "vorn/cards/schema.hpp"

using namespace vorn;

namespace {

// The sample mixes characters that JSON must escape (quotes and a newline in `extra`) with
// multi-byte ones in `text`. All four benchmarks start from it, so a change here shifts every
// figure.
Card sample_card() {
    Card c;
    c.id = "0123456789abcdef";
    c.text = "The {{c1::left anterior descending}} artery supplies the anterior wall \u2014 \u00e9l\u00e8ve.";
    c.extra = "<img src=\"x.png\"> Some extra detail on two lines.\nSecond line.";
    c.tags = {"Cardiology::Coronary_Arteries::LAD", "Anatomy::Heart"};
    c.source.document = "Cardiac Imaging.pdf";
    c.source.page_index = 214;
    c.source.page_label = "198";
    c.source.breadcrumb = "Chapter 7 - Coronary anatomy";
    return c;
}

// The card is built before the loop, so only the writing is timed.
void BM_CardToJson(benchmark::State& st) {
    Card c = sample_card();
    for (auto _ : st) benchmark::DoNotOptimize(c.to_json());
}

// `to_object()` also runs before the loop: this figure is the dump alone, without the step from
// card to object.
void BM_ReferenceDump(benchmark::State& st) {
    Json j = sample_card().to_object();
    for (auto _ : st) benchmark::DoNotOptimize(j.dump());
}

// The input is the writer's own output, the same line that BM_ReferenceParse reads.
void BM_CardFromJson(benchmark::State& st) {
    std::string line = sample_card().to_json();
    for (auto _ : st) benchmark::DoNotOptimize(Card::from_json(line));
}

void BM_ReferenceParse(benchmark::State& st) {
    std::string line = sample_card().to_json();
    for (auto _ : st) benchmark::DoNotOptimize(Json::parse(line));
}

}  // namespace

BENCHMARK(BM_CardToJson);
BENCHMARK(BM_ReferenceDump);
BENCHMARK(BM_CardFromJson);
BENCHMARK(BM_ReferenceParse);
BENCHMARK_MAIN();
