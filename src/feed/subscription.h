// Opening the streams that read the change feed: a Subscribe stream of SubscribeEvent items
// (filtered, registered, optionally resumed from a cursor) and a YDocSubscribe stream of one
// document's updates. Each answers with the reply stream that its forwarding task feeds.
#pragma once

#include <span>

#include "api/feed.h"
#include "feed/change_feed.h"
#include "feed/forwarding.h"
#include "transport/streams.h"

namespace orvanel::feed {

// Where forwarding runs and what it counts.
struct ForwardingLane {
    rt::Scheduler executor;
    DropCounter drops;
};

// A resume cursor that does not verify: InvalidArgument "invalid resume_cursor: " and the
// cursor error's text, with nothing registered. Otherwise a registered subscription whose
// stream starts with the replay's answer when resuming, then goes live.
transport::StreamOutcome open_subscription(ChangeFeed& feed, const api::SubscribeRequest& request,
                                           const ForwardingLane& lane);

// The doc_updated events of the 16-byte document `doc_id`, as YDocUpdateEvent items; the
// subscription is not registered. A lag ends it with DataLoss "ydoc_subscribe: receiver
// lagged by n events; reconnect".
transport::StreamOutcome open_doc_subscription(FeedReceiver receiver, std::span<const uint8_t, 16> doc_id,
                                               const ForwardingLane& lane);

}  // namespace orvanel::feed
