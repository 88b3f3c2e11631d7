/*
 * Runs a real GrpcServer on a loopback port and checks what a raw gRPC client sees for unary,
 * client-stream, server-stream and bidirectional calls. A test sends byte vectors through the
 * fixture; the server hands them to a scripted dispatcher, which decodes them, answers from
 * detached threads and counts what it did. The tests then compare both sides: status, messages and
 * metadata at the client, counters and flags at the dispatcher. The first bytes of a request steer
 * the script, so each test picks its behaviour by its payload. Held DeleteRecord calls must be
 * released before the server shuts down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rpc/grpc_server.h"
#include "rt/channel.h"
#include "support/raw_grpc_client.h"

namespace orvanel::rpc {
namespace {

using Bytes = std::vector<uint8_t>;

// decode makes every message a Held, which is what lets the call methods static_cast their
// DecodedMessage back to it.
struct Held : DecodedMessage {
    Bytes bytes;
};

// Echoes Ping, holds DeleteRecord until released, refuses calls carrying "deny" metadata.
class TestDispatcher : public Dispatcher {
public:
    std::optional<RpcStatus> intercept(CallContext& call) override {
        // Counted before the metadata check, so refused calls are included as well.
        ++intercepted;
        for (const auto& [k, v] : call.metadata)
            if (k == "deny") {
                RpcStatus s = RpcStatus::make(Code::ResourceExhausted, "rate limit exceeded; retry after 5ms");
                // The second entry uses a name reserved by gRPC: if it reached the wire as given,
                // the client could read status 0 instead of 8.
                s.metadata = {{"retry-after-ms", "5"}, {"grpc-status", "0"}};
                return s;
            }
        return std::nullopt;
    }
    Decoded decode(Method, std::span<const uint8_t> bytes) override {
        // A leading 0xFF plays the undecodable message. An empty message passes and becomes a Held
        // with no bytes.
        if (!bytes.empty() && bytes[0] == 0xFF)
            return RpcStatus::make(Code::Internal, "failed to decode Protobuf message: invalid tag value: 0");
        auto h = std::make_unique<Held>();
        h->bytes.assign(bytes.begin(), bytes.end());
        return std::unique_ptr<DecodedMessage>(std::move(h));
    }
    void call_unary(Method method, std::shared_ptr<CallContext>, std::unique_ptr<DecodedMessage> request,
                    std::function<void(UnaryOutcome)> done) override {
        ++calls;
        // Copied because the request belongs to this call and is gone once it returns, while the
        // thread below may still be waiting.
        auto bytes = static_cast<Held&>(*request).bytes;
        std::thread([this, method, bytes, done = std::move(done)] {
            if (method == Method::DeleteRecord) {
                std::unique_lock lock(mu);
                // With the predicate, a call that arrives after release() goes straight through,
                // since released never returns to false.
                cv.wait(lock, [&] { return released; });
            }
            // One ordinary name and one reserved name, so a single reply shows that the first
            // passes and the second is dropped.
            done(UnaryReply{{{"x-reply", "1"}, {"content-type", "nope"}}, bytes});
        }).detach();
    }
    void call_server_stream(Method, std::shared_ptr<CallContext>, std::unique_ptr<DecodedMessage> request,
                            std::function<void(StreamOutcome)> done) override {
        ++calls;
        // The request's first byte is the number of items; 0xEE asks for an error item after them.
        auto bytes = static_cast<Held&>(*request).bytes;
        // Request {3} gives 3 items of 1024 bytes; {2, 0xEE} gives 2 items and then the error;
        // {250, 0, 255} gives 250 items of 261120 bytes and no error, its second byte only filling
        // the place.
        int n = bytes.empty() ? 0 : bytes[0];
        bool error = bytes.size() > 1 && bytes[1] == 0xEE;
        size_t item_size = 1024 * size_t(bytes.size() > 2 ? bytes[2] : 1);
        auto [tx, rx] = rt::bounded_channel<ReplyItem>(kReplyStreamCapacity);
        // The receiving end is handed over before the producer starts, so items flow while they
        // are made. Nothing closes the stream explicitly: it ends when the thread finishes and
        // drops tx.
        done(ReplyStream{{}, std::move(rx)});
        std::thread([this, tx = std::move(tx), n, error, item_size]() mutable {
            for (int i = 0; i < n; ++i) {
                // Item i is filled with byte i, so a test can tell the items apart. A false result
                // means the receiver is gone; produced counts only accepted items.
                if (!tx.send(Bytes(item_size, static_cast<uint8_t>(i)))) {
                    producer_stopped = true;
                    return;
                }
                ++produced;
            }
            if (error) tx.send(RpcStatus::make(Code::DataLoss, "subscribe: receiver lagged by 3 events; reconnect with a cursor"));
        }).detach();
    }
    // Sums the first byte of every item; replies with the sum, or the first failure.
    void call_client_stream(Method, std::shared_ptr<CallContext>, RequestStream requests,
                            std::function<void(UnaryOutcome)> done) override {
        ++calls;
        std::thread([this, requests = std::move(requests), done = std::move(done)]() mutable {
            int sum = 0;
            for (;;) {
                RequestItem item = requests.next();
                // Two alternatives of RequestItem are tested after this one, a failure and a
                // cancellation; what remains is the normal end. Cancellation has to be told apart
                // from the end, or a partial sum would be committed.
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
                committed = true;
                // The sum is cut to one byte, so it wraps at 256. Items {1}, {2}, {3} give 6, and
                // a stream without items still gets a reply of 0.
                return done(UnaryReply{{}, Bytes{static_cast<uint8_t>(sum)}});
            }
        }).detach();
    }
    // Answers each item with its first byte + 1 until the end or a failure.
    void call_bidi(Method, std::shared_ptr<CallContext>, RequestStream requests,
                   std::function<void(StreamOutcome)> done) override {
        ++calls;
        auto [tx, rx] = rt::bounded_channel<ReplyItem>(kReplyStreamCapacity);
        // The reply stream is handed out before the first request is read, so answers can leave
        // while the client is still sending.
        done(ReplyStream{{}, std::move(rx)});
        std::thread([requests = std::move(requests), tx = std::move(tx)]() mutable {
            for (;;) {
                RequestItem item = requests.next();
                if (auto* m = std::get_if<std::unique_ptr<DecodedMessage>>(&item)) {
                    auto& b = static_cast<Held&>(**m).bytes;
                    if (!tx.send(Bytes{static_cast<uint8_t>((b.empty() ? 0 : b[0]) + 1)})) return;
                    continue;
                }
                // A failure travels as the last reply item. On a normal end or a cancellation
                // nothing is sent, and dropping tx closes the stream.
                if (auto* s = std::get_if<RpcStatus>(&item)) tx.send(*s);
                return;
            }
        }).detach();
    }
    void release() {
        // Setting the flag under mu keeps a waiter from missing the wakeup between testing the
        // predicate and going to sleep. Calling this twice is harmless, as TearDown does after a
        // test that released already.
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }

    // Atomic because the server's and the dispatcher's threads write these while the test thread
    // reads them; released is a plain bool guarded by mu.
    std::atomic<int> intercepted{0}, calls{0}, produced{0}, items_read{0};
    std::atomic<bool> producer_stopped{false}, saw_cancel{false}, committed{false};
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
};

// Each test gets a new dispatcher and server, so the counters start at zero and exact counts can
// be asserted.
class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        dispatcher = std::make_shared<TestDispatcher>();
        // Port 0 lets the system pick a free port; the client reads the real one from
        // server->port().
        auto s = GrpcServer::start({"127.0.0.1:0"}, dispatcher);
        ASSERT_TRUE(s) << s.error().display();
        server = std::move(*s);
        channel = testing::make_channel("127.0.0.1:" + std::to_string(server->port()));
    }
    void TearDown() override {
        // Release comes first so that a held DeleteRecord can finish instead of using up the
        // shutdown grace. The live call count is read only after wait(), which makes every test
        // check for leaked calls.
        dispatcher->release();
        channel.reset();
        server->shutdown(std::chrono::milliseconds(500));
        server->wait();
        EXPECT_EQ(server->service().live_calls(), 0);
    }
    // Each inner brace is one message: {{7}, {8}} sends two, {{}} sends one empty message and {}
    // sends none.
    testing::RawReply call(const std::string& path, std::vector<Bytes> msgs, testing::RawCallOptions o = {}) {
        return testing::raw_call(channel, path, msgs, o);
    }
    std::shared_ptr<TestDispatcher> dispatcher;
    std::unique_ptr<GrpcServer> server;
    std::shared_ptr<grpc::Channel> channel;
};

const std::string kPing = "/orvanel.v1.Orvanel/Ping";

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
    // One interception for each of the four paths, though none reached a call method.
    EXPECT_EQ(dispatcher->intercepted.load(), 4) << "the interceptor runs before routing";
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
    // Only the last request got as far as call_unary; the three before it were refused. Its second
    // message was decoded but not echoed.
    EXPECT_EQ(dispatcher->calls.load(), 1);
}

TEST_F(Transport, FourMebibyteLimit) {
    // 4194304 is 4 * 1024 * 1024 and is itself allowed; one byte more is refused. The fill byte 1
    // keeps decode from rejecting the payload.
    auto at_limit = call(kPing, {Bytes(4194304, 1)});
    EXPECT_EQ(at_limit.code, 0);
    EXPECT_EQ(at_limit.messages.at(0).size(), 4194304u);
    auto over = call(kPing, {Bytes(4194305, 1)});
    EXPECT_EQ(over.code, 11);
    EXPECT_EQ(over.message, "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

TEST_F(Transport, InterceptorRefusalKeepsItsMetadataButNotReservedNames) {
    testing::RawCallOptions o;
    o.metadata = {{"deny", "1"}};
    auto r = call(kPing, {{1}}, o);
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(r.message, "rate limit exceeded; retry after 5ms");
    // A refusal without messages may carry its metadata in either block, so the sum accepts both
    // places but requires exactly one copy.
    EXPECT_EQ(r.trailing_metadata.count("retry-after-ms") + r.initial_metadata.count("retry-after-ms"), 1u);
    EXPECT_EQ(dispatcher->calls.load(), 0);
}

TEST_F(Transport, CancelledClientRunsNothing) {
    testing::RawCallOptions o;
    o.cancel_after_send = true;
    auto r = call(kPing, {{1}}, o);
    EXPECT_EQ(r.code, 1);
    // Leaves time for a wrongly dispatched call to show up in the counter before it is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(dispatcher->calls.load(), 0);
}

TEST_F(Transport, CancelWhileRunningStillFinishesOnce) {
    // The call is dispatched, then the client goes away; the late reply must not crash or leak.
    std::thread client([&] {
        testing::RawCallOptions o;
        auto ch = testing::make_channel("127.0.0.1:" + std::to_string(server->port()));
        grpc::ClientContext ctx;
        // DeleteRecord blocks until release(), so this deadline is certain to expire while the
        // call is running.
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
        grpc::GenericStub stub(ch);
        grpc::ByteBuffer out;
        Bytes b{1};
        grpc::Slice s(b.data(), b.size());
        grpc::ByteBuffer in(&s, 1);
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        grpc::Status status;
        stub.UnaryCall(&ctx, "/orvanel.v1.Orvanel/DeleteRecord", grpc::StubOptions(), &in, &out, [&](grpc::Status st) {
            // The callback runs on a gRPC thread. Notifying while m is held keeps the waiter from
            // returning and destroying cv in the middle of the notification.
            std::lock_guard l(m);
            status = st;
            done = true;
            cv.notify_all();
        });
        std::unique_lock l(m);
        cv.wait(l, [&] { return done; });
        EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    });
    client.join();
    // Only now does the dispatcher thread call done, for a client that has already left. The pause
    // lets that late reply run, and TearDown then checks that no call remains.
    dispatcher->release();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
    // A client that starts a big stream and reads nothing: the producer must stall at the
    // channel bound plus what HTTP/2 flow control buffers, far below the stream's length.
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    grpc::CompletionQueue cq;
    auto rw = stub.PrepareCall(&ctx, kFind, &cq);
    void* tag;
    bool ok;
    // Operations are started one at a time and each is awaited through cq, so they can all share
    // the null tag. No Read is ever issued, which is what lets the flow control window fill.
    rw->StartCall(nullptr);
    cq.Next(&tag, &ok);
    Bytes req{250, 0, 255};  // 250 items of 255 KiB
    grpc::Slice s(req.data(), req.size());
    grpc::ByteBuffer b(&s, 1);
    rw->Write(b, nullptr);
    cq.Next(&tag, &ok);
    rw->WritesDone(nullptr);
    cq.Next(&tag, &ok);
    // Long enough for the producer to run until it blocks. The whole stream would be 250 * 255
    // KiB, about 62 MiB.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int stalled_at = dispatcher->produced.load();
    EXPECT_LT(stalled_at, 250);
    ctx.TryCancel();
    grpc::Status st;
    rw->Finish(&st, nullptr);
    while (cq.Next(&tag, &ok)) {
        if (tag == nullptr && !ok) continue;
        break;
    }
    // gRPC requires a completion queue to be shut down and drained until Next returns false before
    // it is destroyed.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    // The blocked send fails some time after the cancel, so the flag is polled for up to about a
    // second.
    for (int i = 0; i < 50 && !dispatcher->producer_stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(dispatcher->producer_stopped.load()) << "a client that goes away stops the producer";
}

TEST_F(Transport, ClientStreamReadsEveryItemThenReplies) {
    auto r = call(kBulk, {{1}, {2}, {3}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.messages.at(0), (Bytes{6}));
    auto empty = call(kBulk, {});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.messages.at(0), (Bytes{0}));
    // The first two items are read and summed, then the third arrives as a status and becomes the
    // outcome; no sum is returned.
    auto bad_third = call(kBulk, {{1}, {2}, {0xFF}, {4}});
    EXPECT_EQ(bad_third.code, 13);
    EXPECT_EQ(bad_third.message, "failed to decode Protobuf message: invalid tag value: 0");
    auto over = call(kBulk, {{1}, Bytes(4194305, 1)});
    EXPECT_EQ(over.code, 11);
}

TEST_F(Transport, CancelledClientStreamCommitsNothing) {
    testing::RawCallOptions o;
    o.cancel_after_send = true;
    auto r = call(kBulk, {{1}, {2}}, o);
    EXPECT_EQ(r.code, 1);
    // The client has its status before the dispatcher's thread notices the cancel, hence the
    // polling. Checking committed afterwards is meaningful because a call takes either the cancel
    // branch or the commit branch.
    for (int i = 0; i < 50 && !dispatcher->saw_cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(dispatcher->saw_cancel.load());
    EXPECT_FALSE(dispatcher->committed.load());
}

TEST_F(Transport, BidiAnswersEachItemAndEndsWithAFailure) {
    auto r = call(kInsertStream, {{1}, {2}, {3}});
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_EQ(r.messages[2], (Bytes{4}));
    // The three answers made before the failure still arrive, followed by its status; {5} gets no
    // answer.
    auto bad = call(kInsertStream, {{1}, {2}, {3}, {0xFF}, {5}});
    EXPECT_EQ(bad.code, 13);
    EXPECT_EQ(bad.messages.size(), 3u);
    auto empty = call(kInsertStream, {});
    EXPECT_EQ(empty.code, 0);
    EXPECT_TRUE(empty.messages.empty());
}

}  // namespace
}  // namespace orvanel::rpc
