// FindByProperty of 10,000 hits of 1 KiB from the file engine, streamed end to end over
// loopback: the handler reading its result a chunk at a time as the reader takes it, against the
// whole-result path it replaced (the engine's whole find, then a producer over the list), both
// over the same engine in the same run.
#include <benchmark/benchmark.h>

#include <grpcpp/create_channel.h>

#include <cstdlib>
#include <memory>

#include "api/record_query.h"
#include "core/env.h"
#include "engine/file/real_engine.h"
#include "handler/handler.h"
#include "handler/reply_stream.h"
#include "rpc/service_dispatcher.h"
#include "rt/runtime.h"
#include "support/raw_grpc_client.h"
#include "support/server_start.h"
#include "support/stub_service.h"
#include "support/temp_dir.h"
#include "transport/h2_server.h"
#include "wire/codec.h"

namespace orvanel {
namespace {

// Compares two servers that answer FindByProperty over one engine: the regular handler, and
// WholeResult, which holds the complete result before it streams the first item. setup() fills the
// engine with records that all carry the same property value, then starts both servers on one
// runtime and opens a channel to each. read_stream sends either server the same request and checks
// the full count, so the two benchmarks differ only in their channel.
constexpr int kHits = 10'000;

// Shared by both servers and the handler, and built on the first call.
rt::Runtime& runtime() {
    static auto r = rt::Runtime::build();
    return *r;
}

// The whole-result path: the whole find first, then a producer encoding the list 64 items at a
// time.
class WholeResult : public testing::StubService {
public:
    explicit WholeResult(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}
    transport::StreamOutcome find_by_property(transport::CallContext&, api::FindByPropertyRequest request) override {
        auto query = api::convert_find_by_property_request(std::move(request));
        auto found = engine_->find_by_property(std::move(*query));
        if (!found) return transport::RpcStatus::make(transport::Code::Internal, "find failed");
        // Held by shared pointer because the producer outlives this call: it owns the list for as
        // long as it is still being asked for chunks.
        auto records = std::make_shared<std::vector<engine::StoredRecord>>(std::move(*found));
        return handler::feed_chunks_in_room(
            std::nullopt, {},
            [records, at = size_t{0}]() mutable {
                std::vector<transport::ReplyItem> chunk;
                // The position lives in the mutable lambda and carries over from call to call.
                // 10,000 hits make 156 chunks of 64 and one of 16; a call after that returns an
                // empty chunk. Records are encoded only when their chunk is asked for.
                for (; at < records->size() && chunk.size() < 64; ++at) {
                    const auto& r = (*records)[at];
                    chunk.emplace_back(wire::encode(api::record_to_proto(r.header, r.body, r.properties)));
                }
                return chunk;
            },
            1 << 20, {}, {});
    }

private:
    std::shared_ptr<engine::Engine> engine_;
};

struct Setup {
    testing::TempDir dir;
    // Kept next to the engine because the open call receives a pointer to it.
    env::MapEnvironment env;
    std::shared_ptr<engine::RealEngine> engine;
    std::unique_ptr<transport::H2Server> chunked, whole;
    std::shared_ptr<grpc::Channel> chunked_channel, whole_channel;
};

std::shared_ptr<grpc::Channel> channel_to(const transport::H2Server& server) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    // Gives each of the two channels its own connection instead of one from the process-wide pool.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials(),
                                     args);
}

Setup& setup() {
    // Never deleted, so the engine, its directory and both servers stay until the process ends. As
    // a result the temporary directory's destructor doesn't run.
    static Setup* s = [] {
        auto* out = new Setup;
        // Must be set before the engine is opened below with this environment.
        out->env.set("ORVANEL_INDEX_MAINTENANCE_SECS", "0");
        engine::EngineOptions options;
        options.data_dir = out->dir.path() / "data";
        options.page_cache_bytes = 256ull << 20;
        auto engine = engine::open_database_registry(options, engine::OpenContext{.env = &out->env});
        if (!engine) std::abort();
        out->engine = *engine;
        // Each record has a 1,000-byte body and the property value that read_stream searches for.
        // A failed insert aborts at once, since the hit count would be wrong later.
        for (int i = 0; i < kHits; ++i) {
            RecordHeader h;
            h.kind = RecordKind::Node;
            h.valid_at = 1000;
            if (!out->engine->create_record_with_properties(
                    engine::CreateRecordInput{Bytes(1000, 'b'), {{"grp", std::string("hit")}}, h, 0}))
                std::abort();
        }
        auto handler =
            std::make_shared<handler::Handler>(handler::Dependencies{.engine = out->engine, .runtime = &runtime()});
        // Both servers are started through this one function, with the same dispatcher, runtime
        // and I/O contexts, so that the service is the only difference between them.
        auto start = [](std::shared_ptr<rpc::Service> service) {
            auto server = bench::started(
                transport::H2Server::start(
                    {"127.0.0.1:0"}, std::make_shared<rpc::ServiceDispatcher>(std::move(service), runtime(), nullptr),
                    runtime().io_contexts()),
                "our server on 127.0.0.1:0");
            return server;
        };
        out->chunked = start(handler);
        out->whole = start(std::make_shared<WholeResult>(out->engine));
        out->chunked_channel = channel_to(*out->chunked);
        out->whole_channel = channel_to(*out->whole);
        return out;
    }();
    return *s;
}

void read_stream(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel) {
    // The name and the bytes must match the property written in setup(), or the count check below
    // fails. The request is encoded once, outside the timed loop.
    api::FindByPropertyRequest request{1, "grp", Bytes{'h', 'i', 't'}};
    const std::vector<std::vector<uint8_t>> body{wire::encode(request)};
    for (auto _ : state) {
        auto r = testing::raw_call(channel, "/orvanel.v1.Orvanel/FindByProperty", body);
        // A stream that fails or lacks items is reported as an error and not as a fast result.
        if (r.code != 0 || r.messages.size() != kHits) state.SkipWithError("short stream");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kHits);
}

void BM_Find10k_Chunked(benchmark::State& state) {
    // The argument is evaluated before read_stream starts its loop, so building the set-up is
    // never part of the measured time.
    read_stream(state, setup().chunked_channel);
}
void BM_Find10k_WholeResult(benchmark::State& state) {
    read_stream(state, setup().whole_channel);
}
// Wall time, because the servers work on the runtime's threads and not on the one being measured.
BENCHMARK(BM_Find10k_WholeResult)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Find10k_Chunked)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvanel

BENCHMARK_MAIN();
