// Subscribe, and the lane that every change-feed stream forwards on.
#include "api/feed.h"
#include "feed/subscription.h"
#include "handler/frame.h"
#include "handler/handler.h"
#include "rt/runtime.h"

namespace orvanel::handler {

namespace {

layers::SubscribeDrop drop_label(feed::DropReason reason) {
    switch (reason) {
        case feed::DropReason::ChannelFull:
            return layers::SubscribeDrop::ChannelFull;
        case feed::DropReason::Lagged:
            return layers::SubscribeDrop::Lagged;
        case feed::DropReason::Disconnected:
            break;
    }
    return layers::SubscribeDrop::Disconnected;
}

}  // namespace

feed::ForwardingLane Handler::forwarding_lane(const transport::CallContext& call) const {
    // A pass only moves memory (broadcast to reply channel) and never blocks. It runs with the
    // stream's connection: a publish hands each connection one batch for all of its streams, and
    // a stream's state stays with the one thread that also frames its replies, rather than
    // bouncing between the publisher and that thread for every subscriber and event. Without a
    // connection (in process, in tests) it runs where it is woken. Once the runtime stops (a
    // host without one, a unit test, never does) no pass starts.
    rt::Scheduler executor = [rt = deps_.runtime, connection = call.connection](rt::Task task) {
        if (rt && rt->is_shutting_down()) return false;
        if (connection) return connection(std::move(task));
        rt::run_guarded(task);
        return true;
    };
    return feed::ForwardingLane{std::move(executor),
                                [](feed::DropReason reason) { layers::count_subscribe_dropped(drop_label(reason)); }};
}

transport::StreamOutcome Handler::subscribe(transport::CallContext& call, api::SubscribeRequest request) {
    auto admitted = admit<rpc::Method::Subscribe>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    const auto& feed = deps_.change_feed;
    if (!feed) {
        return transport::RpcStatus::make(transport::Code::Unimplemented,
                                          "subscribe: change_feed not configured (legacy boot)");
    }
    return feed::open_subscription(*feed, request, forwarding_lane(call));
}

}  // namespace orvanel::handler
