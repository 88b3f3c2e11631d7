// Episode journal speed: durable appends of 1,000-byte episodes (with a bare write+fdatasync of
// the same frame size as the fsync baseline), and replay of 100,000 episodes at open against
// just reading and decompressing the same file.
#include <benchmark/benchmark.h>

#include <random>

#include "core/file.h"
#include "episode/journal.h"
#include "episode/journal_format.h"
#include "episode/store.h"
#include "support/temp_dir.h"

namespace orvanel::episode {
namespace {

// 84 + 36 + 8 * (6 + 104) = 1,000 encoded bytes; rids drawn from a pool of 100,000 nodes.
EpisodeRecord thousand_byte_episode(uint64_t id, std::mt19937_64& rng) {
    EpisodeRecord r;
    r.header = EpisodeRecord::header_at(1'700'000'000'000'000 + static_cast<int64_t>(id) * 1000);
    r.ulid = EpisodeUlid{id, 1000};
    r.actor = "agent-" + std::to_string(id % 16) + std::string(36 - 6 - std::to_string(id % 16).size(), 'x');
    r.intent = static_cast<uint8_t>(1 + id % 9);
    auto rid = [&] { return (uint64_t{1} << 48) | ((rng() % 100'000) * 96); };
    for (int i = 0; i < 6; ++i) r.subject_rids.push_back(rid());
    for (int i = 0; i < 104; ++i) r.propagation_rids.push_back(rid());
    r.conflict_class = static_cast<ConflictClass>(1 + id % 3);
    return r;
}

void BM_JournalAppend(benchmark::State& state) {
    testing::TempDir dir;
    auto journal = std::move(*EpisodeJournal::open(dir / "episodes.journal"));
    std::mt19937_64 rng(1);
    uint64_t id = 0;
    std::vector<EpisodeRecord> records;
    for (int i = 0; i < 4096; ++i) records.push_back(thousand_byte_episode(++id, rng));
    size_t next = 0;
    for (auto _ : state) {
        if (next == records.size()) {
            state.PauseTiming();
            for (auto& r : records) r.ulid.low += records.size();
            next = 0;
            state.ResumeTiming();
        }
        auto r = journal->append(records[next++]);
        if (!r) state.SkipWithError(r.error().display().c_str());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["file_bytes_per_episode"] =
        static_cast<double>(std::filesystem::file_size(dir / "episodes.journal")) /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_JournalAppend)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// The floor under every durable append: one positional write of a frame and one fdatasync.
void BM_RawWriteDatasync(benchmark::State& state) {
    testing::TempDir dir;
    auto file = std::move(*fs::File::open(dir / "raw", fs::OpenMode::Create));
    std::vector<uint8_t> frame(static_cast<size_t>(state.range(0)), 0x5A);
    uint64_t at = 0;
    for (auto _ : state) {
        if (!file.write_all_at(frame, at) || !file.datasync()) state.SkipWithError("io");
        at += frame.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteDatasync)->Arg(450)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

constexpr uint64_t kReplayEpisodes = 100'000;

// Writes the journal image directly (100,000 fsyncs would only measure the disk).
const std::filesystem::path& replay_dir() {
    static testing::TempDir dir;
    static bool made = [] {
        std::mt19937_64 rng(2);
        ZstdCompressor zstd;
        std::vector<uint8_t> image, enc, packed;
        size_t compressed = 0;
        for (uint64_t id = 1; id <= kReplayEpisodes; ++id) {
            enc.clear();
            (void)thousand_byte_episode(id, rng).encode(enc);
            uint8_t flags = 0;
            const std::vector<uint8_t>* payload = &enc;
            if (enc.size() >= kJournalCompressMin && zstd.compress(enc, packed) && packed.size() < enc.size()) {
                flags = kFrameFlagZstd;
                payload = &packed;
                ++compressed;
            }
            put_u32(image, static_cast<uint32_t>(payload->size() + 1));
            image.push_back(flags);
            image.insert(image.end(), payload->begin(), payload->end());
        }
        auto f = std::move(*fs::File::open(dir / "episodes.journal", fs::OpenMode::CreateTruncate));
        (void)f.write_all_at(image, 0);
        std::fprintf(stderr, "replay journal: %llu episodes, %zu compressed, %zu bytes\n",
                     static_cast<unsigned long long>(kReplayEpisodes), compressed, image.size());
        return true;
    }();
    (void)made;
    return dir.path();
}

// Baseline: read the file and decompress every flagged frame, nothing more.
void BM_ReadAndDecompress(benchmark::State& state) {
    const auto path = replay_dir() / "episodes.journal";
    ZstdDecompressor zstd;
    std::vector<uint8_t> out;
    for (auto _ : state) {
        auto image = std::move(*fs::read_file(path));
        FrameScanner scan(image);
        size_t n = 0;
        while (auto f = scan.next()) {
            if (f->flags & kFrameFlagZstd) (void)zstd.decompress(f->payload, out);
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kReplayEpisodes);
}
BENCHMARK(BM_ReadAndDecompress)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// Replay: read, decompress and decode every record.
void BM_JournalReplay(benchmark::State& state) {
    const auto path = replay_dir() / "episodes.journal";
    for (auto _ : state) {
        auto records = EpisodeJournal::replay(path);
        benchmark::DoNotOptimize(records->size());
        state.PauseTiming();  // freeing the records is not part of the replay
        records = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kReplayEpisodes);
}
BENCHMARK(BM_JournalReplay)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// Filing alone: the index built from records decoded beforehand.
void BM_IndexInsert(benchmark::State& state) {
    const auto records = std::move(*EpisodeJournal::replay(replay_dir() / "episodes.journal"));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<EpisodeRecord> copy = records;
        state.ResumeTiming();
        EpisodeIndex index;
        for (auto& r : copy) index.insert(std::move(r));
        benchmark::DoNotOptimize(index.size());
        state.PauseTiming();
        { EpisodeIndex drop = std::move(index); }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kReplayEpisodes);
}
BENCHMARK(BM_IndexInsert)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The database's open: replay plus the summaries and the query index.
void BM_StoreOpen(benchmark::State& state) {
    const auto dir = replay_dir();
    for (auto _ : state) {
        auto store = EpisodeStore::open_episode_journal(dir);
        benchmark::DoNotOptimize(store->get());
        state.PauseTiming();  // nor is closing the store
        store = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kReplayEpisodes);
}
BENCHMARK(BM_StoreOpen)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
}  // namespace orvanel::episode

BENCHMARK_MAIN();
