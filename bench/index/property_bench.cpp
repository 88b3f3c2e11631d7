// Property index costs: indexing a record of 8 properties (map + log) against the 8 raw page
// appends of the same records alone; and finds of a 10-id set by 7 readers, alone and while a
// writer indexes records.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "index/index_file.h"
#include "index/property_index.h"
#include "index/property_record.h"
#include "page/buckets.h"
#include "page/manager.h"
#include "page/page_cache.h"
#include "support/temp_dir.h"
#include "wire/key_text.h"

namespace orvanel::index {
namespace {

// Measures property writes and finds. Both write benchmarks cycle through 4,096 records prepared
// before the loop: one sends them through index_property_on_write, the other appends their encoded
// form straight to the property log bucket, so one iteration is one record of eight properties in
// either. The find benchmarks share one FindFixture and read its map under the shared lock through
// find_loop, where thread 0 also starts and stops the writer.
constexpr int64_t kWrites = 200000;  // per run: the log stays in cached pages

// City is only Lisbon or Porto, never Faro, which keeps the fixture's ten ids the only ones under
// that value whatever the writer adds. Record 7, for example, has age 7, score 0.875, active false
// and city Lisbon.
std::vector<TypedProperty> record_properties(uint64_t i) {
    return {{"name", "user-" + std::to_string(i)},
            {"age", int64_t(i % 90)},
            {"score", double(i % 1000) / 8},
            {"active", i % 3 == 0},
            {"city", std::string(i % 2 ? "Lisbon" : "Porto")},
            {"tag", Bytes{'t', uint8_t(i % 16)}},
            {"note", NullValue{}},
            {"email", "user" + std::to_string(i) + "@example.org"}};
}

struct Folder {
    // Declared before pm so that the page manager is released before the folder it works in.
    orvanel::testing::TempDir dir;
    std::shared_ptr<page::PageManager> pm;
    Folder() {
        (void)fs::create_dirs(dir / "pages");
        pm = page::PageManager::with_own_cache(dir / "pages", page::make_database_id("db"), 8192);
    }
};

void BM_IndexPropertyOnWrite8(benchmark::State& state) {
    Folder f;
    auto handle = *PropertyIndex::create(f.dir / "indexes", f.pm);
    LockedPropertyMap index;
    std::vector<std::vector<TypedProperty>> records;
    for (uint64_t i = 0; i < 4096; ++i) records.push_back(record_properties(i));
    uint64_t rid = 0;
    for (auto _ : state) {
        // rid keeps rising while the properties repeat every 4,096 records, so over 200,000 writes
        // the name user-0 gathers 49 ids.
        index_property_on_write(index, handle.get(), 1, rid, records[rid % records.size()]);
        ++rid;
    }
    state.counters["records/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IndexPropertyOnWrite8)->Iterations(kWrites);

void BM_Raw8PageAppends(benchmark::State& state) {
    Folder f;
    std::vector<std::vector<std::vector<uint8_t>>> encoded;
    for (uint64_t i = 0; i < 4096; ++i) {
        std::vector<std::vector<uint8_t>> recs;
        for (const auto& p : record_properties(i)) {
            recs.push_back(
                encode_property_record(PropertyOp::Insert, 1, i, p.key, wire::property_value_key_text(p.value)));
        }
        encoded.push_back(std::move(recs));
    }
    uint64_t i = 0;
    for (auto _ : state) {
        for (const auto& r : encoded[i % encoded.size()])
            benchmark::DoNotOptimize(f.pm->append(page::kPropertyLogBucket, r));
        ++i;
    }
    state.counters["records/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Raw8PageAppends)->Iterations(kWrites);

// A map of 100,000 records' properties in which ("city", "Faro") holds 10 ids.
struct FindFixture {
    Folder f;
    std::shared_ptr<PropertyIndex> handle = *PropertyIndex::create(f.dir / "indexes", f.pm);
    LockedPropertyMap index;
    std::atomic<bool> stop{false};
    // Grows across runs and is not reset, so a run's share is the difference from its value at the
    // start.
    std::atomic<uint64_t> written{0};
    std::thread writer;

    FindFixture() {
        // Ids 0 to 99,999 here, ten from 1,000,000 for Faro and 2,000,000 upwards for the writer
        // keep the three groups apart.
        for (uint64_t i = 0; i < 100000; ++i) index_property_on_write(index, handle.get(), 1, i, record_properties(i));
        const std::vector<TypedProperty> faro = {{"city", std::string("Faro")}};
        for (uint64_t i = 0; i < 10; ++i) index_property_on_write(index, handle.get(), 1, 1000000 + i, faro);
        (void)f.pm->flush();
    }
    void start_writer() {
        // Has to be cleared before the thread starts, since stop_writer leaves it set and the new
        // writer would leave its loop at once.
        stop = false;
        writer = std::thread([this] {
            uint64_t rid = 2000000;
            while (!stop.load(std::memory_order_relaxed)) {
                index_property_on_write(index, handle.get(), 1, rid, record_properties(rid));
                if (++rid % 20000 == 0) (void)f.pm->flush();  // lets the cache drop written pages
                written.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    void stop_writer() {
        stop = true;
        // The join also lets start_writer assign a new thread: assigning to one that is still
        // joinable ends the program.
        writer.join();
    }
};
FindFixture& find_fixture() {
    static FindFixture* f = new FindFixture();
    return *f;
}

void find_loop(benchmark::State& state, bool with_writer) {
    FindFixture& fx = find_fixture();
    uint64_t written_before = 0;
    auto started = std::chrono::steady_clock::now();
    // The timed loop starts only once all threads have reached it and ends for all together, so
    // the writer is started before the first find and stopped after the last.
    if (state.thread_index() == 0 && with_writer) {
        written_before = fx.written.load();
        fx.start_writer();
        started = std::chrono::steady_clock::now();
    }
    const PropertyKeyView key = property_key(1, "city", "Faro");
    for (auto _ : state) {
        std::vector<uint64_t> ids;
        {
            // The result is filled under the lock; the check and the freeing of ids fall outside
            // it.
            std::shared_lock lock(fx.index.lock);
            ids = fx.index.map.lookup(key);
        }
        if (ids.size() != 10) state.SkipWithError("find lost ids");
        benchmark::DoNotOptimize(ids.data());
    }
    state.counters["finds/s/reader"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0 && with_writer) {
        // Read before stop_writer so that waiting for the join is not counted.
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        fx.stop_writer();
        state.counters["writer_records/s"] = double(fx.written.load() - written_before) / secs;
    }
}

void BM_Find10_7Readers(benchmark::State& state) {
    find_loop(state, false);
}
void BM_Find10_7ReadersAnd1Writer(benchmark::State& state) {
    find_loop(state, true);
}
BENCHMARK(BM_Find10_7Readers)->Threads(7)->UseRealTime();
BENCHMARK(BM_Find10_7ReadersAnd1Writer)->Threads(7)->UseRealTime();

}  // namespace
}  // namespace orvanel::index
