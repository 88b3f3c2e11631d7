// One published change as every receiver shares it: encoded once when it is published and
// never changed afterwards, so handing it to a receiver costs a reference count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "api/feed.h"

namespace orvanel::feed {

struct FeedEvent {
    // The change without its bulk bytes (an episode's payload, a document's update): filters
    // read only the small fields, and the bulk lives once, in `encoded`.
    api::SubscribeEvent event;
    // The whole SubscribeEvent as a Subscribe stream carries it.
    std::vector<uint8_t> encoded;
    // Where the set member's body lies in `encoded` (empty without a member): a doc_updated
    // body is the YDocSubscribe item as it goes out.
    size_t body_at = 0;
    size_t body_len = 0;

    std::span<const uint8_t> member_body() const { return {encoded.data() + body_at, body_len}; }
    // Bytes this event keeps alive, for the ring's budget.
    size_t weight() const { return sizeof(FeedEvent) + encoded.capacity(); }
};

using SharedEvent = std::shared_ptr<const FeedEvent>;

SharedEvent make_feed_event(api::SubscribeEvent event);

}  // namespace orvanel::feed
