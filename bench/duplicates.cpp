// The duplicate check of one capture's 10 cards against an index of 100,000 collection notes (the
// target is under 10 ms), against the same check made by comparing each card with every note, and
// the time to build the index once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vorn/cards/duplicates.hpp"

using namespace vorn;

namespace {

// Measures an indexed duplicate lookup against a brute-force scan over the same synthetic notes
// and cards. The corpus and the shared index are function-local statics made on first use, and
// index() fills itself from corpus(). Beside the library's own timing, each benchmark sums
// steady-clock seconds and stores the mean in a shared map under its name. After the runs, main
// prints what it finds there, so a filtered run prints less.
constexpr int NOTES = 100000;
constexpr int CARDS = 10;

// Card-like sentences from a vocabulary of 30,000 words with a Zipf spread (frequency falling as
// 1/rank), the commonest content word about 1 word in 80, as in a learner's collection once
// the function words are set aside.
struct Corpus {
    std::vector<std::string> notes, cards;
    Corpus() {
        std::mt19937 rng(20251215);
        std::vector<std::string> vocab;
        // 100003 is prime and i stays below it, so the remainders all differ and no word repeats:
        // i = 1 gives w7919ase, i = 3 gives w23757itis.
        for (int i = 0; i < 30000; ++i) vocab.push_back("w" + std::to_string(i * 7919 % 100003) + (i % 3 ? "ase" : "itis"));
        const std::vector<std::string> glue{"the", "of", "is", "in", "a", "by", "with", "which", "what"};
        std::vector<double> weights;
        // The added 10 flattens the head of the curve: the weights sum to about 8.06, so the first
        // word gets 0.1 / 8.06, about 1 in 80.
        for (int i = 0; i < 30000; ++i) weights.push_back(1.0 / (10 + i));
        std::discrete_distribution<int> zipf(weights.begin(), weights.end());
        std::uniform_int_distribution<int> len(5, 14), g(0, static_cast<int>(glue.size()) - 1);
        auto sentence = [&] {
            std::string s = "The";
            const int n = len(rng);
            // With n = 5, k = 1 and 4 draw from glue and k = 0, 2 and 3 from vocab.
            for (int k = 0; k < n; ++k) s += " " + (k % 3 == 1 ? glue[g(rng)] : vocab[zipf(rng)]);
            return s + ".";
        };
        for (int i = 0; i < NOTES; ++i) notes.push_back(sentence());
        // Half the cards reword a note (word order), half are new.
        for (int i = 0; i < CARDS; ++i) {
            if (i % 2) {
                cards.push_back(sentence());
            } else {
                // The stride spreads the picks over the collection: i = 0, 2 and 4 take notes 0,
                // 15838 and 31676. The card loses the note's first word and gains markup, so it
                // equals no note character for character.
                std::string n = notes[static_cast<size_t>(i) * 7919 % NOTES];
                cards.push_back("<b>" + n.substr(n.find(' ') + 1) + "</b> {{c1::indeed}}");
            }
        }
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

DuplicateIndex& index() {
    static DuplicateIndex i = [] {
        DuplicateIndex built;
        for (const auto& n : corpus().notes) built.add(n, {DuplicateOrigin::Kind::collection, "", n});
        return built;
    }();
    return i;
}

// The library may call a benchmark several times while it settles the iteration count. Each call
// overwrites its entry, so the last one stands.
std::map<std::string, double> seconds;
int found_by_index = -1, found_by_scan = -1;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void BM_BuildIndex(benchmark::State& st) {
    double total = 0;
    for (auto _ : st) {
        double t0 = now_s();
        DuplicateIndex built;
        for (const auto& n : corpus().notes) built.add(n, {DuplicateOrigin::Kind::collection, "", n});
        benchmark::DoNotOptimize(built.size());
        // Added before built goes out of scope, so freeing the index is left out of this sum.
        total += now_s() - t0;
    }
    seconds["BuildIndex"] = total / static_cast<double>(st.iterations());
}

void BM_CheckTenCards(benchmark::State& st) {
    // Fetched before the loop so that the first call's index build is not timed.
    const DuplicateIndex& ix = index();
    double total = 0;
    for (auto _ : st) {
        double t0 = now_s();
        int found = 0;
        for (const auto& c : corpus().cards) found += ix.find(c).has_value();
        total += now_s() - t0;
        found_by_index = found;
    }
    seconds["CheckTenCards"] = total / static_cast<double>(st.iterations());
}

void BM_CompareWithEveryNote(benchmark::State& st) {
    double total = 0;
    for (auto _ : st) {
        double t0 = now_s();
        int found = 0;
        for (const auto& c : corpus().cards) {
            bool any = false;
            // Once any is true the similarity call is skipped, but a card without a match costs
            // all 100,000 comparisons. found counts cards, not matching pairs, so it can be set
            // beside found_by_index.
            for (const auto& n : corpus().notes) any = any || duplicate_similarity(c, n) >= NEAR_DUPLICATE_THRESHOLD;
            found += any;
        }
        total += now_s() - t0;
        found_by_scan = found;
    }
    seconds["CompareWithEveryNote"] = total / static_cast<double>(st.iterations());
}

}  // namespace

BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CheckTenCards)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CompareWithEveryNote)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto check = seconds.find("CheckTenCards");
    auto scan = seconds.find("CompareWithEveryNote");
    if (check != seconds.end()) {
        std::printf("\n%d cards against %d notes: %.2f ms (target: under 10 ms)\n", CARDS, NOTES, check->second * 1e3);
        if (scan != seconds.end())
            std::printf("comparing with every note: %.0f ms, ratio %.0f; both found %d and %d repeats\n",
                        scan->second * 1e3, scan->second / check->second, found_by_index, found_by_scan);
    }
    if (auto b = seconds.find("BuildIndex"); b != seconds.end())
        std::printf("building the index of %d notes once: %.0f ms\n", NOTES, b->second * 1e3);
    return 0;
}
