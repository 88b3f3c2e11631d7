// Engine write costs: one create_record against the log commit it is built on, creates from 1
// and from 8 threads on one database, and a bulk insert of 1,000 records against 1,000 single
// creates (each its own sync).
#include <benchmark/benchmark.h>

#include <memory>

#include "core/env.h"
#include "engine/file/open.h"
#include "engine/file/ops/episode_ops.h"
#include "engine/file/ops/record_ops.h"
#include "engine/file/ops/transactions.h"
#include "support/temp_dir.h"
#include "wal/wal.h"

namespace orvanel::engine {
namespace {

using orvanel::testing::TempDir;

constexpr size_t kBodyBytes = 100;

std::shared_ptr<Database> open_bench_db(const TempDir& dir) {
    static env::MapEnvironment env;
    auto opened = open_database(
        {.data_dir = dir.path(), .name = "bench", .page_cache_bytes = 64ull << 20, .context = {.env = &env}});
    if (!opened) std::abort();
    return *opened;
}

RecordHeader node_header() {
    RecordHeader h;
    h.kind = RecordKind::Node;
    h.valid_at = 1000;
    return h;
}

// The floor: one log transaction holding one record-sized delta, committed with its sync.
void BM_WalCommitAlone(benchmark::State& state) {
    TempDir dir;
    auto wal = wal::Wal::open(dir.path() / "wal");
    if (!wal) std::abort();
    const std::vector<uint8_t> frame(kBodyBytes + 64, 0x5A);
    uint64_t page = 0;
    for (auto _ : state) {
        wal::WalTransaction tx(0, wal::kOpCreate, "engine");
        if (!tx.stage_delta((uint64_t{1} << 48) | page++, 0, static_cast<uint32_t>(frame.size()), frame)) std::abort();
        if (!(*wal)->commit(std::move(tx))) std::abort();
    }
}
BENCHMARK(BM_WalCommitAlone)->UseRealTime();

// RecordEpisode's engine operation from 1 and from 8 threads on one database: appends that
// arrive while a sync runs share the next one.
void BM_RecordEpisode(benchmark::State& state) {
    static TempDir dir;
    static auto db = open_bench_db(dir);
    EpisodeInput in;
    in.actor = "agent-" + std::to_string(state.thread_index());
    in.intent = 2;
    in.subject_rids = {Rid::make(1, 0)};
    in.payload.assign(200, 1);
    for (auto _ : state)
        if (!record_episode(*db, in)) state.SkipWithError("record_episode");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordEpisode)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_CreateRecord(benchmark::State& state) {
    TempDir dir;
    auto db = open_bench_db(dir);
    const Bytes body(kBodyBytes, 'b');
    for (auto _ : state) {
        if (!create_record(*db, node_header(), body)) std::abort();
    }
}
BENCHMARK(BM_CreateRecord)->UseRealTime();

// Creates from 1 and from 8 threads on one database, with no transport in front: the most that
// durable creates served to 8 clients, one call in flight each, can reach, since each client
// adds its round trip to every commit it waits for.
void BM_CreateRecordFromThreads(benchmark::State& state) {
    static TempDir dir;
    static auto db = open_bench_db(dir);
    const Bytes body(kBodyBytes, 'b');
    for (auto _ : state) {
        if (!create_record(*db, node_header(), body)) state.SkipWithError("create_record");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateRecordFromThreads)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// 1,000 records per iteration, one at a time; items = records.
void BM_Create1000Singly(benchmark::State& state) {
    TempDir dir;
    auto db = open_bench_db(dir);
    const Bytes body(kBodyBytes, 'b');
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            if (!create_record(*db, node_header(), body)) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Create1000Singly)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BulkInsert1000(benchmark::State& state) {
    TempDir dir;
    auto db = open_bench_db(dir);
    const Bytes body(kBodyBytes, 'b');
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<RecordInput> batch(1000, {node_header(), body});
        state.ResumeTiming();
        if (!bulk_insert(*db, std::move(batch))) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BulkInsert1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvanel::engine

BENCHMARK_MAIN();
