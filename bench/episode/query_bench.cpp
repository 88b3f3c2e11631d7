// Episode query speed over 100,000 episodes: an actor pattern with a time range (candidates from
// the time buckets), the same over the whole signed time span, and an exact actor name, each
// against a brute-force filter of every stored episode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <random>

#include "episode/query.h"

namespace orvanel::episode {
namespace {

constexpr uint64_t kEpisodes = 100'000;
constexpr int64_t kStart = 1'700'000'000'000'000;
constexpr int64_t kStep = 6'000'000;  // one episode per 6 s: 100,000 span about 1,000 buckets

const EpisodeIndex& query_index() {
    static const EpisodeIndex index = [] {
        std::mt19937_64 rng(3);
        std::vector<EpisodeRecord> records;
        records.reserve(kEpisodes);
        for (uint64_t i = 0; i < kEpisodes; ++i) {
            EpisodeRecord r;
            const int64_t t = kStart + static_cast<int64_t>(i) * kStep;
            r.header = EpisodeRecord::header_at(t);
            r.ulid = EpisodeUlid{rng(), static_cast<uint64_t>(t / 1000) << 16};
            r.actor = "agent-" + std::to_string(rng() % 16);
            r.intent = static_cast<uint8_t>(1 + rng() % 9);
            for (int k = 0; k < 3; ++k) r.subject_rids.push_back(rng() % 50'000);
            r.conflict_class = static_cast<ConflictClass>(1 + rng() % 3);
            records.push_back(std::move(r));
        }
        return EpisodeIndex::build(std::move(records), 4);
    }();
    return index;
}

// A tenth of the span, actors agent-1 and agent-10 to agent-15 (7 of 16).
EpisodeQuery glob_and_range(uint32_t limit) {
    const int64_t from = kStart + 40'000 * kStep;
    return {.predicate = {.actor_globs = {"agent-1*"}, .time_range = std::pair{from, from + 10'000 * kStep}},
            .limit = limit};
}

EpisodeQuery glob_and_whole_span() {
    return {.predicate = {.actor_globs = {"agent-1*"},
                          .time_range =
                              std::pair{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}},
            .limit = 100};
}

// The baseline: test every stored episode, sort the matches, cut the page.
EpisodeQueryPage brute_force(const EpisodeQuery& q, const EpisodeIndex& index) {
    std::vector<EpisodeSummary> rows;
    for (const auto& id : index.all_ulids()) {
        const EpisodeRecord& r = *index.find(id);
        if (q.predicate.matches(r) && !(q.after && id <= *q.after)) rows.push_back(summary_of(r));
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ulid < b.ulid; });
    EpisodeQueryPage page;
    const size_t size = episode_page_size(q.limit);
    if (rows.size() > size) {
        rows.resize(size);
        page.next_after = rows.back().ulid;
    }
    page.rows = std::move(rows);
    return page;
}

template <bool kBrute>
void run(benchmark::State& state, const EpisodeQuery& q) {
    const EpisodeIndex& index = query_index();
    size_t rows = 0;
    for (auto _ : state) {
        EpisodeQueryPage page = kBrute ? brute_force(q, index) : run_episode_query(q, index);
        rows = page.rows.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_QueryGlobRange(benchmark::State& s) {
    run<false>(s, glob_and_range(static_cast<uint32_t>(s.range(0))));
}
void BM_BruteGlobRange(benchmark::State& s) {
    run<true>(s, glob_and_range(static_cast<uint32_t>(s.range(0))));
}
void BM_QueryGlobWholeSpan(benchmark::State& s) {
    run<false>(s, glob_and_whole_span());
}
void BM_BruteGlobWholeSpan(benchmark::State& s) {
    run<true>(s, glob_and_whole_span());
}
void BM_QueryExactActor(benchmark::State& s) {
    run<false>(s, {.predicate = {.actor_globs = {"agent-3"}}, .limit = 100});
}
void BM_BruteExactActor(benchmark::State& s) {
    run<true>(s, {.predicate = {.actor_globs = {"agent-3"}}, .limit = 100});
}

// What a walk over every bucket number of a range costs per number, to weigh the whole signed
// span (about 3.07e10 bucket numbers) when every number is looked up.
void BM_BucketNumberWalk(benchmark::State& state) {
    const EpisodeIndex& index = query_index();
    constexpr int64_t kNumbers = 1'000'000;
    const int64_t first = episode_bucket(kStart) - kNumbers / 2;
    for (auto _ : state) {
        size_t n = 0;
        for (int64_t b = first; b < first + kNumbers; ++b) n += index.ulids_in_bucket(b).size();
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kNumbers);
}

BENCHMARK(BM_BucketNumberWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryGlobRange)->Arg(100)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BruteGlobRange)->Arg(100)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryGlobWholeSpan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BruteGlobWholeSpan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryExactActor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BruteExactActor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvanel::episode
