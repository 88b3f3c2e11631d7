// The two directions of a streaming call as the handler sees them: a request stream read
// item by item (blocking, on a worker thread) and a bounded reply stream the reactor drains.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "rpc/dispatcher_types.h"
#include "rt/channel.h"

namespace orvanel::rpc {

// The caller half-closed its stream (or sent its trailers).
struct StreamEnd {};
// The caller cancelled: whatever was read must not be acted on.
struct StreamCancelled {};

using RequestItem = std::variant<std::unique_ptr<DecodedMessage>, RpcStatus, StreamEnd, StreamCancelled>;

// Set by the transport when the caller cancels or goes away; shared with the request stream.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Items are decoded by the transport ahead of the handler, up to the channel's bound; the handler
// takes whatever has queued in one go, so a fast client is not paced by a wake-up per item. A
// status (oversize item, undecodable item) is the last item of the stream.
class RequestStream {
public:
    explicit RequestStream(rt::Receiver<RequestItem> rx, CancelFlag cancelled = nullptr)
        : rx_(std::move(rx)), cancelled_(std::move(cancelled)) {}
    // Blocks until the next item; never call it on a reactor or io thread. Once the call is
    // cancelled it yields StreamCancelled, even over items already queued, so nothing that
    // arrived before the cancel is acted on after it.
    RequestItem next();
    // Whether the caller has cancelled, also after the stream has ended: a handler still at
    // work on what it read stops there.
    bool cancelled() const { return cancelled_ && cancelled_->load(std::memory_order_acquire); }

private:
    rt::Receiver<RequestItem> rx_;
    CancelFlag cancelled_;
    bool ended_ = false;
    // Items taken from the channel in one go and not yet handed out.
    std::deque<RequestItem> taken_;
};

// Encoded bytes shared with other streams: a change-feed event (or a part of it) reaches every
// subscriber as the same bytes, sent without a copy. `owner` keeps `bytes` alive.
struct SharedBytes {
    std::shared_ptr<const void> owner;
    std::span<const uint8_t> bytes;
};

// One element of a reply stream: an encoded reply message (owned or shared), or the status
// that ends it.
using ReplyItem = std::variant<std::vector<uint8_t>, RpcStatus, SharedBytes>;

struct ReplyStream {
    Metadata metadata;
    rt::Receiver<ReplyItem> items;  // the stream ends OK when every sender is gone
};
using StreamOutcome = std::variant<ReplyStream, RpcStatus>;

// Channel capacities of reply streams: 16 for finite results, 64 for subscriptions.
inline constexpr size_t kReplyStreamCapacity = 16;
inline constexpr size_t kSubscriptionStreamCapacity = 64;

}  // namespace orvanel::rpc
