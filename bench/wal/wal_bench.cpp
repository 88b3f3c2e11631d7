// Log benchmarks: a commit against a raw write + sync of the same record bytes in the same
// folder, and a full replay against a plain sequential read of the same segment files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

#include "support/temp_dir.h"
#include "wal/replay.h"
#include "wal/wal.h"

namespace orvanel::wal {
namespace {

using orvanel::testing::TempDir;

std::vector<uint8_t> bytes_of(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7);
    return out;
}

void BM_Commit100(benchmark::State& state) {
    TempDir dir;
    auto wal = Wal::open(dir.path()).value();
    auto body = bytes_of(100);
    uint64_t subject = 0;
    for (auto _ : state) {
        WalTransaction tx(++subject, kOpCreate, "engine");
        if (!tx.stage_delta(subject, 0, 100, body)) state.SkipWithError("stage");
        if (!wal->commit(std::move(tx))) state.SkipWithError("commit");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Commit100)->UseRealTime();

// Commits from 1 and from 8 threads into one log: commits that arrive while a sync runs share
// the next one. syncs_per_commit counts the syncs each commit paid for.
void BM_CommitThreads(benchmark::State& state) {
    static TempDir dir;
    static auto wal = Wal::open(dir.path()).value();
    static std::atomic<uint64_t> subject{0};
    const uint64_t syncs_before = wal->group_stats().syncs;
    auto body = bytes_of(100);
    for (auto _ : state) {
        const uint64_t s = ++subject;
        WalTransaction tx(s, kOpCreate, "engine");
        if (!tx.stage_delta(s, 0, 100, body) || !wal->commit(std::move(tx))) state.SkipWithError("commit");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        state.counters["syncs_per_commit"] =
            double(wal->group_stats().syncs - syncs_before) / double(state.iterations() * state.threads());
}
BENCHMARK(BM_CommitThreads)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// The 192 bytes that one 100-byte commit appends, written with write(2) and synced.
void raw_append(benchmark::State& state, int (*sync)(int)) {
    TempDir dir;
    int fd = ::open((dir / "raw.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    auto record = bytes_of(record_len(1, 100));
    for (auto _ : state) {
        if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) std::abort();
        if (sync(fd) != 0) std::abort();
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
void BM_RawWriteFsync192(benchmark::State& state) {
    raw_append(state, ::fsync);
}
void BM_RawWriteFdatasync192(benchmark::State& state) {
    raw_append(state, ::fdatasync);
}
BENCHMARK(BM_RawWriteFsync192)->UseRealTime();
BENCHMARK(BM_RawWriteFdatasync192)->UseRealTime();

// The shared disk's load drifts: alternate one commit and one raw append (write + fsync of
// the same 192 bytes, same folder) per iteration, and report both mean latencies and the ratio.
void BM_CommitVsRawInterleaved(benchmark::State& state) {
    TempDir dir;
    auto wal = Wal::open(dir.path()).value();
    int fd = ::open((dir / "raw.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    auto body = bytes_of(100);
    auto record = bytes_of(record_len(1, 100));
    double commit_ns = 0, raw_ns = 0;
    uint64_t subject = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = Clock::now();
        WalTransaction tx(++subject, kOpCreate, "engine");
        if (!tx.stage_delta(subject, 0, 100, body) || !wal->commit(std::move(tx))) state.SkipWithError("commit");
        auto t1 = Clock::now();
        if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) std::abort();
        if (::fsync(fd) != 0) std::abort();
        auto t2 = Clock::now();
        commit_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        raw_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    ::close(fd);
    const double n = static_cast<double>(state.iterations());
    state.counters["commit_us"] = commit_ns / n / 1000;
    state.counters["raw_us"] = raw_ns / n / 1000;
    state.counters["ratio"] = commit_ns / raw_ns;
}
BENCHMARK(BM_CommitVsRawInterleaved)->UseRealTime();

// A log of about 64 MiB of transactions with one delta of `delta` bytes each, in segments of
// 16 MiB so that the replay crosses segment boundaries. Written with the record layout directly
// (syncing each record would take minutes), built once per size.
struct Prepared {
    TempDir dir;
    uint64_t bytes = 0;
};
Prepared& prepared(size_t delta) {
    static std::map<size_t, std::unique_ptr<Prepared>> cache;
    auto& slot = cache[delta];
    if (slot) return *slot;
    slot = std::make_unique<Prepared>();
    const auto body = bytes_of(delta);
    const uint64_t rec = record_len(1, delta);
    const uint64_t per_segment = (16u << 20) / rec;
    uint64_t subject = 0;
    for (uint64_t number = 1; number <= 4; ++number) {
        std::vector<uint8_t> out(per_segment * rec);
        for (uint64_t i = 0; i < per_segment; ++i) {
            uint8_t* p = out.data() + i * rec;
            TxHeader h;
            h.subject = ++subject;
            h.op = kOpCreate;
            h.writer_tag = writer_tag("engine");
            h.seq = i + 1;
            h.delta_count = 1;
            h.total_len = static_cast<uint32_t>(rec);
            encode_tx_header(h, std::span<uint8_t, kHeaderLen>(p, kHeaderLen));
            DeltaHead d;
            d.file_id = 1;
            d.page_no = subject * 4096;
            d.delta_to = static_cast<uint32_t>(delta);
            d.size = static_cast<uint32_t>(delta);
            encode_delta_head(d, std::span<uint8_t, kDeltaHeadLen>(p + kHeaderLen, kDeltaHeadLen));
            std::copy(body.begin(), body.end(), p + kHeaderLen + kDeltaHeadLen);
            encode_footer(h.total_len, std::span<uint8_t, kFooterLen>(p + rec - kFooterLen, kFooterLen));
        }
        auto f = fs::File::open(slot->dir / segment_file_name(number), fs::OpenMode::CreateTruncate).value();
        if (!f.write_all_at(out, 0)) std::abort();
        slot->bytes += out.size();
    }
    return *slot;
}

void BM_ReplayFull(benchmark::State& state) {
    Prepared& p = prepared(static_cast<size_t>(state.range(0)));
    uint64_t txs = 0;
    for (auto _ : state) {
        uint64_t sum = 0;
        auto n = replay_wal_full(p.dir.path(), [&](const ReplayedTx& tx) -> Status {
            sum += tx.deltas[0].bytes.size();
            return {};
        });
        if (!n) state.SkipWithError("replay");
        txs += *n;
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(p.bytes * state.iterations()));
    state.SetItemsProcessed(static_cast<int64_t>(txs));
}

// The same files read front to back with read(2) into a buffer of `buf` bytes.
void BM_SequentialRead(benchmark::State& state) {
    Prepared& p = prepared(static_cast<size_t>(state.range(0)));
    std::vector<char> buf(static_cast<size_t>(state.range(1)));
    for (auto _ : state) {
        auto segments = list_wal_segments(p.dir.path()).value();
        for (const auto& s : segments) {
            int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) std::abort();
            while (::read(fd, buf.data(), buf.size()) > 0) benchmark::DoNotOptimize(buf.data());
            ::close(fd);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(p.bytes * state.iterations()));
}

BENCHMARK(BM_ReplayFull)->Arg(100)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SequentialRead)
    ->Args({100, 8192})
    ->Args({100, 1 << 20})
    ->Args({4096, 8192})
    ->Args({4096, 1 << 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace orvanel::wal

BENCHMARK_MAIN();
