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

transport::CallContext typical_call() {
    transport::CallContext call;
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
    const transport::CallContext call = typical_call();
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

// `step(fence, call)` over a typical call and a fence at term 7, which the call presents: the
// passing path, which must allocate nothing.
template <typename Step>
void passing_path(benchmark::State& state, Step step) {
    const transport::CallContext call = typical_call();
    coord::FenceState fence(1, 7);
    uint64_t before = t_allocs;
    for (auto _ : state) benchmark::DoNotOptimize(step(fence, call));
    uint64_t allocated = t_allocs - before;
    report_allocations(state, before);
    if (allocated != 0) state.SkipWithError("the passing path allocated");
}

void BM_GatePasses(benchmark::State& state) {
    passing_path(state, [](const coord::FenceState& fence, const transport::CallContext& call) {
        return handler::frame::leader_term_gate<rpc::Method::CreateRecord>(&fence, call);
    });
}

// A handler's admission (gate, then permission without a policy, as the stock server runs it)
// against the same two steps called one after the other.
void BM_GateThenPermissionPasses(benchmark::State& state) {
    passing_path(state, [](const coord::FenceState& fence, const transport::CallContext& call) {
        auto refused = handler::frame::leader_term_gate<rpc::Method::CreateRecord>(&fence, call);
        if (!refused) refused = handler::frame::check_permission(nullptr, rpc::Method::CreateRecord, call);
        return refused;
    });
}

void BM_AdmitPasses(benchmark::State& state) {
    passing_path(state, [](const coord::FenceState& fence, const transport::CallContext& call) {
        return handler::frame::admit<rpc::Method::CreateRecord>(&fence, nullptr, call);
    });
}

BENCHMARK(BM_HeaderLookupBaseline);
BENCHMARK(BM_GatePasses);
BENCHMARK(BM_GateThenPermissionPasses);
BENCHMARK(BM_AdmitPasses);

}  // namespace

BENCHMARK_MAIN();
