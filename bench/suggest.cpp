// Tag suggestion over a 20,000-tag hierarchy: the indexed `suggest` against the straightforward
// version that tokenises every tag on every call. Prints both times, their ratio, and whether the
// results are identical.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "vorn/tags/tagtree.hpp"

using namespace vorn::tagtree;
using Tags = std::vector<std::string>;

namespace {

const char* WORDS[] = {"Mitral", "Stenosis", "Aortic", "Valve", "Murmur", "Cardio", "Pulmonary", "Embolism", "Renal",
                       "Failure", "Acute", "Chronic", "Hepatic", "Cirrhosis", "Neuro", "Stroke", "Ischemic",
                       "Hemorrhagic", "Pharm", "Antibiotics", "Beta", "Lactam", "Diabetes", "Insulin", "Thyroid",
                       "Anatomy", "Physiology", "Pathology", "Imaging", "Fracture", "Pediatric", "Infection",
                       "Oncology", "Lymphoma", "Leukemia", "Anemia", "Coagulation", "Sepsis", "Shock", "Asthma"};

std::string level_name(std::mt19937& rng) {
    std::uniform_int_distribution<int> w(0, std::size(WORDS) - 1), n(1, 3), style(0, 2);
    int count = n(rng);
    std::string out;
    int s = style(rng);
    for (int i = 0; i < count; ++i) {
        if (i && s == 1) out += '_';
        out += WORDS[w(rng)];
    }
    return out;
}

Tags make_hierarchy(size_t count) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> depth(3, 6), page(10, 999), kind(0, 19);
    Tags tags;
    while (tags.size() < count) {
        int d = depth(rng);
        std::string tag = "#Root" + std::to_string(rng() % 4);
        for (int i = 1; i < d - 1; ++i) tag += "::" + level_name(rng);
        tag += "::" + (kind(rng) == 0 ? std::to_string(page(rng)) : level_name(rng));
        tags.push_back(tag);
    }
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

// The straightforward algorithm, tokenising every tag again on every call.
Tags suggest_reference(const Tags& tags, const std::string& query, const std::string& root, size_t k) {
    auto q = _tokens(query);
    if (q.empty()) return {};
    std::vector<std::pair<double, std::string>> scored;
    for (const auto& tag : topical(tags)) {
        if (!root.empty() && tag.rfind(root, 0) != 0) continue;
        auto levels = split_levels(tag);
        double L = static_cast<double>(levels.size()), score = 0.0;
        for (size_t i = 0; i < levels.size(); ++i) {
            int h = 0;
            for (const auto& t : _tokens(levels[i])) h += q.count(t) ? 1 : 0;
            if (h > 0) score += h * (1.0 + 0.5 * static_cast<double>(i) / L);
        }
        if (score > 0) {
            for (const auto& t : _tokens(levels.back()))
                if (!q.count(t)) score -= 0.6;
            scored.emplace_back(score - 0.01 * L, tag);
        }
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Tags out;
    for (size_t i = 0; i < scored.size() && i < k; ++i) out.push_back(scored[i].second);
    return out;
}

const Tags& hierarchy() {
    static const Tags tags = make_hierarchy(20000);
    return tags;
}

const std::vector<std::string> QUERIES = {
    "Mitral stenosis murmur heard at the apex", "Acute renal failure after contrast imaging",
    "Beta lactam antibiotics and penicillin allergy", "Ischemic stroke in diabetes", "Lymphoma staging"};

void BM_SuggestIndexed(benchmark::State& st) {
    size_t i = 0;
    for (auto _ : st) benchmark::DoNotOptimize(suggest(hierarchy(), QUERIES[i++ % QUERIES.size()], std::nullopt, 4));
}

void BM_SuggestStraightforward(benchmark::State& st) {
    size_t i = 0;
    for (auto _ : st) benchmark::DoNotOptimize(suggest_reference(hierarchy(), QUERIES[i++ % QUERIES.size()], "", 4));
}

template <typename F>
double ms_per_call(F&& f, int calls) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f(i);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / calls;
}

}  // namespace

BENCHMARK(BM_SuggestIndexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuggestStraightforward)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    const Tags& tags = hierarchy();
    bool identical = true;
    for (const auto& q : QUERIES)
        for (const std::string root : {"", "#Root1", "#Root2::Mitral"})
            identical &= suggest(tags, q, root.empty() ? std::nullopt : std::optional<std::string>(root), 4) ==
                         suggest_reference(tags, q, root, 4);
    suggest(tags, QUERIES[0], std::nullopt, 4);  // index built once per tag list
    double fast = ms_per_call([&](int i) { suggest(tags, QUERIES[i % QUERIES.size()], std::nullopt, 4); }, 200);
    double slow = ms_per_call([&](int i) { suggest_reference(tags, QUERIES[i % QUERIES.size()], "", 4); }, 10);
    std::printf("tags: %zu  suggest: %.3f ms/call  straightforward: %.3f ms/call  ratio: %.3f  identical: %s\n",
                tags.size(), fast, slow, fast / slow, identical ? "yes" : "NO");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return identical ? 0 : 1;
}
