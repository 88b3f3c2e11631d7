// The rate limiter's check under contention against its floor, measured in the same run: the
// same threads taking one mutex around one hash-map find of a key of the same length.
#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <mutex>
#include <string>
#include <vector>

#include "layers/rate_limiter.h"

namespace orvanel::layers {
namespace {

constexpr size_t kKeys = 1000;

std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (size_t i = 0; i < kKeys; ++i) out.push_back("tok-" + std::to_string(100000000 + i));  // 12 bytes
    return out;
}

// Every key passes: a rate far above what the threads can spend.
void BM_RateLimiterCheck(benchmark::State& state) {
    static RateLimiter limiter(4'000'000'000u, 4'000'000'000u);
    static const std::vector<std::string> ks = keys();
    size_t i = static_cast<size_t>(state.thread_index()) * 131;
    for (auto _ : state) {
        const std::string& k = ks[++i % kKeys];
        benchmark::DoNotOptimize(limiter.check(RateKey{k}));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RateLimiterCheck)->Threads(1)->Threads(8)->UseRealTime();

void BM_LockedMapFind(benchmark::State& state) {
    static std::mutex mu;
    static const std::vector<std::string> ks = keys();
    static const absl::flat_hash_map<std::string, double> map = [] {
        absl::flat_hash_map<std::string, double> m;
        for (const auto& k : ks) m.emplace(k, 1.0);
        return m;
    }();
    size_t i = static_cast<size_t>(state.thread_index()) * 131;
    for (auto _ : state) {
        const std::string& k = ks[++i % kKeys];
        std::lock_guard lock(mu);
        benchmark::DoNotOptimize(map.find(k));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockedMapFind)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace orvanel::layers

BENCHMARK_MAIN();
