// The leader-term gate's passing path against the baseline of a bare look-up of its header in
// the same call metadata, with every operator new counted: the passing path must allocate
// nothing and cost at most about twice the look-up.
#include <benchmark/benchmark.h>

#include "coord/leader_fence.h"
#include "handler/frame.h"
#include "support/alloc_counter.h"

namespace {

using orvanel::bench::t_allocs;

using namespace orvanel;

rpc::CallContext typical_call() {
    rpc::CallContext call;
    call.path = "/orvanel.v1.Orvanel/CreateRecord";
    call.metadata = {{"content-type", "application/grpc"},
                     {"user-agent", "grpc-python/1.51.1 grpc-c/29.0.0 (linux; chttp2)"},
                     {"te", "trailers"},
                     {"grpc-accept-encoding", "identity,deflate,gzip"},
                     {"authorization", "Bearer 0123456789abcdef"},
                     {"x-orvanel-leader-term", "12"}};
    return call;
}

void report_allocations(benchmark::State& state, uint64_t before) {
    double allocated = static_cast<double>(t_allocs - before);
    state.counters["allocs_per_call"] = benchmark::Counter(allocated, benchmark::Counter::kAvgIterations);
}

void BM_HeaderLookupBaseline(benchmark::State& state) {
    const rpc::CallContext call = typical_call();
    uint64_t before = t_allocs;
    for (auto _ : state) {
        const std::string* found = nullptr;
        for (const auto& [name, value] : call.metadata)
            if (name == coord::kLeaderTermHeader) {
                found = &value;
                break;
            }
        benchmark::DoNotOptimize(found);
    }
    report_allocations(state, before);
}

void BM_GatePasses(benchmark::State& state) {
    const rpc::CallContext call = typical_call();
    coord::FenceState fence(1, 7);
    uint64_t before = t_allocs;
    for (auto _ : state) {
        auto refused = handler::frame::leader_term_gate<rpc::Method::CreateRecord>(&fence, call);
        benchmark::DoNotOptimize(refused);
    }
    uint64_t allocated = t_allocs - before;
    report_allocations(state, before);
    if (allocated != 0) state.SkipWithError("the passing path allocated");
}

BENCHMARK(BM_HeaderLookupBaseline);
BENCHMARK(BM_GatePasses);

}  // namespace

BENCHMARK_MAIN();
