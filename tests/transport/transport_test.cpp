#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "rt/channel.h"
#include "rt/runtime.h"
#include "support/eventually.h"
#include "support/raw_grpc_client.h"
#include "support/temp_dir.h"
#include "transport/grpc_call.h"
#include "transport/h2_server.h"

namespace orvanel::transport {
namespace {

using Bytes = std::vector<uint8_t>;

struct Held : DecodedMessage {
    Bytes bytes;
};

// The waits below end on a state change, never on a fixed sleep.
using testing::eventually;

// Sends as Sender::send does, with `blocked` raised while the channel is full and the sender
// waits for the reader to take an item.
bool send_marking_blocked(rt::Sender<ReplyItem>& tx, ReplyItem item, std::atomic<bool>& blocked) {
    switch (tx.try_send(std::move(item))) {
        case rt::SendStatus::Sent:
            return true;
        case rt::SendStatus::Closed:
            return false;
        case rt::SendStatus::Full:
            break;
    }
    blocked = true;
    bool sent = tx.send(std::move(item));
    blocked = false;
    return sent;
}

std::string hex_of(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

size_t resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// The routes this dispatcher serves, under the service's prefix; the id is the row.
enum RouteId : uint32_t { kPingRoute, kDeleteRoute, kFindRoute, kBulkRoute, kInsertStreamRoute };
const std::string kPrefix = "/orvanel.v1.Orvanel/";
const std::pair<std::string, Route> kRoutes[] = {
    {"Ping", {kPingRoute, CallKind::Unary, false}},
    {"DeleteRecord", {kDeleteRoute, CallKind::Unary, false}},
    {"FindByProperty", {kFindRoute, CallKind::ServerStreaming, false}},
    {"BulkInsert", {kBulkRoute, CallKind::ClientStreaming, false}},
    {"InsertStream", {kInsertStreamRoute, CallKind::Bidirectional, false}},
};

// Echoes Ping, holds DeleteRecord until released, refuses calls carrying "deny" metadata.
class TestDispatcher : public Dispatcher {
public:
    bool serves(std::string_view path) const override {
        return path.size() > kPrefix.size() && path.starts_with(kPrefix);
    }
    std::optional<Route> route(std::string_view path) const override {
        for (const auto& [name, route] : kRoutes)
            if (path == kPrefix + name) return route;
        return std::nullopt;
    }
    std::optional<RpcStatus> intercept(CallContext& call) override {
        ++intercepted;
        for (const auto& [k, v] : call.metadata)
            if (k == "deny") {
                RpcStatus s = RpcStatus::make(Code::ResourceExhausted, "rate limit exceeded; retry after 5ms");
                s.metadata = {{"retry-after-ms", "5"}, {"grpc-status", "0"}};
                return s;
            }
        return std::nullopt;
    }
    Decoded decode(Route, std::span<const uint8_t> bytes) override {
        if (!bytes.empty() && bytes[0] == 0xFF)
            return RpcStatus::make(Code::Internal, "failed to decode Protobuf message: invalid tag value: 0");
        auto h = std::make_unique<Held>();
        h->bytes.assign(bytes.begin(), bytes.end());
        return std::unique_ptr<DecodedMessage>(std::move(h));
    }
    void call_unary(Route route, std::shared_ptr<CallContext>, std::unique_ptr<DecodedMessage> request,
                    std::function<void(UnaryOutcome)> done) override {
        ++calls;
        auto bytes = static_cast<Held&>(*request).bytes;
        std::thread([this, route, bytes, done = std::move(done)] {
            if (route.id == kDeleteRoute) {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return released; });
            }
            done(UnaryReply{{{"x-reply", "1"}, {"content-type", "nope"}}, bytes});
        }).detach();
    }
    void call_server_stream(Route, std::shared_ptr<CallContext>, std::unique_ptr<DecodedMessage> request,
                            std::function<void(StreamOutcome)> done) override {
        ++calls;
        // The request's first byte is the number of items; 0xEE asks for an error item after them.
        auto bytes = static_cast<Held&>(*request).bytes;
        int n = bytes.empty() ? 0 : bytes[0];
        bool error = bytes.size() > 1 && bytes[1] == 0xEE;
        size_t item_size = 1024 * size_t(bytes.size() > 2 ? bytes[2] : 1);
        auto [tx, rx] = rt::bounded_channel<ReplyItem>(kReplyStreamCapacity);
        done(ReplyStream{{}, std::move(rx)});
        if (bytes.size() > 1 && bytes[1] == 0xAA) {  // a subscription with nothing to say
            std::lock_guard lock(mu);
            idle.push_back(std::move(tx));
            return;
        }
        std::thread([this, tx = std::move(tx), n, error, item_size]() mutable {
            for (int i = 0; i < n; ++i) {
                if (!send_marking_blocked(tx, Bytes(item_size, static_cast<uint8_t>(i)), producer_blocked)) {
                    producer_stopped = true;
                    return;
                }
                ++produced;
            }
            if (error)
                tx.send(
                    RpcStatus::make(Code::DataLoss, "subscribe: receiver lagged by 3 events; reconnect with a cursor"));
        }).detach();
    }
    // Sums the first byte of every item; replies with the sum, or the first failure.
    void call_client_stream(Route, std::shared_ptr<CallContext>, RequestStream requests,
                            std::function<void(UnaryOutcome)> done) override {
        ++calls;
        std::thread([this, requests = std::move(requests), done = std::move(done)]() mutable {
            int sum = 0;
            for (;;) {
                RequestItem item = requests.next();
                if (auto* m = std::get_if<std::unique_ptr<DecodedMessage>>(&item)) {
                    auto& b = static_cast<Held&>(**m).bytes;
                    sum += b.empty() ? 0 : b[0];
                    ++items_read;
                    continue;
                }
                if (auto* s = std::get_if<RpcStatus>(&item)) return done(*s);
                if (std::holds_alternative<StreamCancelled>(item)) {
                    saw_cancel = true;
                    return done(RpcStatus::make(Code::Cancelled, "Cancelled"));
                }
                if (sum == 0xCC) {  // holds the ended stream until the caller cancels it
                    holding_ended_stream = true;
                    cancel_seen_after_end = eventually([&] { return requests.cancelled(); });
                    return done(RpcStatus::make(Code::Cancelled, "Cancelled"));
                }
                committed = true;
                return done(UnaryReply{{}, Bytes{static_cast<uint8_t>(sum)}});
            }
        }).detach();
    }
    // Answers each item with its first byte + 1 (padded to item[1] KiB) until the end or a failure.
    void call_bidi(Route, std::shared_ptr<CallContext>, RequestStream requests,
                   std::function<void(StreamOutcome)> done) override {
        ++calls;
        auto [tx, rx] = rt::bounded_channel<ReplyItem>(kReplyStreamCapacity);
        done(ReplyStream{{}, std::move(rx)});
        std::thread([this, requests = std::move(requests), tx = std::move(tx)]() mutable {
            for (;;) {
                RequestItem item = requests.next();
                if (auto* m = std::get_if<std::unique_ptr<DecodedMessage>>(&item)) {
                    auto& b = static_cast<Held&>(**m).bytes;
                    ++created;
                    Bytes ack{static_cast<uint8_t>((b.empty() ? 0 : b[0]) + 1)};
                    if (b.size() > 1) ack.resize(size_t(b[1]) * 1024);
                    if (!send_marking_blocked(tx, std::move(ack), bidi_blocked)) break;
                    continue;
                }
                if (auto* s = std::get_if<RpcStatus>(&item)) tx.send(*s);
                if (std::holds_alternative<StreamCancelled>(item)) bidi_saw_cancel = true;
                break;
            }
            bidi_done = true;
        }).detach();
    }
    size_t idle_streams() {
        std::lock_guard lock(mu);
        return idle.size();
    }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }

    std::atomic<int> intercepted{0}, calls{0}, produced{0}, items_read{0}, created{0};
    std::atomic<bool> producer_stopped{false}, saw_cancel{false}, committed{false}, bidi_saw_cancel{false};
    std::atomic<bool> cancel_seen_after_end{false}, holding_ended_stream{false};
    // A producer (or bidi worker) waits on a full reply channel; the bidi worker has returned.
    std::atomic<bool> producer_blocked{false}, bidi_blocked{false}, bidi_done{false};
    std::vector<rt::Sender<ReplyItem>> idle;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
};

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = std::make_unique<rt::Runtime>(std::move(*rt::Runtime::build()));
        dispatcher = std::make_shared<TestDispatcher>();
        auto s = H2Server::start({"127.0.0.1:0"}, dispatcher, runtime->io());
        ASSERT_TRUE(s) << s.error().display();
        server = std::move(*s);
        channel = testing::make_channel("127.0.0.1:" + std::to_string(server->port()));
    }
    void TearDown() override {
        dispatcher->release();
        channel.reset();
        server->shutdown(std::chrono::milliseconds(500));
        server->wait();
        EXPECT_EQ(server->live_calls(), 0);
        server.reset();
        runtime->shutdown();
    }
    testing::RawReply call(const std::string& path, std::vector<Bytes> msgs, testing::RawCallOptions o = {}) {
        return testing::raw_call(channel, path, msgs, o);
    }
    // One call by the Python test client (its command line), as parsed JSON; null when the
    // test runs outside CTest, which tells where the client and its stubs are.
    static bool under_ctest() { return std::getenv("ORVANEL_SOURCE_DIR") && std::getenv("ORVANEL_BUILD_DIR"); }
    nlohmann::json py(const std::string& args) {
        if (!under_ctest()) return nullptr;
        std::string out = testing::run_command(
            "/usr/bin/python3 " + std::string(std::getenv("ORVANEL_SOURCE_DIR")) +
            "/tests/support/python_client.py 127.0.0.1:" + std::to_string(server->port()) + " " + args);
        return nlohmann::json::parse(out, nullptr, false);
    }
    std::unique_ptr<rt::Runtime> runtime;
    std::shared_ptr<TestDispatcher> dispatcher;
    std::unique_ptr<H2Server> server;
    std::shared_ptr<grpc::Channel> channel;
};

const std::string kPing = "/orvanel.v1.Orvanel/Ping";
const std::string kDelete = "/orvanel.v1.Orvanel/DeleteRecord";

TEST_F(Transport, UnaryEchoWithReplyMetadata) {
    auto r = call(kPing, {{1, 2, 3}});
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(r.initial_metadata.count("x-reply"), 1u);
    EXPECT_EQ(r.initial_metadata.count("content-type"), 0u) << "reserved names never come from metadata";
    auto empty = call(kPing, {{}});
    EXPECT_EQ(empty.code, 0);
    ASSERT_EQ(empty.messages.size(), 1u);
    EXPECT_TRUE(empty.messages[0].empty());
}

TEST_F(Transport, UnmatchedPathsAreUnimplementedWithoutMessage) {
    for (std::string p : {"/orvanel.v1.Orvanel/ping", "/orvanel.v1.Orvanel/Ping/", "/orvanel.v1.Orvanel/Pin",
                          "/orvanel.v1.Orvanel/Nothing"}) {
        auto r = call(p, {{1}});
        EXPECT_EQ(r.code, 12) << p;
        EXPECT_EQ(r.message, "") << p;
        EXPECT_TRUE(r.messages.empty());
    }
    EXPECT_EQ(dispatcher->calls.load(), 0);
    EXPECT_EQ(dispatcher->intercepted.load(), 4) << "the interceptor runs before routing";
    // Outside the service's prefix nothing runs, the interceptor included.
    for (std::string p : {"/orvanel.v1.Orvanel/", "/orvanel.v1.Orvanel", "/other.Service/Ping"}) {
        auto r = call(p, {{1}});
        EXPECT_EQ(r.code, 12) << p;
        EXPECT_EQ(r.message, "") << p;
    }
    EXPECT_EQ(dispatcher->intercepted.load(), 4);
}

TEST_F(Transport, RequestFramingStatuses) {
    auto none = call(kPing, {});
    EXPECT_EQ(none.code, 13);
    EXPECT_EQ(none.message, "Missing request message.");

    auto bad = call(kPing, {{0xFF}});
    EXPECT_EQ(bad.code, 13);
    EXPECT_EQ(bad.message, "failed to decode Protobuf message: invalid tag value: 0");

    auto second_bad = call(kPing, {{1}, {0xFF}});
    EXPECT_EQ(second_bad.code, 13) << "every further message is decoded before the call runs";

    auto two = call(kPing, {{7}, {8}});
    EXPECT_EQ(two.code, 0);
    EXPECT_EQ(two.messages.at(0), (Bytes{7}));
    EXPECT_EQ(dispatcher->calls.load(), 1);
}

TEST_F(Transport, FourMebibyteLimit) {
    auto at_limit = call(kPing, {Bytes(4194304, 1)});
    EXPECT_EQ(at_limit.code, 0);
    EXPECT_EQ(at_limit.messages.at(0).size(), 4194304u);
    auto over = call(kPing, {Bytes(4194305, 1)});
    EXPECT_EQ(over.code, 11);
    EXPECT_EQ(over.message,
              "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

// Request bytes held undecoded are charged to the request memory as their buffer grows: a
// message that would pass it is refused, and what it had taken is given back.
TEST_F(Transport, RequestBytesPastTheBudgetAreRefused) {
    RequestMemory memory(256 * 1024);
    ServerOptions options{"127.0.0.1:0", {}};
    options.memory = &memory;
    auto small = H2Server::start(options, dispatcher, runtime->io());
    ASSERT_TRUE(small);
    auto ch = testing::make_channel("127.0.0.1:" + std::to_string((*small)->port()));
    for (const std::string& path : {kPing, std::string("/orvanel.v1.Orvanel/BulkInsert")}) {
        auto refused = testing::raw_call(ch, path, {Bytes(1024 * 1024, 1)});
        EXPECT_EQ(refused.code, 8) << path;
        EXPECT_EQ(refused.message, "server request buffers are full; try again later");
        EXPECT_TRUE(eventually([&] { return memory.in_use() == 0; }));
        EXPECT_EQ(testing::raw_call(ch, path, {Bytes(100 * 1024, 1)}).code, 0) << path;
        EXPECT_TRUE(eventually([&] { return memory.in_use() == 0; })) << "the buffer is let go of with its call";
    }
}

TEST_F(Transport, InterceptorRefusalKeepsItsMetadataButNotReservedNames) {
    testing::RawCallOptions o;
    o.metadata = {{"deny", "1"}};
    auto r = call(kPing, {{1}}, o);
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(r.message, "rate limit exceeded; retry after 5ms");
    EXPECT_EQ(r.trailing_metadata.count("retry-after-ms") + r.initial_metadata.count("retry-after-ms"), 1u);
    EXPECT_EQ(dispatcher->calls.load(), 0);
}

TEST_F(Transport, CancelledClientRunsNothing) {
    testing::RawCallOptions o;
    o.cancel_after_send = true;
    o.cancel_when = [&] { return server->calls_created() == 1; };
    auto r = call(kPing, {{1}}, o);
    EXPECT_EQ(r.code, 1);
    // The server saw the call and has let go of it: nothing of it can run any more.
    EXPECT_TRUE(eventually([&] { return server->calls_created() == 1 && server->live_calls() == 0; }));
    EXPECT_EQ(dispatcher->calls.load(), 0);
}

TEST_F(Transport, CancelWhileRunningStillFinishesOnce) {
    // The call is dispatched, then the client's deadline passes; the late reply must not crash or leak.
    // A deadline that passes before the call reaches the dispatcher (a busy machine) tests nothing:
    // that call is let go of, and the next one has twice the time.
    std::chrono::milliseconds deadline{500};
    for (int attempt = 0; attempt < 6; ++attempt, deadline *= 2) {
        const int dispatched = dispatcher->calls.load();
        std::thread client([&] {
            auto ch = testing::make_channel("127.0.0.1:" + std::to_string(server->port()));
            grpc::ClientContext ctx;
            ctx.set_deadline(std::chrono::system_clock::now() + deadline);
            grpc::GenericStub stub(ch);
            grpc::ByteBuffer out;
            Bytes b{1};
            grpc::Slice s(b.data(), b.size());
            grpc::ByteBuffer in(&s, 1);
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            grpc::Status status;
            stub.UnaryCall(&ctx, "/orvanel.v1.Orvanel/DeleteRecord", grpc::StubOptions(), &in, &out,
                           [&](grpc::Status st) {
                               std::lock_guard l(m);
                               status = st;
                               done = true;
                               cv.notify_all();
                           });
            std::unique_lock l(m);
            cv.wait(l, [&] { return done; });
            // The client's own timer and the server's answer to "grpc-timeout" race.
            EXPECT_TRUE(
                status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
                (status.error_code() == grpc::StatusCode::CANCELLED && status.error_message() == "Timeout expired"))
                << status.error_code() << " " << status.error_message();
        });
        client.join();
        // Dispatched (at times just after the client gave up), or let go of undispatched.
        ASSERT_TRUE(eventually([&] { return dispatcher->calls.load() != dispatched || server->live_calls() == 0; }));
        if (dispatcher->calls.load() == dispatched) continue;
        // The running operation is waited for (shutdown drains engine work), then finished once.
        EXPECT_EQ(server->live_calls(), 1);
        dispatcher->release();
        EXPECT_TRUE(eventually([&] { return server->live_calls() == 0; }));
        return;
    }
    FAIL() << "no call reached the dispatcher before its deadline";
}

const std::string kFind = "/orvanel.v1.Orvanel/FindByProperty";
const std::string kBulk = "/orvanel.v1.Orvanel/BulkInsert";
const std::string kInsertStream = "/orvanel.v1.Orvanel/InsertStream";

TEST_F(Transport, ServerStreamDeliversItemsThenStatus) {
    auto r = call(kFind, {{3}});
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_EQ(r.messages[2], Bytes(1024, 2));
    auto none = call(kFind, {{0}});
    EXPECT_EQ(none.code, 0);
    EXPECT_TRUE(none.messages.empty());
    auto failing = call(kFind, {{2, 0xEE}});
    EXPECT_EQ(failing.code, 15);
    EXPECT_EQ(failing.message, "subscribe: receiver lagged by 3 events; reconnect with a cursor");
    EXPECT_EQ(failing.messages.size(), 2u) << "items framed before the status are delivered";
    EXPECT_EQ(call(kFind, {}).message, "Missing request message.");
}

TEST_F(Transport, SlowReaderHoldsTheProducerBack) {
    // 250 items of 255 KiB (62 MiB) to a client that reads nothing: the producer must stall
    // at the channel bound plus what HTTP/2 flow control lets through, and stay there.
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    grpc::CompletionQueue cq;
    auto rw = stub.PrepareCall(&ctx, kFind, &cq);
    void* tag;
    bool ok;
    rw->StartCall(nullptr);
    cq.Next(&tag, &ok);
    Bytes req{250, 0, 255};
    grpc::Slice s(req.data(), req.size());
    grpc::ByteBuffer b(&s, 1);
    rw->Write(b, nullptr);
    cq.Next(&tag, &ok);
    rw->WritesDone(nullptr);
    cq.Next(&tag, &ok);
    ASSERT_TRUE(eventually([&] { return dispatcher->producer_blocked.load(); })) << "the full channel holds it";
    ctx.TryCancel();
    grpc::Status st;
    rw->Finish(&st, nullptr);
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    EXPECT_TRUE(eventually([&] { return dispatcher->producer_stopped.load(); }))
        << "a client that goes away stops the producer";
    // Everything it produced while the client read nothing, counted once it has stopped.
    const int produced = dispatcher->produced.load();
    std::fprintf(stderr, "producer held back after %d of 250 items of 255 KiB\n", produced);
    EXPECT_GE(produced, int(kReplyStreamCapacity));
    EXPECT_LE(produced, 48) << "no more than the channel bound and a few MiB of flow-control window";
    EXPECT_TRUE(eventually([&] { return server->live_calls() == 0; }));
}

// A call whose client sends `request` and then nothing more (no half-close unless asked) and
// reads nothing, until finish().
class OpenCall {
public:
    OpenCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, const Bytes& request,
             bool half_close = false)
        : OpenCall(channel, path) {
        write(request);
        if (half_close) this->half_close();
    }
    // A call that sends only its head.
    OpenCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& path)
        : stub_(channel), rw_(stub_.PrepareCall(&ctx_, path, &cq_)) {
        rw_->StartCall(nullptr);
        next();
    }
    void write(const Bytes& message) {
        grpc::Slice slice(message.data(), message.size());
        grpc::ByteBuffer buffer(&slice, 1);
        rw_->Write(buffer, nullptr);
        next();
    }
    void half_close() {
        rw_->WritesDone(nullptr);
        next();
    }
    ~OpenCall() {
        if (!finished_) {
            ctx_.TryCancel();
            finish();
        }
        cq_.Shutdown();
        while (next()) {
        }
    }
    // Waits for the end of the call, as the server (or a cancel) decides it; what came before
    // it is read only now.
    grpc::Status finish() {
        for (;;) {
            grpc::ByteBuffer buffer;
            rw_->Read(&buffer, nullptr);
            if (!next_ok()) break;
            std::vector<grpc::Slice> slices;
            (void)buffer.Dump(&slices);
            Bytes reply;
            for (const auto& slice : slices) reply.insert(reply.end(), slice.begin(), slice.end());
            replies.push_back(std::move(reply));
        }
        grpc::Status status;
        rw_->Finish(&status, nullptr);
        next();
        finished_ = true;
        return status;
    }
    std::vector<Bytes> replies;  // read by finish()

private:
    bool next() {
        void* tag;
        bool ok;
        return cq_.Next(&tag, &ok);
    }
    bool next_ok() {
        void* tag;
        bool ok = false;
        return cq_.Next(&tag, &ok) && ok;
    }
    grpc::GenericStub stub_;
    grpc::ClientContext ctx_;
    grpc::CompletionQueue cq_;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;
    bool finished_ = false;
};

// Calls that wait on their client with nothing moving end: a unary call whose request never
// ends after the request wait, a stream whose reply its client does not read after the call
// idle time. One that waits on the server (a subscription with nothing to say) stays.
TEST_F(Transport, CallsLeftWaitingOnTheirClientEnd) {
    ServerOptions options{"127.0.0.1:0", {}};
    options.limits.call_idle_timeout = std::chrono::milliseconds(200);
    options.limits.request_wait = std::chrono::milliseconds(100);
    auto quick = H2Server::start(options, dispatcher, runtime->io());
    ASSERT_TRUE(quick);
    auto ch = testing::make_channel("127.0.0.1:" + std::to_string((*quick)->port()));
    OpenCall subscription(ch, kFind, {1, 0xAA}, true);
    ASSERT_TRUE(eventually([&] { return dispatcher->idle_streams() == 1; }));
    {
        OpenCall unended(ch, kPing, {1});
        const grpc::Status status = unended.finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
        EXPECT_EQ(status.error_message(), "call idle for 100 ms");
    }
    {
        OpenCall unread(ch, kFind, {250, 0, 255}, true);
        EXPECT_TRUE(eventually([&] { return dispatcher->producer_stopped.load(); }));
        EXPECT_EQ(unread.finish().error_code(), grpc::StatusCode::CANCELLED);
    }
    EXPECT_TRUE(eventually([&] { return (*quick)->live_calls() == 1; }));
    EXPECT_FALSE(dispatcher->idle.at(0).is_closed()) << "the subscription is still read";
    EXPECT_EQ(dispatcher->calls.load(), 2) << "the unended unary call never ran";
}

// A request stream whose client pauses between whole messages, longer than the call idle time,
// is not idle: it goes on, and every item it sends counts.
TEST_F(Transport, RequestStreamsMayPauseBetweenMessages) {
    ServerOptions options{"127.0.0.1:0", {}};
    options.limits.call_idle_timeout = std::chrono::milliseconds(100);
    options.limits.request_wait = std::chrono::milliseconds(100);
    auto quick = H2Server::start(options, dispatcher, runtime->io());
    ASSERT_TRUE(quick);
    auto ch = testing::make_channel("127.0.0.1:" + std::to_string((*quick)->port()));
    OpenCall bulk(ch, kBulk, {1});
    OpenCall insert(ch, kInsertStream, {1});
    ASSERT_TRUE(eventually([&] { return dispatcher->items_read.load() == 1 && dispatcher->created.load() == 1; }));
    // The pause lasts until a look has ended a call that went quiet after the streams did: that
    // look found the streams quiet for longer than the idle time.
    {
        OpenCall unended(ch, kPing, {1});
        const grpc::Status status = unended.finish();
        ASSERT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << status.error_message();
    }
    for (uint8_t item : {2, 3}) {
        bulk.write({item});
        insert.write({item});
    }
    bulk.half_close();
    insert.half_close();
    const grpc::Status bulk_status = bulk.finish();
    EXPECT_TRUE(bulk_status.ok()) << bulk_status.error_message();
    EXPECT_EQ(bulk.replies, std::vector<Bytes>{{6}});
    EXPECT_TRUE(dispatcher->committed.load());
    const grpc::Status insert_status = insert.finish();
    EXPECT_TRUE(insert_status.ok()) << insert_status.error_message();
    EXPECT_EQ(insert.replies, (std::vector<Bytes>{{2}, {3}, {4}}));
}

// Every open call is charged to the request memory: past it new calls are refused before
// anything of them runs (while the open calls have work), and a call that ends gives its share
// back.
TEST_F(Transport, OpenCallsAreChargedToTheRequestMemory) {
    RequestMemory memory(30 * 1024);
    ServerOptions options{"127.0.0.1:0", {}};
    options.memory = &memory;
    auto small = H2Server::start(options, dispatcher, runtime->io());
    ASSERT_TRUE(small);
    auto ch = testing::make_channel("127.0.0.1:" + std::to_string((*small)->port()));
    {
        std::vector<std::unique_ptr<OpenCall>> open;
        for (int i = 0; i < 3; ++i) open.push_back(std::make_unique<OpenCall>(ch, kDelete, Bytes{1}, true));
        ASSERT_TRUE(eventually([&] { return dispatcher->calls.load() == 3; }));
        EXPECT_GE(memory.in_use(), 3u * 8 * 1024);
        auto refused = testing::raw_call(ch, kPing, {{1}});
        EXPECT_EQ(refused.code, 8);
        EXPECT_EQ(refused.message, "Ping: server request memory budget full (30720 bytes); retry later");
        EXPECT_EQ(dispatcher->calls.load(), 3);
        dispatcher->release();
        for (auto& call : open) EXPECT_TRUE(call->finish().ok());
    }
    EXPECT_TRUE(eventually([&] { return memory.in_use() == 0; }));
    EXPECT_EQ(testing::raw_call(ch, kPing, {{1}}).code, 0);
}

// Calls that hold the request memory with nothing to do give their room to calls with work:
// while one connection keeps the budget full of unary calls whose request never ends, another
// connection's complete calls are served, the hoarder's oldest calls ending first with
// ResourceExhausted. A third connection's stream waiting between messages and its call waiting
// for its request hold less than the hoarder, and are left alone.
TEST_F(Transport, IdleCallsGiveTheirRoomToCallsWithWork) {
    RequestMemory memory(1 << 20);
    ServerOptions options{"127.0.0.1:0", {}};
    options.memory = &memory;
    options.limits.request_wait = std::chrono::hours(1);  // only calls with work end them here
    auto hoarded = H2Server::start(options, dispatcher, runtime->io());
    ASSERT_TRUE(hoarded);
    const std::string target = "127.0.0.1:" + std::to_string((*hoarded)->port());
    auto hoarder = testing::make_channel(target), quiet = testing::make_channel(target),
         other = testing::make_channel(target);
    OpenCall paused(quiet, kInsertStream, {1});
    OpenCall waiting(quiet, kPing, {1});
    ASSERT_TRUE(eventually([&] {
        return dispatcher->created.load() == 1 && dispatcher->intercepted.load() == 2 && (*hoarded)->live_calls() == 2;
    }));
    // The hoarder opens calls that send only their heads until what it leaves free is less than a
    // call holds (heads past the budget are held for their requests within the held heads' share,
    // and past it refused). Each is looked at once the server has read its head and what it was
    // promised for it has been given up.
    const auto full = [&] { return memory.in_use() + GrpcCall::kStateBytes > memory.limit(); };
    std::vector<std::unique_ptr<OpenCall>> hoard;
    for (int i = 0; i < 400 && (i < 160 || !full()); ++i) {
        const int heads = 2 + i + 1;
        hoard.push_back(std::make_unique<OpenCall>(hoarder, kPing));
        ASSERT_TRUE(eventually([&] { return dispatcher->intercepted.load() == heads && memory.owed() == 0; }))
            << i << ": " << dispatcher->intercepted.load() << " heads of " << heads << ", " << memory.owed()
            << " owed, " << memory.in_use() << " held";
    }
    ASSERT_TRUE(full()) << memory.in_use() << " held";
    for (int i = 0; i < 50; ++i) {
        auto served = testing::raw_call(other, kPing, {{uint8_t(i)}});
        ASSERT_EQ(served.code, 0) << i << ": " << served.message;
        EXPECT_LE(memory.in_use(), memory.limit() + memory.limit() / 8);
    }
    const grpc::Status oldest = hoard.front()->finish();
    EXPECT_EQ(oldest.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(oldest.error_message(), "Ping: server request memory budget full (1048576 bytes); retry later");
    paused.write({2});
    paused.half_close();
    const grpc::Status stream_status = paused.finish();
    EXPECT_TRUE(stream_status.ok()) << stream_status.error_message();
    EXPECT_EQ(paused.replies, (std::vector<Bytes>{{2}, {3}}));
    waiting.half_close();
    EXPECT_TRUE(waiting.finish().ok());
    EXPECT_EQ(waiting.replies, std::vector<Bytes>{{1}});
}

TEST_F(Transport, IdleStreamEndsOnCancelAndOnShutdown) {
    // A subscription that never sends: the client's cancel must still end the call.
    testing::RawCallOptions o;
    o.cancel_after_half_close = true;
    o.cancel_when = [&] { return dispatcher->idle_streams() == 1; };
    auto r = call(kFind, {{1, 0xAA}}, o);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(eventually([&] { return server->live_calls() == 0; }));
    // And one still open when the server stops must not hold the shutdown.
    size_t opened = dispatcher->idle_streams();
    std::thread client([&] { EXPECT_NE(call(kFind, {{1, 0xAA}}).code, 0); });
    ASSERT_TRUE(eventually([&] { return dispatcher->idle_streams() == opened + 1; }));
    server->shutdown(std::chrono::milliseconds(50));
    server->wait();
    EXPECT_EQ(server->live_calls(), 0);
    client.join();
}

TEST_F(Transport, CompressedRequestsAreRefusedBeforeTheHandler) {
    testing::RawCallOptions o;
    o.gzip = true;
    auto r = call(kPing, {Bytes(100, 1)}, o);
    EXPECT_EQ(r.code, 12) << r.message;
    EXPECT_EQ(dispatcher->calls.load(), 0);
}

TEST_F(Transport, ClientStreamReadsEveryItemThenReplies) {
    auto r = call(kBulk, {{1}, {2}, {3}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.messages.at(0), (Bytes{6}));
    auto empty = call(kBulk, {});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.messages.at(0), (Bytes{0}));
    auto bad_third = call(kBulk, {{1}, {2}, {0xFF}, {4}});
    EXPECT_EQ(bad_third.code, 13);
    EXPECT_EQ(bad_third.message, "failed to decode Protobuf message: invalid tag value: 0");
    auto over = call(kBulk, {{1}, Bytes(4194305, 1)});
    EXPECT_EQ(over.code, 11);
}

TEST_F(Transport, CancelledClientStreamCommitsNothing) {
    testing::RawCallOptions o;
    o.cancel_after_send = true;
    o.cancel_when = [&] { return dispatcher->items_read.load() == 2; };
    auto r = call(kBulk, {{1}, {2}}, o);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(eventually([&] { return dispatcher->saw_cancel.load(); }));
    EXPECT_FALSE(dispatcher->committed.load());
}

TEST_F(Transport, ACancelAfterTheHalfCloseReachesTheHandlerPastTheEnd) {
    testing::RawCallOptions o;
    o.cancel_after_half_close = true;
    o.cancel_when = [&] { return dispatcher->holding_ended_stream.load(); };
    EXPECT_EQ(call(kBulk, {{0xCC}}, o).code, 1);
    EXPECT_TRUE(eventually([&] { return dispatcher->cancel_seen_after_end.load(); }));
    EXPECT_FALSE(dispatcher->committed.load());
}

TEST_F(Transport, CancelledInsertStreamKeepsWhatItAcknowledgedAndReadsNoMore) {
    testing::RawCallOptions o;
    o.cancel_after_send = true;
    o.cancel_when = [&] { return dispatcher->created.load() == 2; };
    auto r = call(kInsertStream, {{1}, {2}}, o);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(eventually([&] { return dispatcher->bidi_saw_cancel.load(); }));
    EXPECT_EQ(dispatcher->created.load(), 2);
}

TEST_F(Transport, InsertStreamIsPacedByItsReplyQueue) {
    // A caller that keeps sending items and reads no acknowledgement (255 KiB each): the
    // worker stops at the reply queue's bound, the reads stop behind it, and flow control then
    // holds the caller's writes.
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    grpc::CompletionQueue cq;
    auto rw = stub.PrepareCall(&ctx, kInsertStream, &cq);
    std::atomic<int> sent{0};
    std::thread writer([&] {
        void* tag;
        bool ok;
        rw->StartCall(nullptr);
        cq.Next(&tag, &ok);
        Bytes item(64 * 1024, 0);  // 64 KiB items (held as raw bytes by this dispatcher)
        item[0] = 1;
        item[1] = 255;
        for (int i = 0; i < 2000 && ok; ++i) {
            grpc::Slice s(item.data(), item.size());
            grpc::ByteBuffer b(&s, 1);
            rw->Write(b, nullptr);
            if (cq.Next(&tag, &ok) && ok) ++sent;
        }
    });
    ASSERT_TRUE(eventually([&] { return dispatcher->bidi_blocked.load(); })) << "the full reply queue holds it";
    EXPECT_LT(sent.load(), 2000) << "the caller is held before it gets everything out";
    ctx.TryCancel();
    writer.join();
    grpc::Status st;
    rw->Finish(&st, nullptr);
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
    // The worker, blocked on its send, stops when the reply side goes: what it created before
    // that is all it ever creates.
    EXPECT_TRUE(eventually([&] { return server->live_calls() == 0; }));
    ASSERT_TRUE(eventually([&] { return dispatcher->bidi_done.load(); }));
    const int created = dispatcher->created.load();
    std::fprintf(stderr, "worker held back after %d items; the caller got %d out\n", created, sent.load());
    EXPECT_GE(created, int(kReplyStreamCapacity));
    EXPECT_LE(created, 64) << "reply queue, request queue and a few MiB of flow-control window";
}

TEST(RequestStream, CancelOutranksItemsAlreadyQueued) {
    auto [tx, rx] = rt::bounded_channel<RequestItem>(4);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    RequestStream stream(std::move(rx), flag);
    for (int i = 0; i < 2; ++i) tx.send(std::unique_ptr<DecodedMessage>(std::make_unique<Held>()));
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<DecodedMessage>>(stream.next()));
    flag->store(true);
    EXPECT_TRUE(std::holds_alternative<StreamCancelled>(stream.next())) << "the queued second item is not handed out";
    // Without a cancel, a stream whose sender is gone has ended cleanly.
    auto [tx2, rx2] = rt::bounded_channel<RequestItem>(4);
    RequestStream clean(std::move(rx2), std::make_shared<std::atomic<bool>>(false));
    tx2.close();
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(clean.next()));
}

// A call that ends gives back what its queued messages hold at once, while its handler is busy
// elsewhere and its messages still wait in the channel; the one handed out keeps its own.
TEST(RequestStream, QueuedMessagesGiveTheirRoomBackWhenTheCallEnds) {
    RequestMemory memory(1 << 20);
    auto charge = std::make_shared<QueuedCharge>();
    auto [tx, rx] = rt::bounded_channel<RequestItem>(4);
    RequestStream stream(std::move(rx), std::make_shared<std::atomic<bool>>(false), nullptr, charge);
    for (int i = 0; i < 3; ++i) {
        auto message = std::make_unique<Held>();
        charge->queue(std::move(*memory.take(1000)));
        tx.send(std::unique_ptr<DecodedMessage>(std::move(message)));
    }
    auto first = stream.next();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DecodedMessage>>(first));
    EXPECT_EQ(std::get<std::unique_ptr<DecodedMessage>>(first)->memory.bytes(), 1000u);
    EXPECT_EQ(charge->give_up(), 2000u);
    EXPECT_EQ(memory.in_use(), 1000u) << "the two queued messages gave their room back";
    charge->queue(std::move(*memory.take(500)));
    EXPECT_EQ(memory.in_use(), 1000u) << "nothing is queued once the call has ended";
    first = RequestItem{};
    EXPECT_EQ(memory.in_use(), 0u);
}

TEST_F(Transport, PythonClientSeesTheSameStatuses) {
    auto first = py("Ping client_stream");
    if (first.is_null()) GTEST_SKIP() << "run through ctest for the Python client";
    EXPECT_EQ(first["code"], 13);
    EXPECT_EQ(first["details"], "Missing request message.");
    struct Case {
        std::string args;
        int code;
        std::string details;
        std::vector<std::string> replies;
    } cases[] = {
        {"/orvanel.v1.Orvanel/ping unary 01", 12, "", {}},
        {"Ping client_stream 07 08", 0, "", {"07"}},
        {"BulkInsert client_stream", 0, "", {"00"}},
        {"BulkInsert client_stream 01 02 03", 0, "", {"06"}},
        {"BulkInsert client_stream 01 02 ff 04", 13, "failed to decode Protobuf message: invalid tag value: 0", {}},
        {"InsertStream bidi", 0, "", {}},
        {"InsertStream bidi 01 02 03 ff 05",
         13,
         "failed to decode Protobuf message: invalid tag value: 0",
         {"02", "03", "04"}},
        // Two 1 KiB items (all 00, all 01), then the status item.
        {"FindByProperty server_stream 02ee",
         15,
         "subscribe: receiver lagged by 3 events; reconnect with a cursor",
         {std::string(2048, '0'), hex_of(Bytes(1024, 1))}},
    };
    for (const auto& c : cases) {
        auto out = py(c.args);
        ASSERT_FALSE(out.is_discarded()) << c.args;
        EXPECT_EQ(out["code"], c.code) << c.args;
        EXPECT_EQ(out["details"], c.details) << c.args;
        EXPECT_EQ(out["replies"].get<std::vector<std::string>>(), c.replies) << c.args;
    }
}

TEST_F(Transport, PythonClientCancelsMidStream) {
    if (!under_ctest()) GTEST_SKIP() << "run through ctest for the Python client";
    // The client keeps its request stream open until the server has read every item sent.
    testing::TempDir dir;
    auto cancel_once = [&](const std::string& args, const std::function<bool()>& all_read) {
        const std::string go = (dir / "go").string();
        std::filesystem::remove(go);
        nlohmann::json out;
        std::thread client([&] { out = py(args + " --cancel-after 0 --until " + go); });
        EXPECT_TRUE(eventually(all_read)) << args;
        std::ofstream(go).close();
        client.join();
        return out;
    };
    auto bulk = cancel_once("BulkInsert client_stream 01 02", [&] { return dispatcher->items_read.load() == 2; });
    EXPECT_EQ(bulk["code"], 1);
    EXPECT_TRUE(eventually([&] { return dispatcher->saw_cancel.load(); }));
    EXPECT_FALSE(dispatcher->committed.load()) << "a cancelled batch is never written";
    auto insert = cancel_once("InsertStream bidi 01 02 03", [&] { return dispatcher->created.load() == 3; });
    EXPECT_EQ(insert["code"], 1);
    EXPECT_TRUE(eventually([&] { return dispatcher->bidi_saw_cancel.load(); }));
    EXPECT_EQ(dispatcher->created.load(), 3);
}

TEST_F(Transport, PythonClientThatDoesNotReadKeepsServerMemoryFlat) {
    if (py("Ping unary 01").is_null()) GTEST_SKIP() << "run through ctest for the Python client";
    // 250 items of 255 KiB: 62 MiB would pile up in this process if nothing held the producer.
    size_t before = resident_bytes();
    nlohmann::json out;
    std::thread client([&] { out = py("FindByProperty server_stream fa00ff --hold 4"); });
    ASSERT_TRUE(eventually([&] { return dispatcher->producer_blocked.load(); })) << "the full channel holds it";
    size_t at_stall = resident_bytes();
    client.join();  // the client held its stream, then cancelled
    EXPECT_EQ(out["code"], 1);
    EXPECT_TRUE(eventually([&] { return dispatcher->producer_stopped.load(); }));
    size_t later = resident_bytes();
    // Everything produced during the whole hold, counted once the producer has stopped.
    const int produced = dispatcher->produced.load();
    std::fprintf(stderr, "held back after %d items; resident %zu KiB before, %zu KiB at the stall, %zu KiB later\n",
                 produced, before / 1024, at_stall / 1024, later / 1024);
    EXPECT_LE(produced, 48) << "nothing beyond the bound is produced while the client holds";
    EXPECT_LT(at_stall, before + (24u << 20));
}

TEST_F(Transport, BidiAnswersEachItemAndEndsWithAFailure) {
    auto r = call(kInsertStream, {{1}, {2}, {3}});
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_EQ(r.messages[2], (Bytes{4}));
    auto bad = call(kInsertStream, {{1}, {2}, {3}, {0xFF}, {5}});
    EXPECT_EQ(bad.code, 13);
    EXPECT_EQ(bad.messages.size(), 3u);
    auto empty = call(kInsertStream, {});
    EXPECT_EQ(empty.code, 0);
    EXPECT_TRUE(empty.messages.empty());
}

}  // namespace
}  // namespace orvanel::transport
