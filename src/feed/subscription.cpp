#include "feed/subscription.h"

#include <algorithm>
#include <array>
#include <string>

namespace orvanel::feed {

namespace {

// Forwarding from `receiver` into a new reply channel of 64 items, whose reading side becomes
// `outcome`.
Forwarding forwarding_into(transport::StreamOutcome& outcome, FeedReceiver receiver, const ForwardingLane& lane) {
    auto [tx, rx] = transport::reply_channel(transport::kSubscriptionStreamCapacity);
    outcome = transport::ReplyStream{{}, std::move(rx)};
    return Forwarding{
        .executor = lane.executor, .drops = lane.drops, .receiver = std::move(receiver), .out = std::move(tx)};
}

// An item of `bytes` within the event, which it keeps alive with the reference it takes over:
// the event's count is shared by every subscriber, so each copy less spares a contended update.
transport::ReplyItem shared_item(SharedEvent& e, std::span<const uint8_t> bytes) {
    return transport::ReplyItem(transport::SharedBytes{std::move(e), bytes});
}

transport::RpcStatus data_loss(const char* what, uint64_t missed, const char* advice) {
    return transport::RpcStatus::make(transport::Code::DataLoss, std::string(what) + ": receiver lagged by " +
                                                                     std::to_string(missed) + " events; " + advice);
}

}  // namespace

transport::StreamOutcome open_subscription(ChangeFeed& feed, const api::SubscribeRequest& request,
                                           const ForwardingLane& lane) {
    const ResumeCursorKey key = feed.cursor_key();
    std::optional<ResumeCursorPayload> payload;
    if (!request.resume_cursor.empty()) {
        auto verified = verify_resume_cursor(key, request.resume_cursor);
        if (!verified) {
            return transport::RpcStatus::make(transport::Code::InvalidArgument,
                                              "invalid resume_cursor: " + verified.error().display());
        }
        payload = *verified;
    }
    FeedReceiver receiver = feed.new_receiver();
    auto filter = api::SubscriptionFilter::from_request(request);
    SessionId session{};
    if (request.session_id.size() == session.size()) {
        std::copy(request.session_id.begin(), request.session_id.end(), session.begin());
    }
    uint64_t id = feed.next_subscriber_id();
    auto stop = std::make_shared<rt::Notify>();
    SubscriptionGuard guard = feed.register_subscriber(session, id, stop);

    transport::StreamOutcome outcome;
    Forwarding f = forwarding_into(outcome, std::move(receiver), lane);
    f.select = [filter](SharedEvent& e) -> std::optional<transport::ReplyItem> {
        if (!filter.matches(e->event)) return std::nullopt;
        return shared_item(e, e->encoded);  // the event's own bytes, not a copy
    };
    f.lagged = [](uint64_t missed) { return data_loss("subscribe", missed, "reconnect with a cursor"); };
    f.guard.emplace(std::move(guard));
    f.stop = std::move(stop);
    if (payload) {
        f.replay_source = feed.replay_source();
        f.replay_payload = *payload;
        f.replay_filter = [filter](const api::SubscribeEvent& e) { return filter.matches(e); };
    }
    start_forwarding(std::move(f));
    return outcome;
}

transport::StreamOutcome open_doc_subscription(FeedReceiver receiver, std::span<const uint8_t, 16> doc_id,
                                               const ForwardingLane& lane) {
    std::array<uint8_t, 16> doc;
    std::copy(doc_id.begin(), doc_id.end(), doc.begin());
    transport::StreamOutcome outcome;
    Forwarding f = forwarding_into(outcome, std::move(receiver), lane);
    f.select = [doc](SharedEvent& e) -> std::optional<transport::ReplyItem> {
        if (!api::doc_update_for(e->event, doc)) return std::nullopt;
        // The YDocUpdateEvent without the event's key, shared like a Subscribe item: a copy per
        // subscriber would let every stalled stream hold its own 64 updates of up to 4 MiB.
        return shared_item(e, e->member_body());
    };
    f.lagged = [](uint64_t missed) { return data_loss("ydoc_subscribe", missed, "reconnect"); };
    start_forwarding(std::move(f));
    return outcome;
}

}  // namespace orvanel::feed
