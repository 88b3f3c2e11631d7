// Vector-index persistence and compaction: opening 100,000 vectors from the node log against
// inserting them again, node-log bytes per insert, and search latency while a compaction pass
// runs against an idle index.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "hnsw/ann_index.h"
#include "page/page_cache.h"
#include "support/temp_dir.h"

namespace orvanel::hnsw {
namespace {

// Fills Int8 indexes with clustered random vectors and times opening, inserting and searching.
// store() builds the logged folder once: BM_OpenFromNodeLog opens it afresh in each iteration, and
// BM_ReinsertAll inserts the same vectors into an index without a folder, so the first of the two
// to run pays for the build before its timed loop. BM_SearchLatency uses an index of its own, and
// its results are the counters, since its single iteration lasts as long as the sampling window.
constexpr uint16_t kDims = 64;
constexpr size_t kVectors = 100'000;

// Draws 64 centres with spread 1.0 and scatters points around them with spread 0.2, so vectors
// have near neighbours. The centres come from the same generator as the points: one seed gives the
// same data again, another seed gives other centres too.
std::vector<std::vector<float>> make_data(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> wide(0.0f, 1.0f), narrow(0.0f, 0.2f);
    std::vector<std::vector<float>> centres(64, std::vector<float>(kDims));
    for (auto& c : centres) {
        for (float& x : c) x = wide(rng);
    }
    std::vector<std::vector<float>> out(n, std::vector<float>(kDims));
    for (auto& v : out) {
        const auto& c = centres[rng() % centres.size()];
        for (size_t d = 0; d < kDims; ++d) v[d] = c[d] + narrow(rng);
    }
    return out;
}

// The header depends on the id alone, so the open can be handed the same header that the insert
// got without keeping a table.
RecordHeader header_for(uint64_t id) {
    RecordHeader h;
    h.rid = Rid(id);
    h.kind = RecordKind::VectorBlob;
    return h;
}

std::shared_ptr<page::PageManager> open_pages(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return page::PageManager::with_own_cache(dir, page::make_database_id("bench"), 1024);
}

// One database folder with 100,000 vectors written through the node log, built once.
struct LoggedStore {
    orvanel::testing::TempDir dir;
    std::vector<std::vector<float>> data = make_data(kVectors, 7);
    uint64_t log_bytes = 0;
    // Covers the inserts and the write-backs between them, not making the data or the final
    // manifest and page flush.
    double insert_seconds = 0;

    LoggedStore() {
        auto pages = open_pages(dir / "paged-records");
        auto index = build_ann_index(kDims, dir / "indexes", HnswCodecKind::Int8);
        (void)index->attach_persistence(pages, dir / "indexes");
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < data.size(); ++i) {
            index->hnsw()->insert(i + 1, header_for(i + 1), data[i]);
            // Runs after inserts 8,192, 16,384 and so on up to 98,304; the last 1,696 vectors are
            // left to the flush after the loop.
            if (i % 8192 == 8191) (void)pages->flush();  // dirty pages stay cached until written back
        }
        insert_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        (void)index->hnsw()->flush_manifest();
        (void)pages->flush();
        log_bytes = index->node_log()->end();
    }
};

LoggedStore& store() {
    static LoggedStore s;
    return s;
}

// Arg: percent of the records deleted since their node was logged; the open leaves them out
// and relinks the nodes that listed them.
void BM_OpenFromNodeLog(benchmark::State& state) {
    LoggedStore& s = store();
    const uint64_t deleted_pct = static_cast<uint64_t>(state.range(0));
    const LiveHeader live = [deleted_pct](uint64_t id) -> std::optional<RecordHeader> {
        // The product modulo 100 picks the same ids on each open: with 20 percent, id 5 gives 5
        // and is dropped, id 1 gives 61 and stays. Since 61 shares no factor with 100, each run of
        // 100 consecutive ids loses exactly 20. The product stays far below 64 bits for these ids.
        if ((id * 2654435761u) % 100 < deleted_pct) return std::nullopt;
        return header_for(id);
    };
    uint64_t loaded = 0;
    for (auto _ : state) {
        // Making the manager and the index, and releasing them at the end of the iteration, is
        // part of the measured time.
        auto pages = open_pages(s.dir / "paged-records");
        auto index = build_ann_index(kDims, s.dir / "indexes", HnswCodecKind::Int8);
        PersistenceOutcome out = index->open_persistence(pages, s.dir / "indexes", live);
        loaded = out.node_count;
        benchmark::DoNotOptimize(out);
    }
    state.counters["nodes"] = static_cast<double>(loaded);
    state.counters["log_bytes_per_insert"] = static_cast<double>(s.log_bytes) / kVectors;
    state.counters["log_MiB"] = static_cast<double>(s.log_bytes) / (1 << 20);
}
BENCHMARK(BM_OpenFromNodeLog)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ReinsertAll(benchmark::State& state) {
    LoggedStore& s = store();
    for (auto _ : state) {
        auto index = build_ann_index(kDims, std::nullopt, HnswCodecKind::Int8);
        for (size_t i = 0; i < s.data.size(); ++i) index->hnsw()->insert(i + 1, header_for(i + 1), s.data[i]);
        benchmark::DoNotOptimize(index->hnsw()->len());
    }
    state.counters["insert_with_log_s"] = s.insert_seconds;
}
BENCHMARK(BM_ReinsertAll)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// p50, p99 and max of single searches (k 10), idle or while compaction passes run back to back.
void BM_SearchLatency(benchmark::State& state) {
    const bool compacting = state.range(0) != 0;
    constexpr size_t kGraph = 30'000;
    auto data = make_data(kGraph, 3);
    auto queries = make_data(2000, 4);
    auto index = build_ann_index(kDims, std::nullopt, HnswCodecKind::Int8);
    for (size_t i = 0; i < kGraph; ++i) index->hnsw()->insert(i + 1, header_for(i + 1), data[i]);
    std::vector<double> micros;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> passes{0};
        std::thread compactor;
        if (compacting) {
            compactor = std::thread([&] {
                uint64_t next = 1;
                // The flag is read only between passes, so the join below waits for a pass in
                // progress, and the passes counter can end above three.
                while (!stop) {
                    // Tombstones so that every pass rebuilds the graph.
                    for (int j = 0; j < 300; ++j, next = next % kGraph + 1) index->hnsw()->delete_node(next);
                    index->compactor()->compact_once();
                    ++passes;
                }
            });
        }
        micros.clear();
        // Idle: three seconds. Compacting: until three whole passes (copy and replacement) are done.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        auto more = [&] { return compacting ? passes.load() < 3 : std::chrono::steady_clock::now() < until; };
        for (size_t q = 0; more(); ++q) {
            auto t0 = std::chrono::steady_clock::now();
            auto hits = index->hnsw()->search(queries[q % queries.size()], 10);
            auto t1 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(hits);
            micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        stop = true;
        if (compactor.joinable()) compactor.join();
        state.counters["passes"] = static_cast<double>(passes.load());
    }
    std::sort(micros.begin(), micros.end());
    // Picks by rank without interpolation, so the samples must be sorted first: 2,000 samples give
    // indexes 1,000 and 1,980.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
    state.counters["searches"] = static_cast<double>(micros.size());
}
BENCHMARK(BM_SearchLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvanel::hnsw

BENCHMARK_MAIN();
