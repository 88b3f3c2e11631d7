// GetEpisodeChain on databases whose journals hold 100 and 100,000 episodes, each the child of
// the one before: a call's cost should follow the chain's length, not the journal's. Reference:
// one sequential read of the large file with every frame decoded.
#include <benchmark/benchmark.h>

#include "core/bytes.h"
#include "core/env.h"
#include "core/file.h"
#include "engine/file/open.h"
#include "engine/file/ops/episode_ops.h"
#include "episode/journal_format.h"
#include "support/temp_dir.h"

namespace orvanel::engine {
namespace {

// A database folder whose journal is written frame by frame: episode i (1-based) has parent i-1,
// an actor of 12 bytes, 3 subject rids and 2 propagation rids (136 encoded bytes, stored raw).
struct ChainFixture {
    testing::TempDir dir;
    env::MapEnvironment no_env;
    std::shared_ptr<Database> db;
    uint64_t file_bytes = 0;

    uint64_t episodes;

    explicit ChainFixture(uint64_t count) : episodes(count) {
        auto opened = open_database(
            {.data_dir = dir.path(), .name = "bench", .page_cache_bytes = 0, .context = {.env = &no_env}});
        if (!opened) std::abort();
        const fs::Path journal = (*opened)->episodes->journal_path();
        opened->reset();

        std::vector<uint8_t> image;
        for (uint64_t i = 1; i <= episodes; ++i) {
            episode::EpisodeRecord r;
            r.header = episode::EpisodeRecord::header_at(1'700'000'000'000'000 + static_cast<int64_t>(i));
            r.ulid = {i, 0};
            r.parent_ulid = {i - 1, 0};
            r.actor = "agent-" + std::to_string(100'000 + i % 7);
            r.intent = static_cast<uint8_t>(1 + i % 9);
            r.subject_rids = {i % 1000, (i * 7) % 1000, (i * 13) % 1000};
            r.propagation_rids = {i, i + 1};
            std::vector<uint8_t> payload;
            if (!r.encode(payload)) std::abort();
            const size_t at = image.size();
            image.resize(at + 5);
            store_le(image.data() + at, static_cast<uint32_t>(payload.size() + 1));
            image[at + 4] = 0;
            image.insert(image.end(), payload.begin(), payload.end());
        }
        file_bytes = image.size();
        if (!fs::write_file_atomic(journal, image, fs::Path(journal).concat(".tmp"))) std::abort();

        auto reopened = open_database(
            {.data_dir = dir.path(), .name = "bench", .page_cache_bytes = 0, .context = {.env = &no_env}});
        if (!reopened) std::abort();
        db = *reopened;
    }
};

ChainFixture& fixture(uint64_t episodes) {
    static ChainFixture small(100);
    static ChainFixture large(100'000);
    return episodes == small.episodes ? small : large;
}

// Chains of 1, 16 and 100 steps from the newest episode of each journal.
void BM_GetEpisodeChain(benchmark::State& state) {
    auto& f = fixture(static_cast<uint64_t>(state.range(0)));
    const EpisodeChainQuery query{U128{f.episodes, 0}, std::nullopt, static_cast<uint32_t>(state.range(1))};
    for (auto _ : state) {
        auto rows = get_episode_chain(*f.db, query);
        if (!rows || rows->size() != static_cast<size_t>(state.range(1))) state.SkipWithError("chain failed");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_GetEpisodeChain)
    ->ArgsProduct({{100, 100'000}, {1, 16, 100}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The baseline: read the file once and decode each frame in order on one thread.
void BM_ReadAndDecodeJournal(benchmark::State& state) {
    auto& f = fixture(100'000);
    const fs::Path journal = f.db->episodes->journal_path();
    episode::ZstdDecompressor zstd;
    std::vector<uint8_t> scratch;
    for (auto _ : state) {
        auto image = fs::read_file(journal);
        if (!image) state.SkipWithError("read failed");
        episode::FrameScanner scan(*image);
        uint64_t decoded = 0;
        while (auto frame = scan.next()) {
            auto r = episode::decode_frame(*frame, zstd, scratch);
            if (!r) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(r);
            ++decoded;
        }
        if (decoded != f.episodes) state.SkipWithError("frames missing");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file_bytes));
}
BENCHMARK(BM_ReadAndDecodeJournal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvanel::engine
BENCHMARK_MAIN();
