// Calls that wait for their clients hold no thread: thousands of open client-streaming and
// InsertStream calls that have sent nothing leave the blocking lane as it was, a disk-bound call
// of another client runs meanwhile, and each waiting call then finishes as usual once its
// client sends.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "engine/memory/mock_engine.h"
#include "handler/handler.h"
#include "rpc/service_dispatcher.h"
#include "support/eventually.h"
#include "wire/codec.h"

namespace orvanel::handler {
namespace {

using rpc::Method;

std::unique_ptr<transport::DecodedMessage> decoded(rpc::ServiceDispatcher& d, Method method,
                                                   const std::vector<uint8_t>& bytes) {
    auto out = d.decode(rpc::route_of(method), bytes);
    return std::move(std::get<std::unique_ptr<transport::DecodedMessage>>(out));
}

TEST(IdleStreams, HoldNoThreadAndLetDiskBoundCallsThrough) {
    auto runtime = std::move(*rt::Runtime::build());
    auto engine = std::make_shared<engine::MockEngine>();
    auto handler = std::make_shared<Handler>(Dependencies{.engine = engine, .runtime = &runtime});
    rpc::ServiceDispatcher dispatcher(handler, runtime, nullptr);
    const size_t threads_before = runtime.lane_threads(rt::Lane::Blocking);

    api::CreateRequest create;
    create.header = wire::RecordHeaderMsg{};
    create.header->kind = 1;
    create.header->valid_at = 100;
    create.header->invalid_at = kOpenInvalidAt;  // counted: a record whose validity has no end
    const auto create_bytes = wire::encode(create);
    const auto record_bytes = wire::encode(wire::GraphRecord{create.header, {}, {}});

    // Every fourth call is an InsertStream, the others BulkInserts.
    constexpr int kCalls = 2000;
    std::vector<rt::Sender<transport::RequestItem>> clients;
    std::mutex mu;
    int answered = 0;
    uint64_t inserted = 0;
    std::vector<rt::Receiver<transport::ReplyItem>> insert_replies;
    for (int i = 0; i < kCalls; ++i) {
        auto [tx, rx] = rt::bounded_channel<transport::RequestItem>(16);
        auto call = std::make_shared<transport::CallContext>();
        if (i % 4 == 3) {
            dispatcher.call_bidi(rpc::route_of(Method::InsertStream), call, transport::RequestStream(std::move(rx)),
                                 [&](transport::StreamOutcome o) {
                                     std::lock_guard lock(mu);
                                     insert_replies.push_back(std::move(std::get<transport::ReplyStream>(o).items));
                                 });
        } else {
            dispatcher.call_client_stream(
                rpc::route_of(Method::BulkInsert), call, transport::RequestStream(std::move(rx)),
                [&](transport::UnaryOutcome o) {
                    auto reply = wire::decode<api::BulkInsertResponse>(std::get<transport::UnaryReply>(o).message);
                    std::lock_guard lock(mu);
                    ++answered;
                    inserted += reply->inserted;
                });
        }
        clients.push_back(std::move(tx));
    }
    // The calls start on the cheap lane in order; the last one is an InsertStream.
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(mu);
        return insert_replies.size() == size_t{kCalls / 4};
    }));

    std::promise<transport::UnaryOutcome> created;
    dispatcher.call_unary(rpc::route_of(Method::CreateRecord), std::make_shared<transport::CallContext>(),
                          decoded(dispatcher, Method::CreateRecord, create_bytes),
                          [&](transport::UnaryOutcome o) { created.set_value(std::move(o)); });
    auto done = created.get_future();
    // The bound only turns a hang into a failure: before, the idle calls held every thread.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<transport::UnaryReply>(done.get()));
    EXPECT_EQ(runtime.lane_threads(rt::Lane::Blocking), threads_before);
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(answered, 0);
    }

    // One record and the end from each client.
    for (int i = 0; i < kCalls; ++i) {
        auto method = i % 4 == 3 ? Method::InsertStream : Method::BulkInsert;
        ASSERT_EQ(clients[i].try_send(decoded(dispatcher, method, i % 4 == 3 ? record_bytes : create_bytes)),
                  rt::SendStatus::Sent);
        clients[i].close();
    }
    ASSERT_TRUE(testing::eventually(
        [&] {
            std::lock_guard lock(mu);
            return answered == kCalls - kCalls / 4;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(inserted, uint64_t{kCalls - kCalls / 4});
    size_t acks = 0;
    for (auto& replies : insert_replies) {
        while (auto item = replies.recv()) {
            ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(*item));
            ++acks;
        }
    }
    EXPECT_EQ(acks, size_t{kCalls / 4});
    EXPECT_EQ(engine->count_records(engine::CountQuery{std::nullopt, 0, RecordKind::Node})->count, 1u + kCalls);
    runtime.shutdown();
}

}  // namespace
}  // namespace orvanel::handler
