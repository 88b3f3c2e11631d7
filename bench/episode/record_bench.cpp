// Costs of an episode record's byte form: encode and decode by id-list length.
#include <benchmark/benchmark.h>

#include "episode/record.h"

namespace orvanel::episode {
namespace {

// Puts `ids` entries in each of the two rid lists, so an argument of 16 yields 32 rids in the
// record and 0 leaves both lists empty.
EpisodeRecord episode_with(size_t ids) {
    EpisodeRecord ep;
    ep.header = EpisodeRecord::header_at(1'700'000'000'000'000);
    ep.actor = "agent-bench";
    ep.intent = 3;
    for (size_t i = 0; i < ids; ++i) {
        ep.subject_rids.push_back(i);
        ep.propagation_rids.push_back(i * 7);
    }
    return ep;
}

void BM_EncodeEpisode(benchmark::State& state) {
    const EpisodeRecord ep = episode_with(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out;
    for (auto _ : state) {
        // Clearing keeps the vector's capacity, so later passes can reuse the first one's
        // allocation.
        out.clear();
        benchmark::DoNotOptimize(ep.encode(out));
    }
    // The record never changes, so the size left by the last pass holds for each iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeEpisode)->Arg(0)->Arg(16)->Arg(1024);

void BM_DecodeEpisode(benchmark::State& state) {
    std::vector<uint8_t> bytes;
    (void)episode_with(static_cast<size_t>(state.range(0))).encode(bytes);
    // Encoding ran once before the loop; the timing covers decoding plus destroying the temporary
    // result.
    for (auto _ : state) benchmark::DoNotOptimize(EpisodeRecord::decode(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeEpisode)->Arg(0)->Arg(16)->Arg(1024);

}  // namespace
}  // namespace orvanel::episode
