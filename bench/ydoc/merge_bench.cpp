// Merging a 20,000-update two-client trace: the decode-only pass as the baseline in this process,
// and the JavaScript library's mergeUpdates on the same trace, timed by node in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ydoc/merge.h"
#include "ydoc/trace.h"
#include "ydoc/update.h"

namespace {

using namespace orvanel;
using namespace orvanel::ydoc;

// Compares decoding the trace, decoding plus merging it, and the JavaScript library's merge in a
// node process. The first two decode every update on each pass, so their difference is roughly the
// cost of merge_updates.
const std::vector<std::vector<uint8_t>>& trace() {
    return bench::ydoc_trace();
}

std::vector<UpdateView> decode_all() {
    std::vector<UpdateView> views;
    views.reserve(trace().size());
    for (const auto& u : trace()) views.push_back(*decode_update(u));
    return views;
}

void BM_DecodeOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(decode_all());
    state.counters["updates"] = static_cast<double>(trace().size());
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

void BM_DecodeAndMerge(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        auto views = decode_all();
        auto merged = merge_updates(views);
        bytes = merged.size();
        benchmark::DoNotOptimize(merged);
    }
    state.counters["merged_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DecodeAndMerge)->Unit(benchmark::kMillisecond);

void BM_LibraryMergeUpdatesInNode(benchmark::State& state) {
    const std::string cmd = std::string("NODE_PATH='") + YDOC_NODE_PATH + "' node '" + YDOC_TRACE_SCRIPT + "' time '" +
                            YDOC_TRACE_FILE + "' 1";
    for (auto _ : state) {
        FILE* p = popen(cmd.c_str(), "r");
        double ms = -1;
        // A failed start, or output that does not begin with a number, leaves ms at -1, which ends
        // the run as an error.
        if (p == nullptr || std::fscanf(p, "%lf", &ms) != 1) ms = -1;
        if (p != nullptr) pclose(p);
        if (ms < 0) {
            state.SkipWithError("node could not time the library's merge");
            return;
        }
        // The printed figure is in milliseconds and the benchmark wants seconds: 250 becomes 0.25.
        state.SetIterationTime(ms / 1000.0);
    }
}
// Manual time uses only the printed figure, so the loop's own popen and wait are not counted.
BENCHMARK(BM_LibraryMergeUpdatesInNode)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
