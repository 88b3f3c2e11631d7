// Costs of the record codec's episode bodies and of the resume cursor check.
#include <benchmark/benchmark.h>

#include "core/record_codec.h"
#include "core/resume_cursor.h"

namespace orvanel {
namespace {

// Subject ids run 0, 1, 2 and so on, and propagation ids are multiples of 7, so 16 ids end at 15
// and 105. With 0 both lists stay empty, which leaves the cost of the fixed part.
Episode episode_with(size_t ids) {
    Episode ep;
    ep.header.kind = RecordKind::Episode;
    ep.actor = "agent-bench";
    ep.intent = 3;
    for (size_t i = 0; i < ids; ++i) {
        ep.subject_rids.push_back(i);
        ep.propagation_rids.push_back(i * 7);
    }
    return ep;
}

void BM_EncodeEpisode(benchmark::State& state) {
    const Episode ep = episode_with(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> out;
    for (auto _ : state) {
        // Clearing keeps the capacity, so once the buffer has grown, later iterations do not pay
        // for allocating it.
        out.clear();
        benchmark::DoNotOptimize(record_codec().encode_episode(ep, out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeEpisode)->Arg(0)->Arg(16)->Arg(1024);

void BM_DecodeEpisode(benchmark::State& state) {
    std::vector<uint8_t> bytes;
    (void)record_codec().encode_episode(episode_with(static_cast<size_t>(state.range(0))), bytes);
    // The header is decoded once, outside the loop, so only the body is timed. The body is a view
    // into the byte vector, which must stay alive and unchanged.
    const auto header = *record_codec().decode_header(bytes);
    const auto body = std::span<const uint8_t>(bytes).subspan(kRecordHeaderSize);
    for (auto _ : state) benchmark::DoNotOptimize(record_codec().decode_episode(header, body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeEpisode)->Arg(0)->Arg(16)->Arg(1024);

void BM_VerifyResumeCursor(benchmark::State& state) {
    const auto key = new_resume_cursor_key();
    // The cursor is minted with the same key that checks it, and outside the loop, so minting is
    // not timed.
    const auto cursor = mint_resume_cursor(key, ResumeCursorPayload{});
    for (auto _ : state) benchmark::DoNotOptimize(verify_resume_cursor(key, cursor));
}
BENCHMARK(BM_VerifyResumeCursor);

}  // namespace
}  // namespace orvanel

BENCHMARK_MAIN();
