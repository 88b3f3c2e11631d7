// The request path's metric updates. Eight threads raise the request counter and observe one
// query shape on the same series, against the bare atomics that such an update needs at the
// least (an add per counter, bucket and count and a compare-and-swap add of the sum) on one
// shared cache line; and the same updates while another thread renders the registry in a loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <bit>
#include <string>
#include <thread>

#include "layers/metric_hooks.h"
#include "layers/metric_set.h"
#include "layers/metric_text.h"
#include "layers/query_shape.h"
#include "support/alloc_counter.h"  // shows that an update on an existing series allocates nothing

namespace {

using orvanel::layers::QueryShapeKind;

void update() {
    orvanel::layers::count_request(orvanel::rpc::RequestLabel::LookupByRid);
    orvanel::layers::observe_query_shape(QueryShapeKind::LookupByRid, 0, 1, 0.0002);
}

void BM_Update_Hooks(benchmark::State& state) {
    update();  // the series exist before timing
    uint64_t before = orvanel::bench::t_allocs;
    for (auto _ : state) update();
    // Summed over the threads, then divided by every thread's iterations.
    state.counters["allocs_per_update"] =
        benchmark::Counter(static_cast<double>(orvanel::bench::t_allocs - before), benchmark::Counter::kAvgIterations);
}

struct alignas(64) BareSeries {
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> bucket{0};
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sum_bits{0};
};
BareSeries g_bare;

void BM_Update_BareAtomics(benchmark::State& state) {
    for (auto _ : state) {
        g_bare.requests.fetch_add(1, std::memory_order_relaxed);
        g_bare.bucket.fetch_add(1, std::memory_order_relaxed);
        g_bare.count.fetch_add(1, std::memory_order_relaxed);
        uint64_t old = g_bare.sum_bits.load(std::memory_order_relaxed);
        while (!g_bare.sum_bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + 0.0002),
                                                      std::memory_order_relaxed)) {
        }
    }
}

std::atomic<bool> g_rendering{false};
std::thread g_renderer;

// Arg 1: another thread renders the whole registry, grown by 1,000 series, in a loop.
void BM_Update_WhileRendering(benchmark::State& state) {
    if (state.thread_index() == 0) {
        orvanel::layers::metrics_init();
        auto& spare = orvanel::layers::shadow_divergence_total();
        for (int i = 0; i < 1000; ++i) spare.with_labels({"op" + std::to_string(i % 10), "c" + std::to_string(i)});
        update();
        if (state.range(0) == 1) {
            g_rendering = true;
            g_renderer = std::thread([] {
                while (g_rendering.load()) benchmark::DoNotOptimize(orvanel::layers::render_metrics_text());
            });
        }
    }
    for (auto _ : state) update();
    if (state.thread_index() == 0 && g_renderer.joinable()) {
        g_rendering = false;
        g_renderer.join();
    }
}

BENCHMARK(BM_Update_BareAtomics)->Threads(8)->UseRealTime();
BENCHMARK(BM_Update_Hooks)->Threads(8)->UseRealTime();
// Four updaters leave the renderer a processor of its own, so the pair shows contention rather
// than a ninth thread taking turns on eight processors.
BENCHMARK(BM_Update_WhileRendering)->Arg(0)->Arg(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
