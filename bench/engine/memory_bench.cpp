// The in-memory engine's exact vector search over 100,000 vectors of 64 floats, k 10, against
// the floor under any exact scan: a dot-product loop over the same floats held contiguously,
// then a partial sort, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/memory/mock_engine.h"

namespace {

using namespace orvanel;

constexpr size_t kCount = 100'000;
constexpr size_t kDims = 64;
constexpr uint32_t kK = 10;

std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> out(n);
    for (float& f : out) f = dist(rng);
    return out;
}

const std::vector<float>& flat_vectors() {
    static const auto v = random_floats(kCount * kDims, 1);
    return v;
}

engine::MockEngine& filled_engine() {
    static auto* e = [] {
        auto* engine = new engine::MockEngine;
        std::vector<engine::VectorBlobInput> items;
        const auto& flat = flat_vectors();
        for (size_t i = 0; i < kCount; ++i) {
            RecordHeader h;
            h.kind = RecordKind::VectorBlob;
            items.push_back({h, {}, std::vector<float>(flat.begin() + i * kDims, flat.begin() + (i + 1) * kDims)});
        }
        if (engine->bulk_create_vector_blobs(std::move(items))->rids.size() != kCount) std::abort();
        return engine;
    }();
    return *e;
}

void BM_MemoryEngineAnnSearch(benchmark::State& state) {
    auto& engine = filled_engine();
    const auto query = random_floats(kDims, 2);
    for (auto _ : state) {
        auto hits = engine.ann_search(query, kK, engine::kLatestAsOf);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_MemoryEngineAnnSearch)->Unit(benchmark::kMillisecond);

// The baseline: one dot product per vector over contiguous floats, summed in eight lanes as the
// engine sums, then the k highest.
void BM_ContiguousDotProductPartialSort(benchmark::State& state) {
    const auto& flat = flat_vectors();
    const auto query = random_floats(kDims, 2);
    std::vector<std::pair<float, uint64_t>> scored(kCount);
    for (auto _ : state) {
        for (size_t i = 0; i < kCount; ++i) {
            const float* v = flat.data() + i * kDims;
            float lanes[8] = {};
            for (size_t d = 0; d < kDims; d += 8)
                for (size_t j = 0; j < 8; ++j) lanes[j] += query[d + j] * v[d + j];
            float dot = 0;
            for (float lane : lanes) dot += lane;
            scored[i] = {dot, i + 1};
        }
        std::partial_sort(scored.begin(), scored.begin() + kK, scored.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        benchmark::DoNotOptimize(scored.data());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ContiguousDotProductPartialSort)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
