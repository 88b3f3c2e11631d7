// The episode calls as a busy fleet makes them, on one database of the file engine: RecordEpisode
// with many subject rids (the node-state roll-up's work grows with them), RecordEpisode and
// PublishIntent on a rid that carries many earlier intents, and the memory that events of many
// new rids leave behind. Each case's small size is the baseline of its large one.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "core/env.h"
#include "engine/file/open.h"
#include "engine/file/ops/episode_ops.h"
#include "support/temp_dir.h"

namespace orvanel::engine {
namespace {

struct FreshDatabase {
    testing::TempDir dir;
    env::MapEnvironment no_env;
    std::shared_ptr<Database> db;

    FreshDatabase() {
        auto opened = open_database(
            {.data_dir = dir.path(), .name = "bench", .page_cache_bytes = 0, .context = {.env = &no_env}});
        if (!opened) std::abort();
        db = *opened;
    }
};

EpisodeInput episode_on(uint64_t first_rid, uint64_t rids) {
    EpisodeInput in;
    in.actor = "agent-bench";
    in.intent = 2;
    for (uint64_t i = 0; i < rids; ++i) in.subject_rids.emplace_back(first_rid + i);
    return in;
}

// One RecordEpisode with range(0) subject rids that no episode touched before.
void BM_RecordEpisodeWide(benchmark::State& state) {
    FreshDatabase f;
    const auto rids = static_cast<uint64_t>(state.range(0));
    uint64_t next = 1;
    for (auto _ : state) {
        state.PauseTiming();
        const EpisodeInput in = episode_on(next, rids);
        next += rids;
        state.ResumeTiming();
        auto r = record_episode(*f.db, in);
        if (!r) state.SkipWithError("record failed");
    }
}
BENCHMARK(BM_RecordEpisodeWide)->Arg(100)->Arg(2'000)->Arg(8'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A database whose rid 7 carries range(0) intents registered before the measured call; each
// measured call's own intent is taken back, so the count stays put.
struct HotRid : FreshDatabase {
    explicit HotRid(uint64_t earlier) {
        for (uint64_t i = 0; i < earlier; ++i)
            db->intents->register_intent("agent-bench", static_cast<uint8_t>(1 + i % 2), {7});
    }
};

void BM_RecordEpisodeHotRid(benchmark::State& state) {
    HotRid f(static_cast<uint64_t>(state.range(0)));
    const EpisodeInput in = episode_on(7, 1);
    for (auto _ : state) {
        auto r = record_episode(*f.db, in);
        if (!r) state.SkipWithError("record failed");
        state.PauseTiming();
        f.db->intents->remove(r->id.low);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RecordEpisodeHotRid)->Arg(20)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PublishIntentHotRid(benchmark::State& state) {
    HotRid f(static_cast<uint64_t>(state.range(0)));
    const IntentInput in{"agent-bench", {Rid(7)}, 2};
    for (auto _ : state) {
        auto r = publish_intent(*f.db, in);
        if (!r) state.SkipWithError("publish failed");
        state.PauseTiming();
        f.db->intents->remove(r->intent_id);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PublishIntentHotRid)->Arg(20)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

uint64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    return 0;
}

// The resident growth of 60 RecordEpisode calls of 500 new subject rids each.
void BM_ResidentGrowthOfWideEvents(benchmark::State& state) {
    for (auto _ : state) {
        FreshDatabase f;
        const uint64_t before = resident_kib();
        for (uint64_t e = 0; e < 60; ++e)
            if (!record_episode(*f.db, episode_on(1 + e * 500, 500))) state.SkipWithError("record failed");
        state.counters["rss_growth_mib"] = static_cast<double>(resident_kib() - before) / 1024.0;
    }
}
BENCHMARK(BM_ResidentGrowthOfWideEvents)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvanel::engine
BENCHMARK_MAIN();
