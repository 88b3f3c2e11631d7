// Vector search through the engine (default-database look-up, visibility filter, hit copy)
// against the bare vector index over the same graph, with and without that filter.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "core/env.h"
#include "engine/file/real_engine.h"
#include "hnsw/graph.h"
#include "support/temp_dir.h"

namespace orvanel::engine {
namespace {

constexpr uint16_t kDims = 64;
// The benchmarks step through the queries and start over after the last, so a result does not hang
// on one easy or hard query.
constexpr size_t kQueries = 256;
constexpr uint32_t kK = 10;

// ORVANEL_BENCH_VECTORS overrides the vector count.
uint64_t vector_count() {
    // Text that is not a number parses as 0. With fewer than kK vectors a search cannot return kK
    // hits, and the engine benchmark reports an error.
    if (const char* v = std::getenv("ORVANEL_BENCH_VECTORS")) return std::strtoull(v, nullptr, 10);
    return 50'000;
}

// Independent normal values favour no direction in space. The generator is passed by reference, so
// each call moves it on and gives a different vector.
std::vector<float> random_vector(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(kDims);
    for (float& x : v) x = normal(rng);
    return v;
}

struct Loaded {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    std::shared_ptr<RealEngine> engine;
    std::shared_ptr<Database> db;
    std::vector<std::vector<float>> queries;
};

// One engine over a fresh data folder, its default database filled by bulk vector-blob creates;
// no background work (maintenance and compaction off).
Loaded& loaded() {
    // Built on first use and never deleted, so no engine teardown runs at process exit. The object
    // owns the environment because the engine is opened with a pointer to it.
    static Loaded* l = [] {
        auto* out = new Loaded;
        out->env.set("ORVANEL_INDEX_MAINTENANCE_SECS", "0");
        out->env.set("ORVANEL_HNSW_COMPACTION_INTERVAL_SECS", "0");
        EngineOptions options;
        options.data_dir = out->dir.path() / "data";
        options.page_cache_bytes = 256ull << 20;
        options.vector_dims = kDims;
        auto engine = open_database_registry(options, OpenContext{.env = &out->env});
        if (!engine) std::abort();
        out->engine = *engine;
        // The fixed seed gives the same vectors and queries in every run with the same count.
        // Queries are drawn after the stored vectors, so they are new points and change when the
        // count does.
        std::mt19937 rng(17);
        const uint64_t n = vector_count();
        // The outer loop has no step of its own, since the inner one advances the count. For 2500
        // vectors it sends batches of 1000, 1000 and 500.
        for (uint64_t done = 0; done < n;) {
            std::vector<VectorBlobInput> batch;
            for (; done < n && batch.size() < 1000; ++done) {
                RecordHeader h;
                h.kind = RecordKind::VectorBlob;
                batch.push_back({h, Bytes{'v'}, random_vector(rng)});
            }
            if (!out->engine->bulk_create_vector_blobs(std::move(batch))) std::abort();
        }
        out->db = *out->engine->default_database();
        for (size_t i = 0; i < kQueries; ++i) out->queries.push_back(random_vector(rng));
        return out;
    }();
    return *l;
}

void BM_AnnSearch_Engine(benchmark::State& state) {
    Loaded& l = loaded();
    size_t i = 0;
    for (auto _ : state) {
        // The three benchmarks take the same queries in the same order, so their times can be
        // subtracted. This one minus the filtered index is the engine's own overhead, and filtered
        // minus unfiltered is the cost of the filter.
        auto hits = l.engine->ann_search(l.queries[i++ % kQueries], kK, kLatestAsOf);
        if (!hits || hits->size() != kK) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(hits);
    }
    state.counters["vectors"] = static_cast<double>(vector_count());
}
BENCHMARK(BM_AnnSearch_Engine)->Unit(benchmark::kMicrosecond);

void BM_AnnSearch_BareIndex(benchmark::State& state) {
    Loaded& l = loaded();
    // The reference stays valid because the loaded object holds the database for the rest of the
    // process. Nothing is written after loading, so all benchmarks search the same graph.
    const hnsw::Hnsw& graph = *l.db->ann->hnsw();
    size_t i = 0;
    for (auto _ : state) {
        auto hits = graph.search(l.queries[i++ % kQueries], kK);
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_AnnSearch_BareIndex)->Unit(benchmark::kMicrosecond);

// The bare index with the visibility filter the engine hands it.
void BM_AnnSearch_BareIndexFiltered(benchmark::State& state) {
    Loaded& l = loaded();
    const hnsw::Hnsw& graph = *l.db->ann->hnsw();
    // The predicate is left empty, so the filter carries only the time bound, the same latest
    // value that the engine benchmark passes.
    const hnsw::SearchFilter visible{.predicate = {}, .as_of = kLatestAsOf};
    size_t i = 0;
    for (auto _ : state) {
        auto hits = graph.search(l.queries[i++ % kQueries], kK, visible);
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_AnnSearch_BareIndexFiltered)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvanel::engine

BENCHMARK_MAIN();
