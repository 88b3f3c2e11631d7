// Index costs: CountStore::get against a relaxed atomic load (1 and 8 threads, allocations
// counted), and the node-UUID replay of 1,000,000 records against a raw read of its bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "index/count_store.h"
#include "index/index_file.h"
#include "index/rid_uuid_index.h"
#include "page/buckets.h"
#include "page/manager.h"
#include "page/page_cache.h"
#include "support/alloc_counter.h"
#include "support/temp_dir.h"

namespace orvanel::index {
namespace {

using bench::t_allocs;

// Sets two index reads beside their floors, on data built once and shared by the runs. The count
// benchmarks read a store and a plain atomic that both stand at 1,000, and all threads hit the
// same one. ReplayFixture writes the node-UUID log and keeps its length; the replay and the raw
// read then each go through a new page manager per iteration, made and released with the timer
// stopped, and report their rate over that same length.
CountStore& shared_store() {
    static CountStore* s = [] {
        auto* store = new CountStore();
        for (int i = 0; i < 1000; ++i) store->increment(1);
        return store;
    }();
    return *s;
}
std::atomic<uint64_t> g_plain{1000};

void BM_CountGet(benchmark::State& state) {
    CountStore& s = shared_store();
    (void)s.get(1);
    // Taken after one untimed get, so whatever the first call allocates is left out. The counter
    // is a total over the iterations, not a figure per get.
    const uint64_t before = t_allocs;
    for (auto _ : state) benchmark::DoNotOptimize(s.get(1));
    state.counters["allocs"] = static_cast<double>(t_allocs - before);
}
BENCHMARK(BM_CountGet)->Threads(1)->Threads(8);

void BM_RelaxedAtomicLoad(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(g_plain.load(std::memory_order_relaxed));
}
BENCHMARK(BM_RelaxedAtomicLoad)->Threads(1)->Threads(8);

constexpr uint64_t kRecords = 1000000;
// The manifest is written at this position and the replay is opened with the same one.
constexpr uint64_t kWal = 123456;

// One folder with a 1,000,000-record node-UUID log (36-character UUIDs) and its manifest.
struct ReplayFixture {
    orvanel::testing::TempDir dir;
    fs::Path pages_dir = dir / "paged-records";
    fs::Path indexes = dir / "indexes";
    uint64_t log_len = 0;

    ReplayFixture() {
        (void)fs::create_dirs(pages_dir);
        auto pm = manager();
        auto idx = *RidUuidIndex::create(indexes, pm);
        char uuid[40];
        for (uint64_t i = 0; i < kRecords; ++i) {
            // Fills 36 characters plus the terminator, within the 40 of the buffer. The first
            // field is i itself, so no UUID repeats: i = 1 gives
            // 00000001-d9cb-469f-a165-000000001eef, 7919 being 1eef in hex.
            std::snprintf(uuid, sizeof uuid, "%08llx-d9cb-469f-a165-%012llx", static_cast<unsigned long long>(i),
                          static_cast<unsigned long long>(i * 7919));
            (void)idx->append(Rid::make(1, i * 64), uuid);
        }
        log_len = (*idx->write_manifest(at_wal_position(kWal))).log_len;
    }
    // A fresh page manager: both sides read the bucket file through the page layer.
    std::shared_ptr<page::PageManager> manager() const {
        return page::PageManager::with_own_cache(pages_dir, page::make_database_id("db"), 2048);
    }
};
ReplayFixture& fixture() {
    static ReplayFixture* f = new ReplayFixture();
    return *f;
}

void BM_RidUuidReplay(benchmark::State& state) {
    ReplayFixture& f = fixture();
    const env::MapEnvironment none;
    for (auto _ : state) {
        state.PauseTiming();
        auto pm = f.manager();
        auto idx = *RidUuidIndex::create(f.indexes, pm);
        state.ResumeTiming();
        auto out = idx->open(kWal, none);
        // A refused or short replay would give a time that means nothing beside the raw read, so
        // the run is reported as an error.
        if (!out.is_trusted() || out.value().pairs.size() != kRecords) state.SkipWithError("replay not trusted");
        state.PauseTiming();
        // Frees the million pairs while the timer is stopped, then releases the index before the
        // page manager it was created with.
        out = FastPathOutcome<RidUuidRecovered>::unavailable("");
        idx.reset();
        pm.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.log_len));
}
BENCHMARK(BM_RidUuidReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawReadOfTheLog(benchmark::State& state) {
    ReplayFixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto pm = f.manager();
        state.ResumeTiming();
        auto bytes = pm->read_at(Rid::make(page::kRidUuidLogBucket, 0), f.log_len);
        benchmark::DoNotOptimize(bytes->data());
        state.PauseTiming();
        bytes = std::vector<uint8_t>{};
        pm.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.log_len));
}
BENCHMARK(BM_RawReadOfTheLog)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvanel::index

BENCHMARK_MAIN();
