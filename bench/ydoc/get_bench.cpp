// YDocGet of the 20,000-update trace's document through a loopback server, against the same
// rebuild (read the journal, decode, merge) in process, measured in the same run.
#include <benchmark/benchmark.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "handler/handler.h"
#include "rpc/service_dispatcher.h"
#include "rt/runtime.h"
#include "support/recording_engine.h"
#include "support/server_start.h"
#include "transport/h2_server.h"
#include "wire/codec.h"
#include "ydoc/document.h"
#include "ydoc/trace.h"

namespace orvanel {
namespace {

// Compares fetching one document through a real HTTP/2 server with rebuilding it straight from the
// journal. Both benchmarks call setup(), which on first use applies the trace through the handler
// and then starts a server over that same handler, so they read the same stored updates. This id
// names the document in the writes, the direct read and the request.
const std::vector<uint8_t> kDoc(16, 0x5a);

struct Setup {
    rt::Runtime runtime = rt::Runtime::build().value();
    std::shared_ptr<ydoc::DocJournal> journal = std::make_shared<ydoc::DocJournal>();
    std::shared_ptr<handler::Handler> handler;
    std::unique_ptr<transport::H2Server> server;
    std::shared_ptr<grpc::Channel> channel;
};

// Fills the journal through the handler, as clients would, then serves it.
Setup& setup() {
    // Built once, on the first call, and never deleted, so the server and its runtime last until
    // the process ends.
    static Setup* s = [] {
        auto* out = new Setup;
        out->handler = std::make_shared<handler::Handler>(
            handler::Dependencies{.engine = std::make_shared<testing::RecordingEngine>(), .doc_journal = out->journal});
        transport::CallContext call;
        for (const auto& u : bench::ydoc_trace()) {
            // One client id keeps the journal's replay order the trace's order.
            auto ack = out->handler->ydoc_apply_update(call, {kDoc, 1, u, {}});
            // A rejected update would leave a shorter journal, and both timings would then
            // describe a different document.
            if (!std::holds_alternative<rpc::Replied<api::WriteAck>>(ack)) std::abort();
        }
        auto server = bench::started(
            transport::H2Server::start({"127.0.0.1:0"},
                                       std::make_shared<rpc::ServiceDispatcher>(out->handler, out->runtime, nullptr),
                                       out->runtime.io_contexts()),
            "our server on 127.0.0.1:0");
        out->server = std::move(server);
        grpc::ChannelArguments args;
        // -1 lifts gRPC's limit on received messages, 4 MiB by default, so the reply's size cannot
        // fail the call.
        args.SetMaxReceiveMessageSize(-1);
        // Port 0 above lets the system choose, so the real number has to be asked of the server.
        out->channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(out->server->port()),
                                                 grpc::InsecureChannelCredentials(), args);
        return out;
    }();
    return *s;
}

void BM_RebuildInProcess(benchmark::State& state) {
    Setup& s = setup();
    const U128 id = ydoc::doc_id_from_bytes(std::span<const uint8_t, 16>(kDoc.data(), 16));
    for (auto _ : state) {
        auto rebuilt = ydoc::rebuild_document(s.journal->read_document(id).blobs);
        if (!rebuilt) state.SkipWithError("rebuild failed");
        benchmark::DoNotOptimize(rebuilt);
    }
    state.counters["updates"] = static_cast<double>(bench::ydoc_trace().size());
}
BENCHMARK(BM_RebuildInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_YDocGetThroughServer(benchmark::State& state) {
    Setup& s = setup();
    // The generic stub hands back raw bytes, so parsing the reply is not part of the time.
    grpc::GenericStub stub(s.channel);
    const auto body = wire::encode(api::YDocGetRequest{kDoc, {}});
    size_t reply_bytes = 0;
    for (auto _ : state) {
        grpc::ClientContext ctx;
        grpc::Slice slice(body.data(), body.size());
        grpc::ByteBuffer in(&slice, 1), out;
        // Waiting on the promise turns the callback into a blocking call and keeps these locals
        // alive while the call uses them.
        std::promise<grpc::Status> done;
        stub.UnaryCall(&ctx, "/orvanel.v1.Orvanel/YDocGet", grpc::StubOptions(), &in, &out,
                       [&](grpc::Status st) { done.set_value(st); });
        if (!done.get_future().get().ok()) state.SkipWithError("call failed");
        reply_bytes = out.Length();
    }
    state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
// Wall-clock time, because this thread mostly waits while the server works.
BENCHMARK(BM_YDocGetThroughServer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvanel

BENCHMARK_MAIN();
