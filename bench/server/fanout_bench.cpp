// Subscribe fan-out: the server's CPU per event delivered to 100 subscribers. A child
// orvanel-test-server (its change feed attached) serves 100 Subscribe streams over 4
// connections, and again over 1 (the argument), so that what a connection costs per event shows
// apart from what a subscriber costs; each round publishes events one YDocApplyUpdate at a time
// and waits until every subscriber has read every event. The server's CPU (utime + stime of /proc/<pid>/stat) over
// the round, per delivered event; beside it, in the same round, the CPU of the same publishing
// calls with nobody subscribed (the feed skips them), so that the fan-out's own share shows.
#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_server.h"

namespace {

using namespace orvanel;

constexpr int kSubscribers = 100;
constexpr int kEvents = 2'000;  // per round
const std::string kSubscribe = "/orvanel.v1.Orvanel/Subscribe";
const std::string kApply = "/orvanel.v1.Orvanel/YDocApplyUpdate";

// YDocApplyUpdateRequest{doc_id: 16 × 0x01, client_id: 7, update: the empty Y update}.
std::vector<uint8_t> apply_request() {
    std::vector<uint8_t> b = {0x0a, 16};
    b.insert(b.end(), 16, 0x01);
    b.insert(b.end(), {0x10, 7, 0x1a, 2, 0x00, 0x00});
    return b;
}

// SubscribeRequest{channel_capacity: 4096}: no filter, so every event; room for a round.
std::vector<uint8_t> subscribe_request() {
    return {0x38, 0x80, 0x20};
}

grpc::ByteBuffer buffer_of(const std::vector<uint8_t>& bytes) {
    grpc::Slice slice(bytes.data(), bytes.size());
    return grpc::ByteBuffer(&slice, 1);
}

// 100 Subscribe streams read on one completion queue; each counts the events it has read.
class Subscribers {
public:
    Subscribers(const std::string& address, int connections) {
        for (int c = 0; c < connections; ++c) {
            grpc::ChannelArguments args;
            args.SetMaxReceiveMessageSize(-1);
            args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
            args.SetInt("orvanel.bench.connection", c);
            channels_.push_back(grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
        }
        streams_.resize(kSubscribers);
        for (int i = 0; i < kSubscribers; ++i) {
            Stream& s = streams_[i];
            grpc::GenericStub stub(channels_[i % channels_.size()]);
            s.call = stub.PrepareCall(&s.ctx, kSubscribe, &cq_);
            s.call->StartCall(tag(i, kStarted));
        }
        reader_ = std::thread([this] { drive(); });
    }
    ~Subscribers() {
        for (auto& s : streams_) s.ctx.TryCancel();
        reader_.join();
    }

    std::vector<int64_t> counts() const {
        std::vector<int64_t> out;
        for (const auto& s : streams_) out.push_back(s.read.load());
        return out;
    }
    // The fewest events any stream has read since `before`.
    int64_t least_since(const std::vector<int64_t>& before) const {
        int64_t least = INT64_MAX;
        for (size_t i = 0; i < streams_.size(); ++i) least = std::min(least, streams_[i].read.load() - before[i]);
        return least;
    }
    int64_t total_since(const std::vector<int64_t>& before) const {
        int64_t total = 0;
        for (size_t i = 0; i < streams_.size(); ++i) total += streams_[i].read.load() - before[i];
        return total;
    }
    bool failed() const { return failed_.load(); }

private:
    enum Step : uintptr_t { kStarted, kWritten, kClosed, kRead, kFinished };
    struct Stream {
        grpc::ClientContext ctx;
        std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
        grpc::ByteBuffer in;
        grpc::Status status;
        std::atomic<int64_t> read{0};
    };
    static void* tag(int i, Step step) { return reinterpret_cast<void*>(uintptr_t(i) << 3 | step); }

    void drive() {
        int finished = 0;
        void* got;
        bool ok;
        while (finished < kSubscribers && cq_.Next(&got, &ok)) {
            const int i = int(reinterpret_cast<uintptr_t>(got) >> 3);
            const Step step = Step(reinterpret_cast<uintptr_t>(got) & 7);
            Stream& s = streams_[i];
            switch (step) {
                case kStarted:
                    if (!ok) return finish(s, i);
                    s.call->Write(buffer_of(subscribe_request()), tag(i, kWritten));
                    break;
                case kWritten:
                    s.call->WritesDone(tag(i, kClosed));
                    break;
                case kClosed:
                    s.call->Read(&s.in, tag(i, kRead));
                    break;
                case kRead:
                    if (!ok) {
                        finish(s, i);
                        break;
                    }
                    s.read.fetch_add(1);
                    s.call->Read(&s.in, tag(i, kRead));
                    break;
                case kFinished:
                    ++finished;
                    // Cancelled by us at the end; any other end is a failure of the round.
                    if (s.status.error_code() != grpc::StatusCode::CANCELLED) failed_ = true;
                    break;
            }
        }
        cq_.Shutdown();
        while (cq_.Next(&got, &ok)) {
        }
    }
    void finish(Stream& s, int i) { s.call->Finish(&s.status, tag(i, kFinished)); }

    std::vector<std::shared_ptr<grpc::Channel>> channels_;
    grpc::CompletionQueue cq_;
    std::deque<Stream> streams_;
    std::atomic<bool> failed_{false};
    std::thread reader_;
};

bool publish(grpc::GenericStub& stub, int events) {
    const auto body = apply_request();
    for (int k = 0; k < events; ++k)
        if (!bench::unary(stub, kApply, body)) return false;
    return true;
}

// Polls until `done`; a bench never sleeps a fixed time in place of a state.
template <typename P>
bool until(P done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void BM_SubscribeFanOut(benchmark::State& state) {
    // ORVANEL_BENCH_TEST_SERVER serves another build's test server (a baseline) instead.
    const char* other = std::getenv("ORVANEL_BENCH_TEST_SERVER");
    bench::ChildServer server(other ? other : ORVANEL_TEST_SERVER_BINARY, {"--feed-capacity", "65536"});
    grpc::GenericStub stub(server.channel());
    if (!publish(stub, 20)) std::abort();  // warm the publishing path
    std::vector<double> per_event_us, fanout_us, publish_only_us;
    for (auto _ : state) {
        // The publishing calls alone: nobody subscribed.
        const double p0 = bench::process_cpu_ns(server.pid());
        if (!publish(stub, kEvents)) state.SkipWithError("publish");
        const double publish_ns = bench::process_cpu_ns(server.pid()) - p0;

        Subscribers subs(server.address(), static_cast<int>(state.range(0)));
        // Registered once each has read an event: events go out until then.
        const std::vector<int64_t> none(kSubscribers, 0);
        if (!until([&] { return publish(stub, 1) && subs.least_since(none) > 0; }))
            state.SkipWithError("subscribers never registered");
        const auto start = subs.counts();
        const double c0 = bench::process_cpu_ns(server.pid());
        if (!publish(stub, kEvents)) state.SkipWithError("publish");
        if (!until([&] { return subs.least_since(start) >= kEvents || subs.failed(); }))
            state.SkipWithError("undelivered");
        const double served_ns = bench::process_cpu_ns(server.pid()) - c0;
        const double delivered = double(subs.total_since(start));
        if (subs.failed()) state.SkipWithError("a subscriber ended");
        per_event_us.push_back(served_ns / delivered / 1e3);
        fanout_us.push_back((served_ns - publish_ns) / delivered / 1e3);
        publish_only_us.push_back(publish_ns / kEvents / 1e3);
    }
    bench::put_spread(state, "cpu_us_per_delivered", per_event_us);
    bench::put_spread(state, "fanout_cpu_us_per_delivered", fanout_us);
    bench::put_spread(state, "publish_call_cpu_us", publish_only_us);
}
BENCHMARK(BM_SubscribeFanOut)->Arg(4)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
