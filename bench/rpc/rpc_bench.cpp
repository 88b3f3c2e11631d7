// Round trips through our whole path (our HTTP/2 layer on its io threads, router, request
// decoder, call block on the method's lane, reply encoder) with a trivial test Service, against
// bare generic gRPC C++ reactors in the same program: unary Ping (Inline: answered on the io
// thread that read it) with 8 and 64 calls in flight, a server stream of 1 KiB items produced on
// the blocking lane and a client stream of 100,000 small items read on the cheap lane.
#include <benchmark/benchmark.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "rpc/service_dispatcher.h"
#include "rt/runtime.h"
#include "support/bare_echo.h"
#include "support/raw_grpc_client.h"
#include "support/server_start.h"
#include "support/stub_service.h"
#include "transport/h2_server.h"
#include "wire/codec.h"

namespace {

using namespace orvanel;

// Shared by the producing service, the bare reactor and the length check in read_stream, so
// changing it keeps both sides of the stream comparison equal.
constexpr int kStreamItems = 20000;
constexpr int kUploadItems = 100000;

// Ping answers at once; FindByProperty streams kStreamItems records of 1 KiB from a producer
// task; BulkInsert counts its items. Everything else is the stub's Unimplemented.
class BenchService : public testing::StubService {
public:
    explicit BenchService(rt::Runtime& runtime) : runtime_(runtime) {}
    rpc::Outcome<api::PingResponse> ping(transport::CallContext&, api::PingRequest) override {
        return rpc::reply(api::PingResponse{});
    }
    transport::StreamOutcome find_by_property(transport::CallContext&, api::FindByPropertyRequest) override {
        auto [tx, rx] = rt::bounded_channel<transport::ReplyItem>(transport::kReplyStreamCapacity);
        // A shared_ptr keeps the closure copyable although the sender was moved in, and lets the
        // const call operator still use the sender. The channel's sending end lives as long as the
        // closure.
        auto sender = std::make_shared<rt::Sender<transport::ReplyItem>>(std::move(tx));
        runtime_.post(rt::Lane::Blocking, [sender] {
            wire::GraphRecord record;
            // 1021 body bytes leave three for the encoding around them, which makes the 1024 that
            // read_stream checks in the first message.
            record.body = std::vector<uint8_t>(1021, 1);  // 1,024 bytes encoded
            // Encoding happens for each item, so its cost is part of the measured stream; the bare
            // reactor sends one prebuilt buffer instead. A failed send ends the producer early.
            for (int i = 0; i < kStreamItems; ++i)
                if (!sender->send(wire::encode(record))) return;
        });
        return transport::ReplyStream{{}, std::move(rx)};
    }
    // Each co_await takes one decoded request. The first result that is not a CreateRequest ends
    // the loop, and the count so far becomes the reply.
    rt::Async<rpc::Outcome<api::BulkInsertResponse>> bulk_insert(
        transport::CallContext&, rpc::TypedRequestStream<api::CreateRequest> requests) override {
        api::BulkInsertResponse r;
        while (std::holds_alternative<api::CreateRequest>(co_await requests.next())) ++r.inserted;
        co_return rpc::reply(r);
    }

private:
    rt::Runtime& runtime_;
};

// Keeps `inflight` unary calls going until `total` have completed.
void drive(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel, const std::string& path) {
    const int inflight = static_cast<int>(state.range(0));
    grpc::GenericStub stub(channel);
    const std::vector<uint8_t> body = wire::encode(api::PingRequest{"bench", 1, 0});
    for (auto _ : state) {
        const int total = 2000;
        std::mutex mu;
        std::condition_variable cv;
        int started = 0, finished = 0;
        // A std::function rather than an auto lambda, because the body has to call itself by name
        // from the completion callback.
        std::function<void()> start_one;
        start_one = [&] {
            // The context and both buffers must stay alive until the call completes, so they go on
            // the heap and the callback frees them.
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
                    // Callbacks can run on several gRPC threads at once. Claiming the next start
                    // under the same lock that counts the finish keeps `started` from passing
                    // `total`.
                    std::lock_guard l(mu);
                    ++finished;
                    more = started < total;
                    if (more) ++started;
                }
                cv.notify_all();
                // Called after the lock is released, since the mutex is not recursive and a new
                // call's callback takes it too.
                if (more) start_one();
            });
        };
        {
            // The first batch is counted before any call is launched, so a callback that completes
            // early already sees these starts and does not launch extras.
            std::lock_guard l(mu);
            started = inflight;
        }
        for (int i = 0; i < inflight; ++i) start_one();
        std::unique_lock l(mu);
        cv.wait(l, [&] { return finished >= total; });
        state.SetItemsProcessed(state.items_processed() + total);
    }
}

// Declared ahead because the unary benchmark uses them before their definitions further down.
std::shared_ptr<grpc::Channel> our_channel();
rt::Runtime& our_runtime();

void BM_OurTransport(benchmark::State& state) {
    drive(state, our_channel(), "/orvanel.v1.Orvanel/Ping");
    state.counters["blocking_threads"] = double(our_runtime().lane_threads(rt::Lane::Blocking));
}

void BM_BareGenericEcho(benchmark::State& state) {
    static auto channel = testing::make_channel("127.0.0.1:" + std::to_string(bench::bare_echo_port()));
    drive(state, channel, "/orvanel.v1.Orvanel/Ping");
}

// Baselines for streams: write kStreamItems 1 KiB items inline; read every item and reply.
class BareStreams : public grpc::CallbackGenericService {
    // The method path picks the mode: "BulkInsert" contains "Bulk" and gets the upload reactor,
    // while "FindByProperty" does not and gets the streaming one.
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
        class R : public grpc::ServerGenericBidiReactor {
        public:
            explicit R(bool upload) : upload_(upload) {
                std::vector<uint8_t> item(1024, 1);
                grpc::Slice s(item.data(), item.size());
                item_ = grpc::ByteBuffer(&s, 1);
                StartRead(&in_);
            }
            // A false `ok` means that there is no further message to read. Both modes drain the
            // request first; then an upload answers with one item and OK, and a server stream
            // starts its writes.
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
            // OnDone is the last callback on a reactor, so the object made with new in
            // CreateReactor can delete itself here.
            void OnDone() override { delete this; }

        private:
            // One write is outstanding at a time, since the next starts only from OnWriteDone. The
            // post-increment lets calls 1 to 20000 see 0 to 19999 and write; call 20001 sees 20000
            // and finishes.
            void write_next() {
                if (written_++ == kStreamItems) return Finish(grpc::Status::OK);
                StartWrite(&item_);
            }
            bool upload_;
            int n_ = 0, written_ = 0;
            // Members, because gRPC uses these buffers until the matching read or write completes.
            grpc::ByteBuffer in_, item_;
        };
        return new R(ctx->method().find("Bulk") != std::string::npos);
    }
};

void read_stream(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel) {
    for (auto _ : state) {
        auto r = testing::raw_call(channel, "/orvanel.v1.Orvanel/FindByProperty", {{}});
        // The count is compared first, so messages[0] is touched only when the stream has its full
        // length.
        if (r.messages.size() != kStreamItems || r.messages[0].size() != 1024) state.SkipWithError("short stream");
        state.SetBytesProcessed(state.bytes_processed() + int64_t(kStreamItems) * 1024);
    }
}

void upload_stream(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel) {
    api::CreateRequest item;
    item.body = std::vector<uint8_t>(14, 3);  // 16 bytes encoded
    // Encoded once before the loop, so the timing covers the call and not the client's encoding.
    std::vector<std::vector<uint8_t>> items(kUploadItems, wire::encode(item));
    for (auto _ : state) {
        auto r = testing::raw_call(channel, "/orvanel.v1.Orvanel/BulkInsert", items);
        if (r.code != 0) state.SkipWithError("upload failed");
        state.SetItemsProcessed(state.items_processed() + kUploadItems);
    }
}

rt::Runtime& our_runtime() {
    static auto runtime = bench::started(rt::Runtime::build(), "runtime");
    return runtime;
}

std::shared_ptr<grpc::Channel> our_channel() {
    // Initialised before the server, so the runtime is destroyed after it: function statics go in
    // reverse order of construction. The service and dispatcher hold references into this runtime.
    static rt::Runtime* runtime = &our_runtime();
    // Port 0 lets the system choose a free port, which server->port() then reports for the
    // channel. All of this starts on first use and is reused by later benchmarks.
    static auto server = bench::started(
        transport::H2Server::start(
            {"127.0.0.1:0"},
            std::make_shared<rpc::ServiceDispatcher>(std::make_shared<BenchService>(*runtime), *runtime, nullptr),
            runtime->io_contexts()),
        "our transport on 127.0.0.1:0");
    static auto channel = testing::make_channel("127.0.0.1:" + std::to_string(server->port()));
    return channel;
}

std::shared_ptr<grpc::Channel> bare_stream_channel() {
    static BareStreams service;
    static const int port = bench::serve_for_process(service);
    static auto channel = testing::make_channel("127.0.0.1:" + std::to_string(port));
    return channel;
}

void BM_OurServerStream(benchmark::State& state) {
    read_stream(state, our_channel());
}
void BM_BareServerStream(benchmark::State& state) {
    read_stream(state, bare_stream_channel());
}
void BM_OurClientStream(benchmark::State& state) {
    upload_stream(state, our_channel());
}
void BM_BareClientStream(benchmark::State& state) {
    upload_stream(state, bare_stream_channel());
}

// The two uploads alternated, so that the shared machine's drifting load weighs on both alike:
// our rate over the bare reactor's.
void BM_ClientStreamVsBare(benchmark::State& state) {
    api::CreateRequest item;
    item.body = std::vector<uint8_t>(14, 3);
    std::vector<std::vector<uint8_t>> items(kUploadItems, wire::encode(item));
    double ours = 0, bare = 0;
    for (auto _ : state) {
        // Both channels are obtained while this list is built, before t0 is read, so starting the
        // servers in the first iteration is not counted. The pointer sends each elapsed time to
        // its own total.
        for (auto [channel, total] : {std::pair{our_channel(), &ours}, std::pair{bare_stream_channel(), &bare}}) {
            const auto t0 = std::chrono::steady_clock::now();
            if (testing::raw_call(channel, "/orvanel.v1.Orvanel/BulkInsert", items).code != 0)
                state.SkipWithError("upload failed");
            *total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
    }
    const double n = double(state.iterations()) * kUploadItems;
    state.counters["ours_items_per_s"] = n / ours;
    state.counters["bare_items_per_s"] = n / bare;
    // Equals our rate over the bare one, as n cancels. For 600,000 items in 3 s against 2 s, the
    // rates are 200,000 and 300,000 per second and the ratio is 0.67; below 1 we are slower.
    state.counters["ratio"] = bare / ours;
}
BENCHMARK(BM_ClientStreamVsBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

// Wall-clock time is used because the work runs on other threads while the benchmark thread mostly
// waits, so its own CPU time would say little.
BENCHMARK(BM_OurServerStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareServerStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OurClientStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareClientStream)->Unit(benchmark::kMillisecond)->UseRealTime();
// The argument is the number of calls in flight, which drive reads through state.range(0).
BENCHMARK(BM_OurTransport)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareGenericEcho)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
