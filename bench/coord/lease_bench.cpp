// Lease cycles (acquire, renew, release) from 8 threads on disjoint records while the sweeper
// runs, against the baseline of as many bare ShardedMap insert/update/erase on the same keys
// in the same run. Compare the time per iteration: one iteration is one whole cycle.
#include <benchmark/benchmark.h>

#include <memory>

#include "coord/lease_manager.h"
#include "coord/sweepers.h"
#include "core/clock.h"
#include "core/sharded_map.h"
#include "rt/runtime.h"

namespace {

using namespace orvanel;
using namespace orvanel::coord;

// Each thread cycles through this many record ids, and the loops read the clock once per pass over
// them.
constexpr uint64_t kKeysPerThread = 1024;

// The upper 32 bits hold the thread number plus one and the lower bits a wrapped counter, so
// threads never share a key and no key is zero. Thread 0 with i = 1025 gives 1 << 32 | 1, the same
// key as i = 1.
uint64_t key_of(const benchmark::State& state, uint64_t i) {
    return (static_cast<uint64_t>(state.thread_index() + 1) << 32) | (i % kKeysPerThread);
}

SessionId session_of(const benchmark::State& state) {
    SessionId id{};
    id[0] = static_cast<uint8_t>(state.thread_index() + 1);
    return id;
}

// Member order matters: the sweeper is spawned from the runtime and the leases, so both must be
// built first. Destruction runs the other way, dropping the handle first and the runtime last.
struct SweptLeases {
    rt::Runtime runtime = std::move(*rt::Runtime::build({.io_threads = 1, .cheap_threads = 1}));
    std::shared_ptr<LeaseManager> leases = std::make_shared<LeaseManager>();
    rt::TaskHandle sweeper = spawn_lease_sweeper(runtime, leases);
};

std::unique_ptr<SweptLeases> g_swept;
std::unique_ptr<ShardedMap<uint64_t, Lease>> g_map;

void BM_LeaseCycle(benchmark::State& state) {
    // Only thread 0 builds the shared state. The other threads may touch it only inside the loop,
    // because the benchmark library holds every thread at a barrier when the loop starts.
    if (state.thread_index() == 0) g_swept = std::make_unique<SweptLeases>();
    const SessionId session = session_of(state);
    const LeaseDuration ttl{1, 0};
    uint64_t i = 0;
    int64_t now = unix_micros_now();
    for (auto _ : state) {
        // One clock read serves 1024 cycles, which keeps its cost out of the per-cycle time.
        if (i % kKeysPerThread == 0) now = unix_micros_now();
        LeaseManager& leases = *g_swept->leases;
        uint64_t rid = key_of(state, i++);
        auto lease = leases.acquire_exclusive(now, rid, session, 1, ttl, true, std::nullopt, std::nullopt);
        if (!lease) {
            state.SkipWithError("acquisition refused");
            break;
        }
        benchmark::DoNotOptimize(leases.renew(now, rid, 1, session, lease->fencing_token, ttl));
        // Releasing lets the next pass over the same key acquire it again. Both renew and release
        // need the fencing token that this acquisition returned.
        benchmark::DoNotOptimize(leases.release(rid, 1, lease->fencing_token));
    }
    if (state.thread_index() == 0) {
        state.counters["wheel_entries"] = static_cast<double>(g_swept->leases->wheel().size());
        g_swept.reset();
    }
}

void BM_ShardedMapBaseline(benchmark::State& state) {
    if (state.thread_index() == 0) g_map = std::make_unique<ShardedMap<uint64_t, Lease>>();
    const SessionId session = session_of(state);
    uint64_t i = 0;
    int64_t now = unix_micros_now();
    for (auto _ : state) {
        if (i % kKeysPerThread == 0) now = unix_micros_now();
        auto& map = *g_map;
        uint64_t rid = key_of(state, i++);
        Lease lease{session, rid, 1, now, now + 1'000'000, i, true, std::nullopt};
        map.insert_if_absent(rid, lease, [](Lease&) {});
        // The callback may find no entry, so the pointer is tested before the expiry is moved from
        // one second after now to two.
        map.with_entry(rid, [&](auto& entry) {
            if (Lease* l = entry.get()) l->expires_at = now + 2'000'000;
        });
        benchmark::DoNotOptimize(map.erase(rid));
    }
    if (state.thread_index() == 0) g_map.reset();
}

BENCHMARK(BM_ShardedMapBaseline)->Threads(8)->UseRealTime();
BENCHMARK(BM_LeaseCycle)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
