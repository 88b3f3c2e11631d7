// The read handlers against what they stand on, each baseline measured in the same run:
//   FindByProperty: 20,000 records of 1 KiB streamed end to end through the handler's
//     producer, against a stub producer sending the same encoded items from a worker thread;
//     the find itself (an engine answering a prepared result) is timed apart.
//   AnnSearch: 50,000 vectors of 64 dimensions, k 10, 8 clients end to end, against the
//     engine's ann_search on 8 threads in-process over the same index, and against Ping from
//     the same clients (the transport's ceiling).
//   Traverse: one hop to 1,000 records of 64 KiB through the handler in-process, against the
//     engine's traverse alone.
#include <benchmark/benchmark.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <vector>

#include "core/env.h"
#include "engine/file/real_engine.h"
#include "handler/handler.h"
#include "rpc/service_dispatcher.h"
#include "rt/runtime.h"
#include "support/raw_grpc_client.h"
#include "support/recording_engine.h"
#include "support/server_start.h"
#include "support/stub_service.h"
#include "support/temp_dir.h"
#include "transport/h2_server.h"
#include "wire/codec.h"

namespace orvanel {
namespace {

constexpr int kFindItems = 20'000;
constexpr uint16_t kDims = 64;
constexpr uint64_t kVectors = 50'000;
constexpr uint32_t kK = 10;
constexpr size_t kQueries = 256;
constexpr int kNeighbours = 1'000;
constexpr size_t kNeighbourBody = 64 << 10;

// One runtime, built on first use, carries both the servers' I/O and the stub producer's blocking
// work.
rt::Runtime& runtime() {
    static auto r = rt::Runtime::build();
    return *r;
}

// A loopback server over `service`, and a channel of its own for each of `clients`.
struct Served {
    // Members are destroyed in reverse order, so the channels go before the server they are
    // connected to.
    std::unique_ptr<transport::H2Server> server;
    std::vector<std::shared_ptr<grpc::Channel>> channels;
};
// Port 0 lets the system pick a free port; the channels then read the real one back from the
// started server.
Served serve(std::shared_ptr<rpc::Service> service, int clients = 1) {
    auto server = bench::started(
        transport::H2Server::start({"127.0.0.1:0"},
                                   std::make_shared<rpc::ServiceDispatcher>(std::move(service), runtime(), nullptr),
                                   runtime().io_contexts()),
        "our server on 127.0.0.1:0");
    Served out{std::move(server), {}};
    for (int i = 0; i < clients; ++i) {
        // Distinct arguments keep each client on a connection of its own.
        grpc::ChannelArguments args;
        // -1 lifts the client's limit on the size of a received message.
        args.SetMaxReceiveMessageSize(-1);
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        args.SetInt("orvanel.bench.client", i);
        out.channels.push_back(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(out.server->port()),
                                                         grpc::InsecureChannelCredentials(), args));
    }
    return out;
}

// ---- FindByProperty ----------------------------------------------------------------------

struct FindSetup {
    std::vector<engine::StoredRecord> records;
    std::vector<std::vector<uint8_t>> encoded;  // the same records as the handler encodes them
    std::shared_ptr<testing::RecordingEngine> engine = std::make_shared<testing::RecordingEngine>();
    Served handler_server;
    Served stub_server;
};

// The baseline: the stub producer of a streaming reply, blocking a worker while the channel is full.
class StubProducer : public testing::StubService {
public:
    explicit StubProducer(const std::vector<std::vector<uint8_t>>& items) : items_(items) {}
    // Ignores the request and sends the prepared items. The receiver is returned at once while a
    // worker fills the channel; sending inline could block on a full channel before anyone held
    // its receiving end.
    transport::StreamOutcome find_by_property(transport::CallContext&, api::FindByPropertyRequest) override {
        auto [tx, rx] = rt::bounded_channel<transport::ReplyItem>(transport::kReplyStreamCapacity);
        // The shared pointer lets the posted lambda be copied and keeps the sender alive after
        // this method returns. It goes away with the lambda once the loop ends or a send reports
        // failure.
        auto sender = std::make_shared<rt::Sender<transport::ReplyItem>>(std::move(tx));
        runtime().post(rt::Lane::Blocking, [this, sender] {
            for (const auto& item : items_)
                if (!sender->send(item)) return;
        });
        return transport::ReplyStream{{}, std::move(rx)};
    }

private:
    // Refers to the vector in FindSetup, which must outlive the service and stay unchanged while
    // workers read it. find_setup() never deletes that object and fills the vector before the
    // server starts.
    const std::vector<std::vector<uint8_t>>& items_;
};

// Built once, by whichever benchmark runs first, and before its timed loop. The records and their
// encodings come from the same loop, so the handler and the stub have the same 20,000 items to
// send.
FindSetup& find_setup() {
    static FindSetup* s = [] {
        auto* out = new FindSetup;
        for (int i = 0; i < kFindItems; ++i) {
            engine::StoredRecord r;
            // Sequence numbers start at 1, so the records run from 1 to 20,000.
            r.header.rid = Rid::make(1, i + 1);
            r.body = Bytes(1000, 'b');
            out->records.push_back(r);
            out->encoded.push_back(wire::encode(api::record_to_proto(r.header, r.body, r.properties)));
        }
        out->engine->ops.find_by_property.answer = out->records;
        out->handler_server = serve(std::make_shared<handler::Handler>(handler::Dependencies{.engine = out->engine}));
        out->stub_server = serve(std::make_shared<StubProducer>(out->encoded));
        return out;
    }();
    return *s;
}

// Times one whole stream per iteration, from call to last message. The request's contents do not
// steer the result, since both producers answer with prepared items.
void read_find_stream(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel) {
    api::FindByPropertyRequest request{1, "n", Bytes{'v'}};
    const std::vector<std::vector<uint8_t>> body{wire::encode(request)};
    for (auto _ : state) {
        auto r = testing::raw_call(channel, "/orvanel.v1.Orvanel/FindByProperty", body);
        // A stream that ends early would look fast, so both the status and the full count of
        // 20,000 messages are checked.
        if (r.code != 0 || r.messages.size() != kFindItems) state.SkipWithError("short stream");
    }
    // Counts records, not streams: 10 iterations report 200,000 items.
    state.SetItemsProcessed(int64_t(state.iterations()) * kFindItems);
    state.counters["item_bytes"] = double(find_setup().encoded[0].size());
}

void BM_FindByProperty_Handler(benchmark::State& state) {
    read_find_stream(state, find_setup().handler_server.channels[0]);
}
void BM_FindByProperty_StubProducer(benchmark::State& state) {
    read_find_stream(state, find_setup().stub_server.channels[0]);
}
// The find alone: the engine handing over its whole result, as the handler receives it.
void BM_FindByProperty_EngineAnswer(benchmark::State& state) {
    // Calls the engine object directly, with no handler, encoding or transport in the way. Its
    // time can be set against the handler's stream to see how much the find accounts for.
    auto& engine = *find_setup().engine;
    for (auto _ : state) {
        auto found = engine.find_by_property({});
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFindItems);
}
// All three run on wall-clock time, because the streams are produced on server threads whose work
// the calling thread's CPU time would miss.
BENCHMARK(BM_FindByProperty_StubProducer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindByProperty_Handler)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindByProperty_EngineAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the file engine: vectors and a star of large neighbours ----------------------------

std::vector<float> random_vector(std::mt19937& rng) {
    // The generator comes in by reference, so each call continues its sequence and yields a new
    // vector.
    std::normal_distribution<float> normal;
    std::vector<float> v(kDims);
    for (float& x : v) x = normal(rng);
    return v;
}

// Three leading bytes, then the source and the target as eight bytes each, lowest byte first: 19
// bytes in all. A raw value of 0x0102 is written as 02 01 and six zeros. The 't' is the edge type
// that the traversals below ask for.
Bytes edge_body(Rid source, Rid target) {
    Bytes b{1, 0, 't'};
    for (uint64_t v : {source.raw(), target.raw()})
        for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
}

// Lives on the heap and is never moved, because the engine is opened with the address of `env`.
struct FileSetup {
    testing::TempDir dir;
    env::MapEnvironment env;
    std::shared_ptr<engine::RealEngine> engine;
    std::shared_ptr<handler::Handler> handler;
    Served server;
    std::vector<std::vector<float>> queries;
    Rid hub;
};

// Builds the database once, in order: vectors, queries, nodes, then the edges that need the nodes'
// rids. The star is checked before the server starts. Benchmarks call this ahead of their loops,
// so none of it is timed.
FileSetup& file_setup() {
    static FileSetup* s = [] {
        auto* out = new FileSetup;
        // Both settings must be in the map before the open call below, which is handed it.
        out->env.set("ORVANEL_INDEX_MAINTENANCE_SECS", "0");
        out->env.set("ORVANEL_HNSW_COMPACTION_INTERVAL_SECS", "0");
        engine::EngineOptions options;
        options.data_dir = out->dir.path() / "data";
        // 512 MiB, well above the raw data: the 1,000 neighbour bodies take 62.5 MiB and the
        // vectors 50,000 x 64 x 4 bytes, about 12.8 MB.
        options.page_cache_bytes = 512ull << 20;
        options.vector_dims = kDims;
        auto engine = engine::open_database_registry(options, engine::OpenContext{.env = &out->env});
        if (!engine) std::abort();
        out->engine = *engine;
        // The fixed seed repeats the same vectors and queries from run to run with the same
        // standard library.
        std::mt19937 rng(17);
        // The outer loop has no step of its own; the inner one advances `done`. That makes 50
        // batches of 1,000, and the inner bound on `done` stops the last batch at exactly
        // kVectors.
        for (uint64_t done = 0; done < kVectors;) {
            std::vector<engine::VectorBlobInput> batch;
            for (; done < kVectors && batch.size() < 1000; ++done) {
                RecordHeader h;
                h.kind = RecordKind::VectorBlob;
                batch.push_back({h, Bytes{'v'}, random_vector(rng)});
            }
            if (!out->engine->bulk_create_vector_blobs(std::move(batch))) std::abort();
        }
        // Drawn after the stored vectors from the same generator, so queries share their
        // distribution but are fresh draws.
        for (size_t i = 0; i < kQueries; ++i) out->queries.push_back(random_vector(rng));

        // One more than the neighbours, for the hub. All nodes are alike, so it does not matter
        // which of them becomes the hub.
        std::vector<engine::RecordInput> nodes(kNeighbours + 1);
        for (auto& n : nodes) n.body = Bytes(kNeighbourBody, 'n');
        auto node_rids = out->engine->bulk_insert(std::move(nodes));
        if (!node_rids) std::abort();
        out->hub = node_rids->front();
        std::vector<engine::RecordInput> edges;
        // Starts at 1 to skip the hub itself, giving 1,000 edges and no edge from the hub to
        // itself.
        for (int i = 1; i <= kNeighbours; ++i) {
            engine::RecordInput e;
            e.header.kind = RecordKind::Edge;
            e.body = edge_body(out->hub, (*node_rids)[i]);
            edges.push_back(std::move(e));
        }
        if (!out->engine->bulk_insert(std::move(edges))) std::abort();
        // Proves the star before anything is timed: an edge body the engine did not read as
        // intended would show up here as missing neighbours.
        auto check = out->engine->traverse(out->hub, {"t"}, engine::kLatestAsOf, kNeighbours);
        if (!check || check->size() != size_t(kNeighbours)) std::abort();

        out->handler = std::make_shared<handler::Handler>(handler::Dependencies{.engine = out->engine});
        // Eight channels, one for each of the eight client threads registered below.
        out->server = serve(out->handler, 8);
        return out;
    }();
    return *s;
}

// ---- AnnSearch ---------------------------------------------------------------------------

void BM_AnnSearch_EngineInProcess(benchmark::State& state) {
    FileSetup& s = file_setup();
    // Each thread starts at its own query and wraps after 256: thread 3 asks 3, 4, up to 255, then
    // 0. The threads therefore do not all ask the same query in step.
    size_t i = state.thread_index();
    for (auto _ : state) {
        auto hits = s.engine->ann_search(s.queries[i++ % kQueries], kK, engine::kLatestAsOf);
        // Fewer than ten hits counts as a failure, so an incomplete search cannot pass as a quick
        // one.
        if (!hits || hits->size() != kK) state.SkipWithError("search failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// One unary call at a time per client, on the client library's callback API.
void call_each(benchmark::State& state, const std::string& path, const std::vector<std::vector<uint8_t>>& requests) {
    FileSetup& s = file_setup();
    // With eight threads and eight channels each thread has its own; the modulo keeps the index in
    // range for other thread counts.
    grpc::GenericStub stub(s.server.channels[state.thread_index() % s.server.channels.size()]);
    size_t i = state.thread_index();
    for (auto _ : state) {
        const auto& body = requests[i++ % requests.size()];
        // A ClientContext serves one call only, so each iteration makes a new one.
        grpc::ClientContext ctx;
        // This constructor copies the bytes, so a small copy is part of every timed call.
        grpc::Slice slice(body.data(), body.size());
        grpc::ByteBuffer in(&slice, 1), out;
        std::promise<grpc::Status> done;
        // The callback runs on a library thread. Waiting on the future below makes the call
        // synchronous and keeps the context and both buffers alive until the status arrives.
        stub.UnaryCall(&ctx, path, grpc::StubOptions(), &in, &out, [&](grpc::Status st) { done.set_value(st); });
        if (!done.get_future().get().ok()) state.SkipWithError("call failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// Encodes all 256 queries ahead of the loop, so encoding them is not timed.
void BM_AnnSearch_EndToEnd(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> requests;
    for (const auto& q : file_setup().queries) requests.push_back(wire::encode(api::AnnRequest{q, kK}));
    call_each(state, "/orvanel.v1.Orvanel/AnnSearch", requests);
}
// The transport's own ceiling with the same clients: Ping does no engine work.
void BM_Ping_EndToEnd(benchmark::State& state) {
    // A single request, so the index modulo the list's size is always 0 and every call sends the
    // same bytes.
    call_each(state, "/orvanel.v1.Orvanel/Ping", {wire::encode(api::PingRequest{"bench", 1, 0})});
}
// The three share thread count, unit and clock, so their figures can be compared directly.
BENCHMARK(BM_AnnSearch_EngineInProcess)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AnnSearch_EndToEnd)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Ping_EndToEnd)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Traverse ----------------------------------------------------------------------------

void BM_Traverse_EngineOnly(benchmark::State& state) {
    // The hub, edge type and limit are the same as in the handler benchmark, so the difference
    // between the two is what the handler adds.
    FileSetup& s = file_setup();
    for (auto _ : state) {
        auto found = s.engine->traverse(s.hub, {"t"}, engine::kLatestAsOf, kNeighbours);
        if (!found || found->size() != size_t(kNeighbours)) state.SkipWithError("traverse failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kNeighbours);
}

void BM_Traverse_Handler(benchmark::State& state) {
    FileSetup& s = file_setup();
    // An empty context stands in for the transport, since the handler is called as a plain
    // function.
    transport::CallContext call;
    for (auto _ : state) {
        // Rebuilt in each iteration because the handler takes it by move; this small cost is timed
        // with the call.
        api::TraversalRequest request;
        request.start_rid = s.hub.raw();
        request.edge_types = {"t"};
        request.limit = kNeighbours;
        auto reply = s.handler->traverse(call, std::move(request));
        // The reply is a variant, and get_if returns null for any alternative other than a
        // completed response, so a refusal ends up as an error below.
        auto* done = std::get_if<rpc::Replied<api::TraverseResponse>>(&reply);
        if (!done || done->message.records.size() != size_t(kNeighbours)) state.SkipWithError("traverse failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kNeighbours);
}
BENCHMARK(BM_Traverse_EngineOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Traverse_Handler)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvanel

BENCHMARK_MAIN();
