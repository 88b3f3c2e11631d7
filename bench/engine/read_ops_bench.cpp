// Engine read paths against their baselines: the plain count by kind, through the engine and
// through the database's operation, against a bare count-store read (alone, and with the two
// clock reads that the reply's elapsed time needs) and the scan it avoids; and a property find
// through the index against the same find taking the walk of every record id, 10 matches among
// a million records.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "engine/file/ops/count_ops.h"
#include "engine/file/ops/find_ops.h"
#include "engine/file/real_engine.h"
#include "index/property_map.h"
#include "support/temp_dir.h"
#include "wire/key_text.h"
#include "wire/property_blob.h"

namespace orvanel::engine {
namespace {

// ORVANEL_BENCH_RECORDS overrides the record count (the default builds in well under a minute).
uint64_t record_count() {
    if (const char* v = std::getenv("ORVANEL_BENCH_RECORDS")) return std::strtoull(v, nullptr, 10);
    return 1'000'000;
}

constexpr uint64_t kMatches = 10;
constexpr uint64_t kBatch = 10'000;

struct Loaded {
    orvanel::testing::TempDir dir;
    env::MapEnvironment env;
    std::shared_ptr<RealEngine> engine;
    std::shared_ptr<Database> db;
    uint64_t records = 0;
};

// An engine whose default database holds Node records, each with a unique "tag" and every
// records/10th tagged "needle", written in batches and fully indexed, as the engine's bulk
// writes leave them. No background work runs.
Loaded& loaded() {
    static Loaded* l = [] {
        auto* out = new Loaded;
        out->records = record_count();
        out->env.set("ORVANEL_INDEX_MAINTENANCE_SECS", "0");
        EngineOptions options;
        options.data_dir = out->dir.path() / "data";
        options.page_cache_bytes = 512ull << 20;
        options.vector_dims = 8;
        auto engine = open_database_registry(options, OpenContext{.env = &out->env});
        if (!engine) std::abort();
        out->engine = *engine;
        out->db = *out->engine->default_database();
        Database& db = *out->db;
        const uint64_t stride = out->records / kMatches;
        std::vector<store::RawRecord> batch;
        std::vector<std::string> tags;
        for (uint64_t i = 0; i < out->records; ++i) {
            const std::string tag = (i % stride == stride / 2) ? "needle" : "t" + std::to_string(i);
            const std::vector<TypedProperty> props = {{"tag", tag}, {"n", int64_t(i)}};
            RecordHeader h;
            h.kind = RecordKind::Node;
            batch.push_back({h, *wire::build_stored_body(RecordKind::Node, props, Bytes{'x'})});
            tags.push_back(tag);
            if (batch.size() == kBatch || i + 1 == out->records) {
                auto rids = db.records->write_batch(batch, "engine", 0);
                if (!rids) std::abort();
                std::unique_lock lock(db.property_index.lock);
                for (size_t k = 0; k < rids->size(); ++k) {
                    db.property_index.map.insert(index::property_key(1, "tag", tags[k]), (*rids)[k].raw());
                    db.counts->increment(1);
                }
                batch.clear();
                tags.clear();
            }
        }
        return out;
    }();
    return *l;
}

const CountQuery kPlainCount{.filter = {}, .as_of = 0, .kind = RecordKind::Node};

// Through the engine: the default-database look-up, then the database's operation.
void BM_CountByKind_Engine(benchmark::State& state) {
    RealEngine& engine = *loaded().engine;
    for (auto _ : state) {
        auto r = engine.count_records(kPlainCount);
        if (!r || r->source != CountSource::Counter) state.SkipWithError("not the counter");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CountByKind_Engine);

void BM_CountByKind_DatabaseOperation(benchmark::State& state) {
    Database& db = *loaded().db;
    for (auto _ : state) {
        auto r = count_records(db, kPlainCount);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CountByKind_DatabaseOperation);

void BM_CountByKind_BareCountStore(benchmark::State& state) {
    Database& db = *loaded().db;
    for (auto _ : state) {
        benchmark::DoNotOptimize(db.counts);
        uint64_t c = db.counts->get(1);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_CountByKind_BareCountStore);

// The bare read with the start and end instants every count reply carries.
void BM_CountByKind_BareCountStoreTimed(benchmark::State& state) {
    Database& db = *loaded().db;
    for (auto _ : state) {
        const auto start = MonoClock::now();
        benchmark::DoNotOptimize(db.counts);
        uint64_t c = db.counts->get(1);
        benchmark::DoNotOptimize(c);
        auto elapsed = MonoClock::now() - start;
        benchmark::DoNotOptimize(elapsed);
    }
}
BENCHMARK(BM_CountByKind_BareCountStoreTimed);

// What the counter saves: the same count by scanning the record index.
void BM_CountByKind_Scan(benchmark::State& state) {
    Database& db = *loaded().db;
    for (auto _ : state) {
        auto r = count_records_scan(db, RecordKind::Node, 0, std::nullopt);
        benchmark::DoNotOptimize(r);
    }
    state.counters["records"] = static_cast<double>(loaded().records);
}
BENCHMARK(BM_CountByKind_Scan)->Unit(benchmark::kMillisecond);

FindByPropertyQuery needle_query(int64_t as_of) {
    FindByPropertyQuery q;
    q.property_name = "tag";
    q.property_value = Bytes{'n', 'e', 'e', 'd', 'l', 'e'};
    q.as_of = as_of;
    q.kind = RecordKind::Node;
    return q;
}

// Asks about `as_of` = now; `now` is what the find takes as the current time.
void run_find(benchmark::State& state, const RamTierSettings& tier, int64_t as_of, int64_t now) {
    Database& db = *loaded().db;
    const FindByPropertyQuery q = needle_query(as_of);
    if (choose_find_source(q, tier, now) !=
        (tier.ram_tier_enabled ? FindSource::RecordWalk : FindSource::PropertyIndex))
        std::abort();
    size_t found = 0;
    for (auto _ : state) {
        auto r = find_by_property(db, q, tier, now);
        if (!r) state.SkipWithError("find failed");
        found = r->size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["matches"] = static_cast<double>(found);
    state.counters["records"] = static_cast<double>(loaded().records);
}

void BM_FindByProperty_Index(benchmark::State& state) {
    RamTierSettings tier;
    tier.ram_tier_enabled = false;
    const int64_t now = unix_micros_now();
    run_find(state, tier, now, now);
}
BENCHMARK(BM_FindByProperty_Index)->Unit(benchmark::kMicrosecond);

// The same find when the time asked about is past the RAM-tier horizon: every record id.
void BM_FindByProperty_RecordWalk(benchmark::State& state) {
    RamTierSettings tier;
    tier.ram_tier_enabled = true;
    const int64_t now = unix_micros_now();
    run_find(state, tier, now, now + 2 * tier.hot_horizon);
}
BENCHMARK(BM_FindByProperty_RecordWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvanel::engine

BENCHMARK_MAIN();
