// Subscribe's frame: permission first and uncounted when refused, then the counter, then the
// feed; the drops its streams count reach the metric set; and a stream forwards with its call's
// connection when the transport gave one.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <vector>

#include "feed/change_feed.h"
#include "handler/handler.h"
#include "layers/metric_set.h"
#include "layers/policy.h"
#include "rt/connection_inbox.h"
#include "support/recording_engine.h"

namespace orvanel::handler {
namespace {

uint64_t subscribes_counted() {
    return layers::vestrion_grpc_requests_total().with_labels({"Subscribe"}).value();
}

transport::RpcStatus status_of(const transport::StreamOutcome& outcome) {
    auto* status = std::get_if<transport::RpcStatus>(&outcome);
    return status ? *status : transport::RpcStatus{};
}

TEST(SubscribeFrame, PermissionComesFirstThenTheCounterThenTheFeed) {
    auto engine = std::make_shared<testing::RecordingEngine>();
    auto policy = std::make_shared<layers::RbacPolicy>(layers::build_rule_map({{"w", "*", {layers::Action::Write}}}));
    Handler handler({.engine = engine, .policy = policy});
    transport::CallContext call;
    call.principal = Principal{"w", {}};

    uint64_t before = subscribes_counted();
    transport::RpcStatus refused = status_of(handler.subscribe(call, {}));
    EXPECT_EQ(refused.code, transport::Code::PermissionDenied);
    EXPECT_EQ(subscribes_counted(), before) << "a refusal is not counted";

    call.principal.reset();
    transport::RpcStatus answered = status_of(handler.subscribe(call, {}));
    EXPECT_EQ(answered.code, transport::Code::Unimplemented);
    EXPECT_EQ(answered.message, "subscribe: change_feed not configured (legacy boot)");
    EXPECT_EQ(subscribes_counted(), before + 1);
}

TEST(SubscribeFrame, StreamsOfTheAttachedFeedCountWhatTheyDrop) {
    auto feed = std::make_shared<feed::ChangeFeed>();
    Handler handler({.engine = std::make_shared<testing::RecordingEngine>(), .change_feed = feed});
    transport::CallContext call;
    auto disconnected = [] { return layers::orvanel_subscribe_dropped_total().with_labels({"disconnected"}).value(); };
    uint64_t before = disconnected();
    auto outcome = handler.subscribe(call, {});
    ASSERT_TRUE(std::holds_alternative<transport::ReplyStream>(outcome));
    EXPECT_EQ(feed->publish(api::record_created_event(Rid(5), 1, 0)), 1u);
    std::get<transport::ReplyStream>(outcome).items.close();  // the client goes away
    EXPECT_EQ(disconnected(), before + 1);
    EXPECT_EQ(feed->registry().subscribers.size(), 0u);
}

TEST(SubscribeFrame, AStreamForwardsWithItsCallsConnection) {
    auto feed = std::make_shared<feed::ChangeFeed>();
    Handler handler({.engine = std::make_shared<testing::RecordingEngine>(), .change_feed = feed});
    std::vector<rt::Task> handed;
    transport::CallContext call;
    call.connection = [&](rt::Task task) {
        handed.push_back(std::move(task));
        return true;
    };
    auto outcome = handler.subscribe(call, {});
    ASSERT_TRUE(std::holds_alternative<transport::ReplyStream>(outcome));
    auto& items = std::get<transport::ReplyStream>(outcome).items;
    auto run_handed = [&] {
        while (!handed.empty()) {
            auto batch = std::move(handed);
            handed.clear();
            for (auto& task : batch) task();
        }
    };
    run_handed();  // the start

    EXPECT_EQ(feed->publish(api::record_created_event(Rid(5), 1, 0)), 1u);
    EXPECT_EQ(items.try_recv().status, rt::RecvStatus::Empty) << "the publisher's thread forwarded it";
    ASSERT_FALSE(handed.empty());
    run_handed();
    EXPECT_EQ(items.try_recv().status, rt::RecvStatus::Item);
}

// Work queued for a connection whose strand never runs again (a stopped runtime) holds the
// forwarding, which holds the connection's scheduler: dropping the connection still lets the
// subscription go.
TEST(SubscribeFrame, ASubscriptionQueuedOnAConnectionThatNeverRunsIsLetGo) {
    auto feed = std::make_shared<feed::ChangeFeed>();
    Handler handler({.engine = std::make_shared<testing::RecordingEngine>(), .change_feed = feed});
    auto io = std::make_unique<boost::asio::io_context>(1);  // never run
    auto inbox = std::make_shared<rt::ConnectionInbox>(boost::asio::make_strand(*io));
    transport::CallContext call;
    call.connection = inbox->scheduler();
    auto outcome = handler.subscribe(call, {});
    ASSERT_TRUE(std::holds_alternative<transport::ReplyStream>(outcome));
    EXPECT_EQ(feed->registry().subscribers.size(), 1u);
    outcome = transport::RpcStatus{};  // the client goes away; its forwarding waits in the inbox
    call.connection = nullptr;
    inbox.reset();
    io.reset();  // the pass that would have run it goes with the io context's queue
    EXPECT_EQ(feed->registry().subscribers.size(), 0u);
}

}  // namespace
}  // namespace orvanel::handler
