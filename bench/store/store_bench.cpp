// Record store costs: 1,000 single creates against one batch of 1,000; a warm read against a
// hash-map look-up plus copy of the same bytes; the open of 1,000,000 records from a fresh
// snapshot against a full replay of the log; the open after a kill right after a bulk load
// against the open of the same data after a clean stop.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <filesystem>
#include <memory>
#include <random>

#include "core/log.h"
#include "rt/runtime.h"
#include "store/open.h"
#include "support/temp_dir.h"

namespace orvanel::store {
namespace {

constexpr size_t kBody = 100;

RecordHeader node(uint64_t rid = 0) {
    RecordHeader h;
    h.rid = Rid(rid);
    h.kind = RecordKind::Node;
    return h;
}

std::vector<uint8_t> body(uint64_t seed) {
    std::vector<uint8_t> out(kBody);
    for (size_t i = 0; i < kBody; ++i) out[i] = static_cast<uint8_t>(seed + i);
    return out;
}

void quiet() {
    static bool done = [] {
        log::install(std::make_shared<log::JsonLineSink>(stderr), log::Filter::at(log::Level::Error));
        return true;
    }();
    (void)done;
}

std::shared_ptr<WalBackedRecordStore> fresh(const orvanel::testing::TempDir& dir) {
    quiet();
    return open_record_store(dir / "wal", dir / "paged-records", 1ull << 30).value().store;
}

void BM_SingleCreates1000(benchmark::State& state) {
    orvanel::testing::TempDir dir;
    auto s = fresh(dir);
    auto b = body(1);
    for (auto _ : state)
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(s->create(node(), b, "engine"));
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SingleCreates1000)->Unit(benchmark::kMillisecond);

void BM_Batch1000(benchmark::State& state) {
    orvanel::testing::TempDir dir;
    auto s = fresh(dir);
    std::vector<RawRecord> batch(1000, RawRecord{node(), body(1)});
    for (auto _ : state) benchmark::DoNotOptimize(s->write_batch(batch, "engine", 0));
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Batch1000)->Unit(benchmark::kMillisecond);

void BM_WarmRead(benchmark::State& state) {
    orvanel::testing::TempDir dir;
    auto s = fresh(dir);
    std::vector<Rid> ids;
    const size_t n = static_cast<size_t>(state.range(0));
    for (size_t i = 0; i < n; i += 1000) {
        std::vector<RawRecord> batch;
        for (size_t j = 0; j < 1000; ++j) batch.push_back({node(), body(i + j)});
        auto r = s->write_batch(batch, "engine", 0).value();
        ids.insert(ids.end(), r.begin(), r.end());
    }
    std::mt19937_64 rng(1);
    for (Rid id : ids) benchmark::DoNotOptimize(s->read(id));  // warm
    for (auto _ : state) benchmark::DoNotOptimize(s->read(ids[rng() % ids.size()]));
    state.SetItemsProcessed(state.iterations());
}
// Records read at random: a set that fits the processor caches, and one that does not.
BENCHMARK(BM_WarmRead)->Arg(10'000)->Arg(100'000);

// The floor: the same records as header + body in a plain hash map, looked up and copied out.
void BM_HashMapLookupCopy(benchmark::State& state) {
    absl::flat_hash_map<uint64_t, RawRecord> map;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < static_cast<size_t>(state.range(0)); ++i) {
        uint64_t id = Rid::make(1, i * 132).raw();
        map[id] = RawRecord{node(id), body(i)};
        ids.push_back(id);
    }
    std::mt19937_64 rng(1);
    for (auto _ : state) {
        auto it = map.find(ids[rng() % ids.size()]);
        std::optional<RawRecord> copy(it->second);
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashMapLookupCopy)->Arg(10'000)->Arg(100'000);

// One database of 1,000,000 records with a fresh snapshot, made once per process.
constexpr size_t kOpenRecords = 1'000'000;
const orvanel::testing::TempDir& million() {
    static auto* dir = [] {
        auto* d = new orvanel::testing::TempDir;
        auto s = fresh(*d);
        std::vector<RawRecord> batch(1000, RawRecord{node(), body(7)});
        for (size_t i = 0; i < kOpenRecords; i += 1000) (void)s->write_batch(batch, "engine", 0).value();
        (void)s->checkpoint().value();
        return d;
    }();
    return *dir;
}

void BM_OpenFromSnapshot(benchmark::State& state) {
    const auto& dir = million();
    for (auto _ : state) {
        auto opened = open_record_store(dir / "wal", dir / "paged-records", 1ull << 30).value();
        if (opened.refresh_pending || opened.store->record_index().size() != kOpenRecords)
            state.SkipWithError("not from snapshot");
        state.PauseTiming();
        opened = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kOpenRecords);
}
BENCHMARK(BM_OpenFromSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenFullReplay(benchmark::State& state) {
    const auto& dir = million();
    const auto snap = dir / "wal" / "record_index.snapshot";
    const auto aside = dir / "snapshot.aside";
    std::filesystem::rename(snap, aside);
    for (auto _ : state) {
        auto opened = open_record_store(dir / "wal", dir / "paged-records", 1ull << 30).value();
        if (opened.store->record_index().size() != kOpenRecords) state.SkipWithError("replay incomplete");
        state.PauseTiming();
        opened = {};
        state.ResumeTiming();
    }
    std::filesystem::rename(aside, snap);
    state.SetItemsProcessed(state.iterations() * kOpenRecords);
}
BENCHMARK(BM_OpenFullReplay)->Unit(benchmark::kMillisecond)->Iterations(3);

// A bulk load of 1,000,000 records in transactions of 4,000 (each larger than the log reader's
// buffer) through a store whose checkpoints run on a runtime as the engine's do, then a kill
// right after it: the open replays what no snapshot covers. Against it, the same data opened
// after a clean stop (a checkpoint), and one plain read of the log folder's bytes.
const orvanel::testing::TempDir& crashed_load() {
    static auto* dir = [] {
        quiet();
        auto* d = new orvanel::testing::TempDir;
        auto runtime = rt::Runtime::build({.io_threads = 1, .cheap_threads = 1, .blocking_min_threads = 1}).value();
        RecordStoreOptions options;
        options.scheduler = runtime.scheduler(rt::Lane::Blocking);
        auto s = open_record_store(*d / "wal", *d / "paged-records", 1ull << 30, std::move(options)).value().store;
        std::vector<RawRecord> batch(4000, RawRecord{node(), body(7)});
        for (size_t i = 0; i < kOpenRecords; i += batch.size()) (void)s->write_batch(batch, "engine", 0).value();
        runtime.shutdown();  // lets a checkpoint that runs finish; nothing else is written back
        s.reset();
        return d;
    }();
    return *dir;
}

void open_loaded(benchmark::State& state, bool want_pending) {
    const auto& dir = crashed_load();
    for (auto _ : state) {
        auto opened = open_record_store(dir / "wal", dir / "paged-records", 1ull << 30).value();
        if (opened.refresh_pending != want_pending || opened.store->record_index().size() != kOpenRecords)
            state.SkipWithError("unexpected open");
        state.PauseTiming();
        opened = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kOpenRecords);
}

void BM_OpenAfterCrashedBulkLoad(benchmark::State& state) {
    open_loaded(state, true);
}
BENCHMARK(BM_OpenAfterCrashedBulkLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenAfterCleanStopOfBulkLoad(benchmark::State& state) {
    static bool stopped = [] {
        const auto& dir = crashed_load();
        auto s = open_record_store(dir / "wal", dir / "paged-records", 1ull << 30).value().store;
        (void)s->checkpoint().value();
        return true;
    }();
    (void)stopped;
    open_loaded(state, false);
}
BENCHMARK(BM_OpenAfterCleanStopOfBulkLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadLogFolderOfBulkLoad(benchmark::State& state) {
    const auto& dir = crashed_load();
    std::vector<uint8_t> buf(1 << 20);
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (const auto& entry : std::filesystem::directory_iterator(dir / "wal")) {
            if (entry.path().extension() != ".wal") continue;
            auto f = fs::File::open(entry.path(), fs::OpenMode::ReadOnly).value();
            for (uint64_t at = 0;;) {
                size_t got = f.read_at(buf, at).value();
                if (got == 0) break;
                at += got;
                bytes += got;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReadLogFolderOfBulkLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace orvanel::store

BENCHMARK_MAIN();
