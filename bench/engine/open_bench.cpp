// Opening a 50,000-record database: with every index file removed (rebuilt during the open)
// against one pass reading every live record, and with every index fresh against reading the
// same index and snapshot files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/data_folder_names.h"
#include "core/log.h"
#include "engine/file/open.h"
#include "index/index_file.h"
#include "page/bucket.h"
#include "page/buckets.h"
#include "store/open.h"
#include "support/temp_dir.h"
#include "wire/property_blob.h"

namespace orvanel::engine {
namespace {

constexpr uint64_t kNodes = 40'000;
constexpr uint64_t kEdges = 10'000;
constexpr uint64_t kCacheBytes = uint64_t{256} << 20;
const std::string kName = "bench";

// The constructor leaves a closed folder with fresh indexes, and the benchmarks open it one at a
// time. They depend on that state, so whatever removes index files must be followed by an open
// that writes them again.
struct Fixture {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    fs::Path root() const { return dir.path() / kName; }

    Fixture() {
        log::install(std::make_shared<log::JsonLineSink>(stderr), log::Filter::at(log::Level::Error));
        auto db = open().value();
        std::vector<store::RawRecord> batch;
        auto flush = [&] {
            if (!db->records->write_batch(batch, "engine", 0)) std::abort();
            batch.clear();
        };
        for (uint64_t i = 0; i < kNodes; ++i) {
            std::vector<TypedProperty> props{{"id", "n-" + std::to_string(i)}, {"group", int64_t(i % 97)}};
            RecordHeader h;
            h.kind = RecordKind::Node;
            batch.push_back({h, wire::build_stored_body(RecordKind::Node, props, std::vector<uint8_t>(64, 7)).value()});
            if (batch.size() == 1000) flush();
        }
        for (uint64_t i = 0; i < kEdges; ++i) {
            // Edge bodies are JSON naming their ends by node id. Sources are the first 10,000
            // nodes and targets wrap to stay within the nodes: edge 6000 goes to 42001 % 40000,
            // which is n-2001.
            const std::string json = R"({"source":"n-)" + std::to_string(i) + R"(","target":"n-)" +
                                     std::to_string((i * 7 + 1) % kNodes) + R"(","kind":"LINK"})";
            RecordHeader h;
            h.kind = RecordKind::Edge;
            batch.push_back({h, std::vector<uint8_t>(json.begin(), json.end())});
            if (batch.size() == 1000) flush();
        }
        flush();
        if (!db->records->checkpoint()) std::abort();
        // The first database is let go before the folder is opened a second time.
        db.reset();
        // Rebuilds every index and stamps its files: from here on every open is fresh.
        db = open().value();
        // Checks that all 50,000 records came back, so that no benchmark runs on a short store.
        // The database closes when the constructor returns.
        if (db->recovery.live_records != kNodes + kEdges) std::abort();
    }
    Result<std::shared_ptr<Database>> open() {
        return open_database(
            {.data_dir = dir.path(), .name = kName, .page_cache_bytes = kCacheBytes, .context = {.env = &env}});
    }
    // A file that cannot be removed aborts the run, because the open would then have less to
    // rebuild than the benchmark claims. This also means each earlier open must have written all
    // five files back. The index logs among the paged records are left in place.
    void remove_index_files() {
        for (auto f :
             {data_folder::kRidUuidManifestFile, data_folder::kEdgeAdjManifestFile, data_folder::kCountSnapshotFile,
              data_folder::kPropertyManifestFile, data_folder::kPropertySnapshotFile}) {
            if (!fs::remove_file(root() / "indexes" / std::string(f))) std::abort();
        }
    }
    // Nine files: the record index snapshot, five index manifests and snapshots, and three index
    // logs. They stand for what an open with fresh indexes has to read.
    std::vector<fs::Path> fresh_files() const {
        std::vector<fs::Path> out{root() / "wal" / "record_index.snapshot"};
        for (auto f :
             {data_folder::kRidUuidManifestFile, data_folder::kEdgeAdjManifestFile, data_folder::kCountSnapshotFile,
              data_folder::kPropertyManifestFile, data_folder::kPropertySnapshotFile})
            out.push_back(root() / "indexes" / std::string(f));
        for (uint16_t b : {page::kRidUuidLogBucket, page::kEdgeAdjLogBucket, page::kPropertyLogBucket})
            out.push_back(root() / "paged-records" / page::bucket_file_name(b, page::kPageSize));
        return out;
    }
};

// Built once, on the first call, and shared by all four benchmarks, so the cost of filling the
// store falls outside their loops.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_OpenWithIndexesRemoved(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        f.remove_index_files();
        state.ResumeTiming();
        auto db = f.open().value();
        // Guards the meaning of the number: at least one index must have missed the fast path, and
        // the rebuild must have happened within the open instead of being put off.
        if (db->recovery.all_fast() || !db->recovery.rebuild_in_open) std::abort();
        // Closing is left out of the time, but it must finish before the next iteration removes
        // the files again.
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenWithIndexesRemoved)->Unit(benchmark::kMillisecond);

// Baseline: the record store open and one read of every live record.
void BM_ReadEveryLiveRecord(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Goes straight to the record store with the same cache size, so no index is loaded or
        // rebuilt. What remains is the least work a rebuild from the records could do.
        auto opened = store::open_record_store(f.root() / "wal", f.root() / "paged-records", kCacheBytes).value();
        uint64_t bytes = 0;
        // Adding up the body sizes gives the reads a result that is used, so the compiler cannot
        // drop them.
        for (const auto& h : opened.store->iter_live()) bytes += opened.store->read(h.rid).value()->body.size();
        benchmark::DoNotOptimize(bytes);
        state.PauseTiming();
        opened.store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ReadEveryLiveRecord)->Unit(benchmark::kMillisecond);

void BM_OpenAllFresh(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto db = f.open().value();
        // An open that fell back to a rebuild would be far slower and would spoil the average, so
        // it aborts the run.
        if (!db->recovery.all_fast()) std::abort();
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenAllFresh)->Unit(benchmark::kMillisecond);

// Baseline: reading the record snapshot, the index manifests and snapshots and the index logs.
void BM_ReadFreshFiles(benchmark::State& state) {
    auto& f = fixture();
    // The list of paths is built before the loop, so only reading the files is timed.
    const auto files = f.fresh_files();
    for (auto _ : state) {
        uint64_t bytes = 0;
        for (const auto& p : files) bytes += fs::read_file(p).value().size();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadFreshFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvanel::engine
BENCHMARK_MAIN();
