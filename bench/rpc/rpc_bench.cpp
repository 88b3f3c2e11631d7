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
#include "support/bare_echo.h"
#include "support/raw_grpc_client.h"

namespace {

using namespace orvanel;

constexpr int kStreamItems = 20000;
constexpr int kUploadItems = 100000;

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
    // Streams kStreamItems items of 1 KiB from a producer on the blocking lane.
    void call_server_stream(rpc::Method, std::shared_ptr<rpc::CallContext>, std::unique_ptr<rpc::DecodedMessage>,
                            std::function<void(rpc::StreamOutcome)> done) override {
        auto [tx, rx] = rt::bounded_channel<rpc::ReplyItem>(rpc::kReplyStreamCapacity);
        done(rpc::ReplyStream{{}, std::move(rx)});
        auto sender = std::make_shared<rt::Sender<rpc::ReplyItem>>(std::move(tx));
        runtime_.post(rt::Lane::Blocking, [sender] {
            for (int i = 0; i < kStreamItems; ++i)
                if (!sender->send(std::vector<uint8_t>(1024, 1))) return;
        });
    }
    // Counts the items of the stream, then replies.
    void call_client_stream(rpc::Method, std::shared_ptr<rpc::CallContext>, rpc::RequestStream requests,
                            std::function<void(rpc::UnaryOutcome)> done) override {
        auto stream = std::make_shared<rpc::RequestStream>(std::move(requests));
        runtime_.post(rt::Lane::Blocking, [stream, done = std::move(done)] {
            uint64_t n = 0;
            while (std::holds_alternative<std::unique_ptr<rpc::DecodedMessage>>(stream->next())) ++n;
            done(rpc::UnaryReply{{}, std::vector<uint8_t>(8, static_cast<uint8_t>(n))});
        });
    }
    void call_bidi(rpc::Method, std::shared_ptr<rpc::CallContext>, rpc::RequestStream,
                   std::function<void(rpc::StreamOutcome)> done) override {
        done(rpc::RpcStatus::make(rpc::Code::Unimplemented, ""));
    }

private:
    rt::Runtime& runtime_;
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

std::shared_ptr<grpc::Channel> our_channel();

void BM_OurTransport(benchmark::State& state) { drive(state, our_channel(), "/orvanel.v1.Orvanel/Ping"); }

void BM_BareGenericEcho(benchmark::State& state) {
    static auto channel = testing::make_channel("127.0.0.1:" + std::to_string(bench::bare_echo_port()));
    drive(state, channel, "/orvanel.v1.Orvanel/Ping");
}

// Baselines for streams: write kStreamItems 1 KiB items inline; read every item and reply.
class BareStreams : public grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
        class R : public grpc::ServerGenericBidiReactor {
        public:
            explicit R(bool upload) : upload_(upload) {
                std::vector<uint8_t> item(1024, 1);
                grpc::Slice s(item.data(), item.size());
                item_ = grpc::ByteBuffer(&s, 1);
                StartRead(&in_);
            }
            void OnReadDone(bool ok) override {
                if (ok) {
                    ++n_;
                    if (upload_) return StartRead(&in_);
                    return StartRead(&in_);
                }
                if (upload_) return StartWriteAndFinish(&item_, grpc::WriteOptions(), grpc::Status::OK);
                write_next();
            }
            void OnWriteDone(bool ok) override {
                if (!ok) return Finish(grpc::Status::CANCELLED);
                write_next();
            }
            void OnDone() override { delete this; }

        private:
            void write_next() {
                if (written_++ == kStreamItems) return Finish(grpc::Status::OK);
                StartWrite(&item_);
            }
            bool upload_;
            int n_ = 0, written_ = 0;
            grpc::ByteBuffer in_, item_;
        };
        return new R(ctx->method().find("Bulk") != std::string::npos);
    }
};

void read_stream(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel) {
    for (auto _ : state) {
        auto r = testing::raw_call(channel, "/orvanel.v1.Orvanel/FindByProperty", {{}});
        if (r.messages.size() != kStreamItems) state.SkipWithError("short stream");
        state.SetBytesProcessed(state.bytes_processed() + int64_t(kStreamItems) * 1024);
    }
}

void upload_stream(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel) {
    std::vector<std::vector<uint8_t>> items(kUploadItems, std::vector<uint8_t>(16, 3));
    for (auto _ : state) {
        auto r = testing::raw_call(channel, "/orvanel.v1.Orvanel/BulkInsert", items);
        if (r.code != 0) state.SkipWithError("upload failed");
        state.SetItemsProcessed(state.items_processed() + kUploadItems);
    }
}

std::shared_ptr<grpc::Channel> our_channel() {
    static auto runtime = rt::Runtime::build();
    static auto server = rpc::GrpcServer::start({"127.0.0.1:0"}, std::make_shared<EchoDispatcher>(*runtime));
    static auto channel = testing::make_channel("127.0.0.1:" + std::to_string((*server)->port()));
    return channel;
}

std::shared_ptr<grpc::Channel> bare_stream_channel() {
    static BareStreams service;
    static int port = 0;
    static std::unique_ptr<grpc::Server> server = [] {
        grpc::ServerBuilder b;
        b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        b.RegisterCallbackGenericService(&service);
        return b.BuildAndStart();
    }();
    static auto channel = testing::make_channel("127.0.0.1:" + std::to_string(port));
    return channel;
}

void BM_OurServerStream(benchmark::State& state) { read_stream(state, our_channel()); }
void BM_BareServerStream(benchmark::State& state) { read_stream(state, bare_stream_channel()); }
void BM_OurClientStream(benchmark::State& state) { upload_stream(state, our_channel()); }
void BM_BareClientStream(benchmark::State& state) { upload_stream(state, bare_stream_channel()); }

BENCHMARK(BM_OurServerStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareServerStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OurClientStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareClientStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OurTransport)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareGenericEcho)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
