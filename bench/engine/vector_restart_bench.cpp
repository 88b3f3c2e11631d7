// A vector load and its restarts: N vectors of 64 values (ORVANEL_BENCH_VECTORS, default
// 100,000) bulk-created through the engine with its runtime, searched, stopped cleanly (index
// flush, then close), and opened again. Each iteration times the open up to its return (where
// the server reports ready) and compares the first 1,000 searches after it with the same
// searches before the stop. Counters: the node log and manifest against the raw vector bytes,
// the close's time, recall@10 and the share of identical answers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/log.h"
#include "engine/file/close.h"
#include "engine/file/open.h"
#include "engine/file/ops/vector_ops.h"
#include "page/bucket.h"
#include "page/buckets.h"
#include "rt/runtime.h"
#include "support/temp_dir.h"

namespace orvanel::engine {
namespace {

constexpr size_t kDims = 64;
constexpr size_t kQueries = 1000;
const std::string kName = "bench";

// An unset variable gives the default, while text that is not a number gives 0.
size_t vector_count() {
    const char* v = std::getenv("ORVANEL_BENCH_VECTORS");
    return v ? std::strtoull(v, nullptr, 10) : 100'000;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The constructor does the whole first life of the database: load, search, stop. Its steps must
// keep their order, because the sizes and answers it records are compared across the stop.
struct Fixture {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    std::vector<std::vector<float>> queries;
    // Answers from before the stop, one list per query and in query order, so index i here belongs
    // to query i.
    std::vector<std::vector<AnnHit>> before;
    size_t n = vector_count();
    double load_ms = 0, close_ms = 0;
    uint64_t log_bytes_before_close = 0, index_bytes_after_close = 0;

    Fixture() {
        log::install(std::make_shared<log::JsonLineSink>(stderr), log::Filter::at(log::Level::Error));
        // The runtime must outlive the database opened with it, so it is shut down only after the
        // database has been let go.
        auto runtime = rt::Runtime::build({.io_threads = 1, .cheap_threads = 1, .blocking_min_threads = 2}).value();
        std::mt19937 rng(7);
        std::normal_distribution<float> d;
        auto row = [&] {
            std::vector<float> v(kDims);
            for (float& x : v) x = d(rng);
            return v;
        };
        auto db = open(&runtime).value();
        const auto start = std::chrono::steady_clock::now();
        for (size_t done = 0; done < n;) {
            std::vector<VectorBlobInput> batch;
            for (; batch.size() < 1000 && done < n; ++done) {
                VectorBlobInput item;
                item.header.kind = RecordKind::VectorBlob;
                item.vector = row();
                // The body repeats the vector as raw bytes, 64 * 4 = 256 of them. The copy is made
                // before the item is moved into the batch.
                item.body.resize(kDims * 4);
                std::memcpy(item.body.data(), item.vector.data(), item.body.size());
                batch.push_back(std::move(item));
            }
            if (!bulk_create_vector_blobs(*db, std::move(batch), MonoClock::now())) std::abort();
        }
        load_ms = ms_since(start);
        // Drawn from the same seeded generator after the load, so the queries are repeatable and
        // are not copies of stored vectors.
        for (size_t i = 0; i < kQueries; ++i) queries.push_back(row());
        before = search(*db);
        // Taken before the flush and the close, so the counters can show how much the stop changes
        // the log.
        log_bytes_before_close = std::filesystem::file_size(node_log());
        // The close time covers the index flush as well as the close. The flush result is ignored,
        // but a failed close aborts, since the restart would no longer follow a clean stop.
        const auto closing = std::chrono::steady_clock::now();
        (void)flush_indexes(*db);
        if (!close_database(*db)) std::abort();
        close_ms = ms_since(closing);
        db.reset();
        runtime.shutdown();
        // Read once the database is gone and the runtime is down, so nothing is still writing to
        // the files. The manifest is added to the log here, while the earlier figure is the log
        // alone.
        index_bytes_after_close =
            std::filesystem::file_size(node_log()) + std::filesystem::file_size(root() / "indexes" / "hnsw.manifest");
    }
    fs::Path root() const { return dir.path() / kName; }
    fs::Path node_log() const {
        return root() / "paged-records" / page::bucket_file_name(page::kHnswNodeLogBucket, page::kPageSize);
    }
    Result<std::shared_ptr<Database>> open(rt::Runtime* runtime) {
        return open_database({.data_dir = dir.path(), .name = kName, .context = {.env = &env, .runtime = runtime}});
    }
    std::vector<std::vector<AnnHit>> search(const Database& db) const {
        std::vector<std::vector<AnnHit>> out;
        for (const auto& q : queries) out.push_back(ann_search(db, q, 10, kLatestAsOf));
        return out;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Only the open is timed. The searches and the comparison run while the timer is paused, and
// ready_ms adds up the same opens by a separate clock.
void BM_VectorRestartAfterCleanStop(benchmark::State& state) {
    Fixture& f = fixture();
    double matched = 0, wanted = 0, equal = 0, first_hits = 0, ready_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Opened without a runtime, unlike the load, so none is available for background work
        // during the open or the searches.
        auto db = f.open(nullptr).value();
        ready_ms += ms_since(start);
        state.PauseTiming();
        const auto after = f.search(*db);
        first_hits += static_cast<double>(after[0].size());
        for (size_t i = 0; i < after.size(); ++i) {
            // Adds 1 only when both lists hold equal hits in the same order.
            equal += after[i] == f.before[i];
            wanted += static_cast<double>(f.before[i].size());
            for (const AnnHit& h : f.before[i]) {
                // Counts shared ids whatever their rank. If a restart swapped two of ten hits,
                // this would still add 10, while the list comparison above would add 0.
                for (const AnnHit& g : after[i]) matched += g.id == h.id;
            }
        }
        db.reset();  // dropped without a close: the next iteration opens the same files
        state.ResumeTiming();
    }
    // The sums run over all iterations. With 3 iterations and 1000 queries, equal_answers divides
    // by 3000, so 1 means that every list came back unchanged.
    const double it = static_cast<double>(state.iterations());
    state.counters["ready_ms"] = ready_ms / it;
    // Recall is measured against the answers given before the stop, not against an exact scan, so
    // 1 means the restart lost no hit and says nothing about the quality of the graph.
    state.counters["recall_at_10"] = matched / wanted;
    state.counters["equal_answers"] = equal / (it * kQueries);
    state.counters["first_search_hits"] = first_hits / it;
    state.counters["vectors"] = static_cast<double>(f.n);
    state.counters["load_ms"] = f.load_ms;
    state.counters["close_ms"] = f.close_ms;
    // The size of the bare floats, 100,000 * 64 * 4 = 25,600,000 bytes by default. A ratio of 2
    // means the files take twice the space of the vectors they index.
    const double raw = static_cast<double>(f.n * kDims * 4);
    state.counters["log_x_raw_before_close"] = static_cast<double>(f.log_bytes_before_close) / raw;
    state.counters["index_files_x_raw"] = static_cast<double>(f.index_bytes_after_close) / raw;
}
// Every iteration opens the full index and repeats 1000 searches, so the count is fixed at three
// instead of being left to the library.
BENCHMARK(BM_VectorRestartAfterCleanStop)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace orvanel::engine

BENCHMARK_MAIN();
