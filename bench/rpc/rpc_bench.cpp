// Unary round trips through our transport (router, reactor, worker-lane hop) against a bare
// generic echo reactor, with 8 and 64 calls in flight over one loopback channel.
#include <benchmark/benchmark.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "rpc/grpc_server.h"
#include "rt/runtime.h"
#include "support/raw_grpc_client.h"

namespace {

using namespace orvanel;

struct Held : rpc::DecodedMessage {
    std::vector<uint8_t> bytes;
};

// The trivial operation runs on the runtime's cheap lane, as handler work will.
class EchoDispatcher : public rpc::Dispatcher {
public:
    explicit EchoDispatcher(rt::Runtime& runtime) : runtime_(runtime) {}
    std::optional<rpc::RpcStatus> intercept(rpc::CallContext&) override { return std::nullopt; }
    rpc::Decoded decode(rpc::Method, std::span<const uint8_t> bytes) override {
        auto h = std::make_unique<Held>();
        h->bytes.assign(bytes.begin(), bytes.end());
        return std::unique_ptr<rpc::DecodedMessage>(std::move(h));
    }
    void call_unary(rpc::Method, std::shared_ptr<rpc::CallContext>, std::unique_ptr<rpc::DecodedMessage> request,
                    std::function<void(rpc::UnaryOutcome)> done) override {
        auto held = std::shared_ptr<rpc::DecodedMessage>(std::move(request));
        runtime_.post(rt::Lane::Cheap, [held, done = std::move(done)]() mutable {
            done(rpc::UnaryReply{{}, static_cast<Held&>(*held).bytes});
        });
    }
    void call_server_stream(rpc::Method, std::shared_ptr<rpc::CallContext>, std::unique_ptr<rpc::DecodedMessage>,
                            std::function<void(rpc::StreamOutcome)> done) override {
        done(rpc::RpcStatus::make(rpc::Code::Unimplemented, ""));
    }
    void call_client_stream(rpc::Method, std::shared_ptr<rpc::CallContext>, rpc::RequestStream,
                            std::function<void(rpc::UnaryOutcome)> done) override {
        done(rpc::RpcStatus::make(rpc::Code::Unimplemented, ""));
    }
    void call_bidi(rpc::Method, std::shared_ptr<rpc::CallContext>, rpc::RequestStream,
                   std::function<void(rpc::StreamOutcome)> done) override {
        done(rpc::RpcStatus::make(rpc::Code::Unimplemented, ""));
    }

private:
    rt::Runtime& runtime_;
};

// The baseline: echo inline on the callback thread, no routing, no hop.
class BareEcho : public grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
        class R : public grpc::ServerGenericBidiReactor {
        public:
            R() { StartRead(&in_); }
            void OnReadDone(bool ok) override {
                if (ok) return StartWriteAndFinish(&in_, grpc::WriteOptions(), grpc::Status::OK);
                Finish(grpc::Status::OK);
            }
            void OnDone() override { delete this; }

        private:
            grpc::ByteBuffer in_;
        };
        return new R;
    }
};

// Keeps `inflight` unary calls going until `total` have completed.
void drive(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel, const std::string& path) {
    const int inflight = static_cast<int>(state.range(0));
    grpc::GenericStub stub(channel);
    std::vector<uint8_t> body(16, 7);
    for (auto _ : state) {
        const int total = 2000;
        std::mutex mu;
        std::condition_variable cv;
        int started = 0, finished = 0;
        std::function<void()> start_one;
        start_one = [&] {
            auto* ctx = new grpc::ClientContext;
            grpc::Slice s(body.data(), body.size());
            auto* in = new grpc::ByteBuffer(&s, 1);
            auto* out = new grpc::ByteBuffer;
            stub.UnaryCall(ctx, path, grpc::StubOptions(), in, out, [&, ctx, in, out](grpc::Status) {
                delete ctx;
                delete in;
                delete out;
                bool more;
                {
                    std::lock_guard l(mu);
                    ++finished;
                    more = started < total;
                    if (more) ++started;
                }
                cv.notify_all();
                if (more) start_one();
            });
        };
        {
            std::lock_guard l(mu);
            started = inflight;
        }
        for (int i = 0; i < inflight; ++i) start_one();
        std::unique_lock l(mu);
        cv.wait(l, [&] { return finished >= total; });
        state.SetItemsProcessed(state.items_processed() + total);
    }
}

void BM_OurTransport(benchmark::State& state) {
    static auto runtime = rt::Runtime::build();
    static auto server = rpc::GrpcServer::start({"127.0.0.1:0"}, std::make_shared<EchoDispatcher>(*runtime));
    static auto channel = testing::make_channel("127.0.0.1:" + std::to_string((*server)->port()));
    drive(state, channel, "/orvanel.v1.Orvanel/Ping");
}

void BM_BareGenericEcho(benchmark::State& state) {
    static BareEcho service;
    static int port = 0;
    static std::unique_ptr<grpc::Server> server = [] {
        grpc::ServerBuilder b;
        b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        b.RegisterCallbackGenericService(&service);
        return b.BuildAndStart();
    }();
    static auto channel = testing::make_channel("127.0.0.1:" + std::to_string(port));
    drive(state, channel, "/orvanel.v1.Orvanel/Ping");
}

BENCHMARK(BM_OurTransport)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareGenericEcho)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
