#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/allocator.h"
#include "rpc/request_decoder.h"
#include "rpc/service_dispatcher.h"
#include "rt/runtime.h"
#include "support/eventually.h"
#include "support/raw_grpc_client.h"
#include "support/stub_service.h"
#include "transport/h2_server.h"
#include "wire/codec.h"
#include "wire/property_blob.h"

namespace orvanel::rpc {
namespace {

using Bytes = std::vector<uint8_t>;

// Typed operations over the real decoders and encoders.
std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

class TestService : public testing::StubService {
public:
    std::string ping_thread, bulk_thread, search_thread;
    // DropDatabase of "hold" blocks its thread until `release` is set.
    std::promise<void> held, release;
    std::atomic<int> dropped{0};
    // What `watched` held while the last CreateRecord ran.
    RequestMemory* watched = nullptr;
    size_t held_while_creating = 0;

    Outcome<api::PingResponse> ping(transport::CallContext& call, api::PingRequest) override {
        ping_thread = thread_name();
        api::PingResponse r;
        r.server_protocol_major = call.metadata.empty() ? 0 : 1;
        return reply(r);
    }
    Outcome<api::CreateRecordResponse> create_record(transport::CallContext&, api::CreateRequest) override {
        held_while_creating = watched ? watched->in_use() : 0;
        return reply(api::CreateRecordResponse{1});
    }
    Outcome<api::AnnSearchResponse> ann_search(transport::CallContext&, api::AnnRequest) override {
        search_thread = thread_name();
        return reply(api::AnnSearchResponse{});
    }
    Outcome<api::WriteAck> drop_database(transport::CallContext&, api::DatabaseName request) override {
        if (request.name == "missing")
            return transport::RpcStatus::make(transport::Code::NotFound, "no " + request.name);
        if (request.name == "hold") {
            held.set_value();
            release.get_future().wait();
        }
        ++dropped;
        Replied<api::WriteAck> r{api::WriteAck{}, {{"x-dropped", request.name}}};
        return r;
    }
    rt::Async<Outcome<api::BulkInsertResponse>> bulk_insert(transport::CallContext&,
                                                            TypedRequestStream<api::CreateRequest> requests) override {
        bulk_thread = thread_name();
        uint64_t n = 0;
        for (;;) {
            auto item = co_await requests.next();
            if (std::holds_alternative<api::CreateRequest>(item)) {
                ++n;
                continue;
            }
            if (auto* s = std::get_if<transport::RpcStatus>(&item)) co_return *s;
            if (std::holds_alternative<TypedRequestStream<api::CreateRequest>::Cancelled>(item))
                co_return transport::RpcStatus::make(transport::Code::Cancelled, "Cancelled");
            break;
        }
        api::BulkInsertResponse r;
        r.inserted = n;
        co_return reply(r);
    }
    transport::StreamOutcome find_by_property(transport::CallContext&, api::FindByPropertyRequest request) override {
        auto [tx, rx] = rt::bounded_channel<transport::ReplyItem>(transport::kReplyStreamCapacity);
        for (uint32_t i = 0; i < request.limit.value_or(0); ++i) {
            wire::GraphRecord g;
            g.body = Bytes{static_cast<uint8_t>(i)};
            tx.send(wire::encode(g));
        }
        return transport::ReplyStream{{}, std::move(rx)};
    }
};

class ServiceCalls : public ::testing::Test {
protected:
    virtual rt::RuntimeOptions runtime_options() { return {}; }
    void SetUp() override {
        runtime = std::make_unique<rt::Runtime>(std::move(*rt::Runtime::build(runtime_options())));
        service = std::make_shared<TestService>();
        auto dispatcher = std::make_shared<ServiceDispatcher>(service, *runtime, nullptr);
        server = std::move(*transport::H2Server::start({"127.0.0.1:0"}, dispatcher, runtime->io()));
        channel = testing::make_channel("127.0.0.1:" + std::to_string(server->port()));
    }
    void TearDown() override {
        server->shutdown(std::chrono::milliseconds(200));
        server->wait();
        EXPECT_EQ(server->live_calls(), 0);
        server.reset();
        runtime->shutdown();
    }
    testing::RawReply call(const std::string& method, std::vector<Bytes> msgs) {
        return testing::raw_call(channel, "/orvanel.v1.Orvanel/" + method, msgs);
    }
    std::shared_ptr<TestService> service;
    std::unique_ptr<rt::Runtime> runtime;
    std::unique_ptr<transport::H2Server> server;
    std::shared_ptr<grpc::Channel> channel;
};

TEST_F(ServiceCalls, UnaryOperationsReplyOrFail) {
    auto ping = call("Ping", {{}});
    EXPECT_EQ(ping.code, 0);
    auto dropped = call("DropDatabase", {wire::encode(api::DatabaseName{"docs"})});
    EXPECT_EQ(dropped.code, 0);
    EXPECT_EQ(dropped.initial_metadata.find("x-dropped")->second, "docs");
    auto missing = call("DropDatabase", {wire::encode(api::DatabaseName{"missing"})});
    EXPECT_EQ(missing.code, 5);
    EXPECT_EQ(missing.message, "no missing");
    auto other = call("UpdateRecord", {{}});
    EXPECT_EQ(other.code, 12);
    EXPECT_EQ(other.message, "not implemented");
}

// Inline calls answer on the transport's own thread (the runtime's io thread that read the
// request); the rest hop to a worker lane. An operation that reads a request stream starts on
// the cheap lane (it hops to the blocking lane itself for its engine work).
TEST_F(ServiceCalls, OperationsRunOnTheirLanes) {
    EXPECT_EQ(call("Ping", {{}}).code, 0);
    EXPECT_EQ(call("BulkInsert", {{}, {}}).code, 0);
    EXPECT_EQ(service->ping_thread, "orvanel-io");
    EXPECT_EQ(service->bulk_thread, "orvanel-cheap");
}

// A small search answers in place; one asking for many hits or over long vectors goes to the
// cheap lane, so it cannot hold up the other connections of its io thread.
TEST_F(ServiceCalls, SmallSearchesAnswerInPlaceLargeOnesOnTheCheapLane) {
    struct Case {
        uint32_t k;
        size_t dims;
        const char* thread;
    };
    for (const Case& c : {Case{10, 64, "orvanel-io"}, Case{32, 256, "orvanel-io"}, Case{33, 64, "orvanel-cheap"},
                          Case{10, 257, "orvanel-cheap"}, Case{100'000, 8, "orvanel-cheap"}}) {
        api::AnnRequest request;
        request.k = c.k;
        request.query.assign(c.dims, 0.5f);
        EXPECT_EQ(call("AnnSearch", {wire::encode(request)}).code, 0);
        EXPECT_EQ(service->search_thread, c.thread) << "k " << c.k << ", " << c.dims << " dimensions";
    }
}

class OneBlockingThread : public ServiceCalls {
protected:
    rt::RuntimeOptions runtime_options() override {
        rt::RuntimeOptions o;
        o.blocking_min_threads = 1;
        o.blocking_max_threads = 1;
        return o;
    }
};

// With the only blocking thread held by a disk-bound call, calls that answer from memory
// are still served: they never queue behind it.
TEST_F(OneBlockingThread, MemoryCallsDoNotQueueBehindBlockedWork) {
    std::thread holder([&] { EXPECT_EQ(call("DropDatabase", {wire::encode(api::DatabaseName{"hold"})}).code, 0); });
    service->held.get_future().wait();
    EXPECT_EQ(call("Ping", {{}}).code, 0);
    EXPECT_EQ(call("GetServerInfo", {{}}).code, 12);
    EXPECT_EQ(call("ListDatabases", {{}}).code, 12);
    service->release.set_value();
    holder.join();
}

// Calls queued behind the busy blocking lane: the one cancelled while it waited runs nothing and
// answers Cancelled; the one still wanted runs once the lane frees up.
TEST_F(OneBlockingThread, ACallCancelledBeforeItsWorkStartsRunsNothing) {
    std::thread holder([&] { EXPECT_EQ(call("DropDatabase", {wire::encode(api::DatabaseName{"hold"})}).code, 0); });
    service->held.get_future().wait();
    ServiceDispatcher dispatcher(service, *runtime, nullptr);
    std::vector<std::future<transport::UnaryOutcome>> answers;
    for (bool cancel : {true, false}) {
        auto ctx = std::make_shared<transport::CallContext>();
        ctx->cancelled = std::make_shared<std::atomic<bool>>(false);
        auto request = std::get<std::unique_ptr<transport::DecodedMessage>>(
            dispatcher.decode(route_of(Method::DropDatabase), wire::encode(api::DatabaseName{"queued"})));
        auto answer = std::make_shared<std::promise<transport::UnaryOutcome>>();
        answers.push_back(answer->get_future());
        dispatcher.call_unary(route_of(Method::DropDatabase), ctx, std::move(request),
                              [answer](transport::UnaryOutcome outcome) { answer->set_value(std::move(outcome)); });
        if (cancel) ctx->cancelled->store(true);
    }
    EXPECT_EQ(runtime->lane_queued(rt::Lane::Blocking), 2u);
    service->release.set_value();
    holder.join();
    auto cancelled = answers[0].get();
    ASSERT_TRUE(std::holds_alternative<transport::RpcStatus>(cancelled));
    EXPECT_EQ(std::get<transport::RpcStatus>(cancelled).code, transport::Code::Cancelled);
    EXPECT_TRUE(std::holds_alternative<transport::UnaryReply>(answers[1].get()));
    EXPECT_EQ(service->dropped.load(), 2) << "the holder and the call still wanted";
}

TEST_F(ServiceCalls, DecodeFailureNamesTheMessageAndField) {
    auto r = call("CreateRecord", {{0x08, 0x01}});
    EXPECT_EQ(r.code, 13);
    EXPECT_EQ(r.message.rfind("failed to decode Protobuf message: CreateRequest.", 0), 0u) << r.message;
}

TEST_F(ServiceCalls, StreamingOperations) {
    auto bulk = call("BulkInsert", {{}, {}, {}});
    ASSERT_EQ(bulk.code, 0);
    auto decoded = wire::decode<api::BulkInsertResponse>(bulk.messages.at(0));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->inserted, 3u);
    auto bad_item = call("BulkInsert", {{}, {0x08, 0x01}, {}});
    EXPECT_EQ(bad_item.code, 13);

    api::FindByPropertyRequest find;
    find.limit = 5;
    auto found = call("FindByProperty", {wire::encode(find)});
    EXPECT_EQ(found.code, 0);
    EXPECT_EQ(found.messages.size(), 5u);
}

// A decoded request holds its share of the request memory budget for as long as it lives; a
// decode that might not fit is refused before it starts.
TEST_F(ServiceCalls, DecodedRequestsAreHeldWithinTheRequestMemoryBudget) {
    api::TombstoneAtBatchRequest batch;
    batch.items.resize(1000);
    const Bytes bytes = wire::encode(batch);  // 2 bytes per item, 16 in memory
    const size_t bound = decode_memory_bound(Method::TombstoneAtBatch, bytes).bytes + bytes.size() * kSingleWriteCopies;

    RequestMemory memory(bound);
    ServiceDispatcher dispatcher(service, *runtime, nullptr, memory);
    transport::Decoded decoded = dispatcher.decode(route_of(Method::TombstoneAtBatch), bytes);
    auto* message = std::get_if<std::unique_ptr<transport::DecodedMessage>>(&decoded);
    ASSERT_TRUE(message);
    EXPECT_GE((*message)->memory_size, 1000 * sizeof(api::TombstoneAtBatchItem));
    const size_t kept = (*message)->memory_size + bytes.size() * kSingleWriteCopies;  // a unary write
    EXPECT_EQ(memory.in_use(), kept);
    // What the message holds leaves no room for another: the next decode is refused.
    transport::Decoded refused = dispatcher.decode(route_of(Method::TombstoneAtBatch), bytes);
    ASSERT_TRUE(std::holds_alternative<transport::RpcStatus>(refused));
    EXPECT_EQ(std::get<transport::RpcStatus>(refused).code, transport::Code::ResourceExhausted);
    EXPECT_EQ(std::get<transport::RpcStatus>(refused).message,
              "TombstoneAtBatch: server request memory budget full (" + std::to_string(bound) + " bytes); retry later");
    EXPECT_EQ(memory.in_use(), kept);
    decoded = transport::RpcStatus::make(transport::Code::Ok, "");
    EXPECT_EQ(memory.in_use(), 0u);
    // A decode that fails gives back all it held.
    EXPECT_TRUE(std::holds_alternative<transport::RpcStatus>(
        dispatcher.decode(route_of(Method::TombstoneAtBatch), Bytes{0x08, 0x01})));
    EXPECT_EQ(memory.in_use(), 0u);
}

// A decode takes, before it starts, what its message will hold as the heap holds it (each block
// with its header and rounding), not the most a message of its size may decode into: a 1 MB
// create asking for nine took room that only idle calls given up could give. Requests whose
// fields decode into about their bytes, and ones whose small fields decode into several times
// theirs, each decode within an eighth and a block's rounding past what they hold, and are
// charged no less than that.
TEST_F(ServiceCalls, ADecodeTakesWhatItsMessageHolds) {
    const auto header = wire::RecordHeaderMsg{.rid = 0, .valid_at = 1000, .invalid_at = 1 << 30, .kind = 1};
    auto text_property = [](std::string key, std::string value) {
        return wire::Property{std::move(key), wire::PropertyValue{std::move(value)}};
    };
    api::CreateRequest create{.header = header, .body = Bytes(1000000, 'c')};
    create.properties = {text_property("name", "a record"), text_property("a key of twenty bytes", "value")};
    api::CreateRequest many_properties{.header = header, .body = Bytes(100, 'm')};
    for (int i = 0; i < 4000; ++i)
        many_properties.properties.push_back(text_property("p" + std::to_string(i), "a text of twenty byte"));
    api::RecordCreateRequest record{.header = header, .body = Bytes(2 << 20, 'r')};
    api::VectorBlobCreateRequest blob{.header = header, .body = Bytes(256 << 10, 'b'), .vector_le_f32 = Bytes(4096, 1)};
    api::RecordEpisodeRequest episode{.actor = std::string(40, 'a'), .payload = Bytes(1 << 20, 'e')};
    episode.subject_rids.assign(500, 1234567);
    for (int i = 0; i < 200; ++i) episode.touched_properties.push_back("a touched property #" + std::to_string(i));
    api::TombstoneAtBatchRequest batch;
    batch.items.resize(2000);  // 2 bytes per item, 16 in memory
    struct Case {
        std::string what;
        Method method;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"a 1 MB create", Method::CreateRecord, wire::encode(create)},
        {"a 1 MB create streamed", Method::BulkInsert, wire::encode(create)},
        {"4,000 small properties", Method::CreateRecord, wire::encode(many_properties)},
        {"a 2 MiB record streamed", Method::BulkCreateRecords, wire::encode(record)},
        {"a vector blob", Method::BulkCreateVectorBlobs, wire::encode(blob)},
        {"an episode of 1 MiB", Method::RecordEpisode, wire::encode(episode)},
        {"2,000 tombstones", Method::TombstoneAtBatch, wire::encode(batch)},
    };
    for (const auto& c : cases) {
        const MethodInfo& info = method_info(c.method);
        // Room for its write's copy, taken before the decode: a create with typed properties keeps
        // it, an episode (its payload only measured) gives it back once decoded.
        const bool copied = info.kind == CallKind::Unary && info.lane == Lane::Blocking;
        const size_t copies = copied ? c.bytes.size() * kSingleWriteCopies : 0;
        const size_t kept_copies = c.method == Method::RecordEpisode ? 0 : copies;
        decode_request(c.method, c.bytes);  // what a first decode sets up once
        const size_t before = orvanel::allocator::bytes_in_use();
        size_t held = 0;
        {
            transport::Decoded plain = decode_request(c.method, c.bytes);
            ASSERT_TRUE(std::holds_alternative<std::unique_ptr<transport::DecodedMessage>>(plain)) << c.what;
            held = orvanel::allocator::bytes_in_use() - before;
        }
        RequestMemory memory(held + held / 8 + (64 << 10) + copies);
        ServiceDispatcher dispatcher(service, *runtime, nullptr, memory);
        transport::Decoded decoded = dispatcher.decode(route_of(c.method), c.bytes);
        auto* status = std::get_if<transport::RpcStatus>(&decoded);
        ASSERT_EQ(status, nullptr) << c.what << ", holding " << held << " bytes: " << status->message;
        EXPECT_GE(memory.in_use(), held + kept_copies) << c.what;
    }
}

// The measure a decode is charged against a model that is the heap itself: random creates and
// episodes, from empty to hundreds of texts of every length and bodies of every size, never decode
// into more than was measured for them, and every one of them is measured.
TEST(DecodeMeasure, RandomRequestsNeverDecodeIntoMoreThanTheirMeasure) {
    std::mt19937_64 rng(20261216);
    const auto upto = [&](size_t most) { return static_cast<size_t>(rng() % (most + 1)); };
    for (int i = 0; i < 3000; ++i) {
        Method method;
        Bytes bytes;
        if (i % 2 == 0) {
            api::CreateRequest create{
                .header = wire::RecordHeaderMsg{.rid = 0, .valid_at = 1, .invalid_at = 2, .kind = 1},
                .body = Bytes(upto(100000), 'c')};
            for (size_t k = upto(300); k > 0; --k)
                create.properties.push_back(
                    wire::Property{std::string(upto(60), 'k'), wire::PropertyValue{std::string(upto(200), 'v')}});
            method = i % 4 == 0 ? Method::CreateRecord : Method::BulkInsert;
            bytes = wire::encode(create);
        } else {
            api::RecordEpisodeRequest episode{.actor = std::string(upto(100), 'a'),
                                              .payload = Bytes(upto(200000), 'e')};
            episode.subject_rids.assign(upto(2000), rng());
            for (size_t k = upto(300); k > 0; --k) episode.touched_properties.push_back(std::string(upto(80), 't'));
            method = Method::RecordEpisode;
            bytes = wire::encode(episode);
        }
        const DecodeBound bound = decode_memory_bound(method, bytes);
        ASSERT_TRUE(bound.measured) << "request " << i;
        decode_request(method, bytes);  // what a first decode of its kind sets up once
        const size_t before = orvanel::allocator::bytes_in_use();
        transport::Decoded decoded = decode_request(method, bytes);
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<transport::DecodedMessage>>(decoded)) << "request " << i;
        ASSERT_LE(orvanel::allocator::bytes_in_use() - before, bound.bytes) << "request " << i;
    }
}

// A unary write that copies its request's bytes as it runs (the stored body that typed properties
// heading a create's body make) keeps room for that copy out of what its decode held, until its
// operation is done; a create whose body is stored as it came (moved, the log writing it from where
// it lies) and an episode, whose payload is only measured, keep their messages alone. A stream's
// message, buffered by its operation, which charges its own write, keeps what it holds alone.
TEST_F(ServiceCalls, AUnaryWritesRequestKeepsRoomForTheCopyItsWriteMakesUntilItIsDone) {
    api::CreateRequest plain;
    plain.body.assign(64 << 10, 'x');
    api::CreateRequest typed = plain;
    typed.properties.push_back(wire::Property{"name", wire::PropertyValue{std::string("a record")}});
    api::CreateRequest blob_head = plain;  // stored behind an empty property blob: a copy
    std::copy(std::begin(wire::kPropertyMagic), std::end(wire::kPropertyMagic), blob_head.body.begin());
    struct Case {
        std::string what;
        api::CreateRequest create;
        bool copied;
    };
    for (const auto& c : {Case{"a body alone", plain, false}, Case{"typed properties", typed, true},
                          Case{"a body that reads as a property blob", blob_head, true}}) {
        const Bytes bytes = wire::encode(c.create);
        RequestMemory memory(decode_memory_bound(Method::CreateRecord, bytes).bytes + bytes.size());
        service->watched = &memory;
        ServiceDispatcher dispatcher(service, *runtime, nullptr, memory);

        auto streamed = std::get<std::unique_ptr<transport::DecodedMessage>>(
            dispatcher.decode(route_of(Method::BulkInsert), bytes));
        EXPECT_EQ(memory.in_use(), streamed->memory_size) << c.what;
        streamed.reset();

        auto request = std::get<std::unique_ptr<transport::DecodedMessage>>(
            dispatcher.decode(route_of(Method::CreateRecord), bytes));
        const size_t kept = request->memory_size + (c.copied ? bytes.size() : 0);
        EXPECT_EQ(memory.in_use(), kept) << c.what;
        std::promise<transport::UnaryOutcome> answer;
        dispatcher.call_unary(route_of(Method::CreateRecord), std::make_shared<transport::CallContext>(),
                              std::move(request),
                              [&answer](transport::UnaryOutcome outcome) { answer.set_value(std::move(outcome)); });
        EXPECT_TRUE(std::holds_alternative<transport::UnaryReply>(answer.get_future().get())) << c.what;
        EXPECT_EQ(service->held_while_creating, kept) << c.what;
        // The task that ran the call lets go of it on its worker, right after the answer.
        (void)testing::eventually([&] { return memory.in_use() == 0; });
        EXPECT_EQ(memory.in_use(), 0u) << c.what;
    }
    api::RecordEpisodeRequest episode;
    episode.actor = "an agent";
    episode.intent = 1;
    episode.payload.assign(1 << 20, 'e');
    const Bytes bytes = wire::encode(episode);
    RequestMemory memory(decode_memory_bound(Method::RecordEpisode, bytes).bytes + bytes.size());
    ServiceDispatcher dispatcher(service, *runtime, nullptr, memory);
    auto request =
        std::get<std::unique_ptr<transport::DecodedMessage>>(dispatcher.decode(route_of(Method::RecordEpisode), bytes));
    EXPECT_EQ(memory.in_use(), request->memory_size);
    service->watched = nullptr;
}

// Records the thread that runs each unary operation, then refuses it as the stub does.
class ThreadRecorder : public testing::StubService {
public:
#define ORVANEL_RECORD_Unary(op, Req, Rep)                                                \
    Outcome<Rep> op(transport::CallContext& call, Req) override {                         \
        std::lock_guard lock(mu);                                                         \
        threads[call.path.substr(call.path.rfind('/') + 1)] = std::this_thread::get_id(); \
        return unimplemented();                                                           \
    }
#define ORVANEL_RECORD_ServerStreaming(op, Req, Rep)
#define ORVANEL_RECORD_ClientStreaming(op, Req, Rep)
#define ORVANEL_RECORD_Bidirectional(op, Req, Rep)
#define ORVANEL_RECORD(M, op, Req, Rep, Kind, Lane, Gate, End) ORVANEL_RECORD_##Kind(op, Req, Rep)
    ORVANEL_SERVICE_METHODS(ORVANEL_RECORD)
#undef ORVANEL_RECORD
#undef ORVANEL_RECORD_Unary
#undef ORVANEL_RECORD_ServerStreaming
#undef ORVANEL_RECORD_ClientStreaming
#undef ORVANEL_RECORD_Bidirectional

    std::mutex mu;
    std::map<std::string, std::thread::id> threads;
};

// Every unary method through the real server: an Inline one answers on the io thread that read
// its request, a Blocking one never runs there (it would stall every connection of that thread).
TEST(Lanes, InlineMethodsAnswerOnTheIoThreadBlockingOnesNever) {
    auto runtime = std::move(*rt::Runtime::build());
    auto service = std::make_shared<ThreadRecorder>();
    auto server = std::move(*transport::H2Server::start(
        {"127.0.0.1:0"}, std::make_shared<ServiceDispatcher>(service, runtime, nullptr), runtime.io()));
    std::promise<std::thread::id> io_thread;
    boost::asio::post(runtime.io(), [&] { io_thread.set_value(std::this_thread::get_id()); });
    const std::thread::id io = io_thread.get_future().get();
    auto channel = testing::make_channel("127.0.0.1:" + std::to_string(server->port()));
    int inline_methods = 0, blocking_methods = 0;
    for (const MethodInfo& m : method_table()) {
        if (m.kind != CallKind::Unary || m.lane == Lane::Cheap) continue;
        EXPECT_EQ(testing::raw_call(channel, std::string(m.path), {{}}).code, 12) << m.name;
        std::lock_guard lock(service->mu);
        auto ran = service->threads.find(std::string(m.name));
        ASSERT_NE(ran, service->threads.end()) << m.name;
        if (m.lane == Lane::Inline) {
            ++inline_methods;
            EXPECT_EQ(ran->second, io) << m.name;
        } else {
            ++blocking_methods;
            EXPECT_NE(ran->second, io) << m.name;
        }
    }
    EXPECT_GT(inline_methods, 0);
    EXPECT_GT(blocking_methods, 0);
    channel.reset();
    server->shutdown(std::chrono::milliseconds(200));
    server->wait();
    server.reset();
    runtime.shutdown();
}

}  // namespace
}  // namespace orvanel::rpc
