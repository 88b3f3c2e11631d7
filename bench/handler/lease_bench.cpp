// AcquireLease + ReleaseLease pairs through the whole server (lease manager and session registry
// attached, in-memory engine) against Ping through the same server, in the same run, from 8
// client threads with a connection each. Each call is timed on its own: p50_us is the median
// call's latency (averaged over the threads), items_per_second the calls per second.
#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "api/lease.h"
#include "api/messages.h"
#include "coord/lease_manager.h"
#include "coord/sessions.h"
#include "support/running_server.h"
#include "wire/codec.h"

namespace {

using namespace orvanel;
using Clock = std::chrono::steady_clock;

// The generic stub calls a method by its full path string, so these four constants are all that
// names the service here.
const std::string kPing = "/orvanel.v1.Orvanel/Ping";
const std::string kHandshake = "/orvanel.v1.Orvanel/SessionHandshake";
const std::string kAcquire = "/orvanel.v1.Orvanel/AcquireLease";
const std::string kRelease = "/orvanel.v1.Orvanel/ReleaseLease";

// A function-local static is built once even when all client threads arrive together: one thread
// constructs the server and the rest wait. It is never deleted, so both benchmarks meet the same
// server and no destructor runs at exit.
bench::RunningServer& lease_server() {
    static auto* s =
        new bench::RunningServer(true, {},
                                 handler::Dependencies{.lease_manager = std::make_shared<coord::LeaseManager>(),
                                                       .session_registry = std::make_shared<coord::SessionRegistry>()});
    return *s;
}

// A ByteBuffer may hold its payload in several slices, while the decoder takes one contiguous
// span, so the slices are joined in order.
std::vector<uint8_t> bytes_of(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    (void)buffer.Dump(&slices);
    std::vector<uint8_t> out;
    for (const auto& s : slices) out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Times each call; the median in microseconds.
class CallTimes {
public:
    template <typename F>
    void time(F call) {
        auto start = Clock::now();
        // A failed call ends the whole process, so the samples hold successful calls only.
        if (!call()) std::abort();
        micros_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // nth_element reorders the samples in place, so this is not const. An even count yields the
    // upper middle: 10, 20, 30, 40 gives index 2, which is 30. No samples gives 0.
    double median() {
        if (micros_.empty()) return 0;
        std::nth_element(micros_.begin(), micros_.begin() + micros_.size() / 2, micros_.end());
        return micros_[micros_.size() / 2];
    }
    size_t count() const { return micros_.size(); }

private:
    std::vector<double> micros_;
};

// Each client thread reports its own samples. Item counts add up across threads, while kAvgThreads
// divides the summed medians by the thread count.
void report(benchmark::State& state, CallTimes& times) {
    state.SetItemsProcessed(static_cast<int64_t>(times.count()));
    state.counters["p50_us"] = benchmark::Counter(times.median(), benchmark::Counter::kAvgThreads);
}

void BM_Ping(benchmark::State& state) {
    grpc::GenericStub stub(lease_server().channel());
    // Encoded once before the loop, so the samples leave request encoding out.
    const auto ping = wire::encode(api::PingRequest{});
    CallTimes times;
    for (auto _ : state) times.time([&] { return bench::unary(stub, kPing, ping); });
    report(state, times);
}

void BM_AcquireReleasePair(benchmark::State& state) {
    grpc::GenericStub stub(lease_server().channel());
    api::SessionHandshakeRequest hello;
    hello.client_protocol_major = api::kSessionProtocolMajor;
    grpc::ByteBuffer opened;
    if (!bench::unary(stub, kHandshake, wire::encode(hello), &opened)) std::abort();
    // The temporary byte vector lives until this statement ends, which keeps the span valid for
    // the whole decode.
    auto session = wire::decode<api::SessionHandshakeResponse>(std::span<const uint8_t>(bytes_of(opened)));
    if (!session) std::abort();

    // A record per thread: every pair is granted, never refused.
    const uint64_t rid = 1'000 + static_cast<uint64_t>(state.thread_index());
    api::AcquireLeaseRequest acquire;
    acquire.subject_rid = rid;
    acquire.intent_kind = wire::Intent{"", 1, {}, {}};
    // Ten seconds in microseconds; each lease is released by the very next call.
    acquire.ttl_micros = 10'000'000;
    acquire.session_id = session->session_id;
    api::ReleaseLeaseRequest release;
    release.subject_rid = rid;
    release.intent_kind = acquire.intent_kind;
    const auto acquire_bytes = wire::encode(acquire);
    const auto release_bytes = wire::encode(release);

    // Acquire must come before release, which leaves the record free for the next iteration. Both
    // land in one sample set, so the median covers the two kinds of call together and each
    // iteration counts as two items.
    CallTimes times;
    for (auto _ : state) {
        times.time([&] { return bench::unary(stub, kAcquire, acquire_bytes); });
        times.time([&] { return bench::unary(stub, kRelease, release_bytes); });
    }
    report(state, times);
}

// Wall-clock time is used because the client threads spend much of each call waiting, which CPU
// time would not count.
BENCHMARK(BM_Ping)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AcquireReleasePair)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
