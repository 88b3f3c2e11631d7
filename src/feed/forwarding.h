// The task that moves a subscription's events from its broadcast receiver into its bounded
// reply channel, deciding when the stream ends and with which status. It holds no thread:
// the broadcast's readiness, room in the reply channel, the reply stream's close and the stop
// signal each only hand one pass of work to its executor, and passes of one task never overlap.
//
// A pass delivers what it can without waiting: an event the channel cannot take yet is kept
// (counted "channel_full" once) and delivered when room frees up. A lag or a replay error is
// queued after the buffered items, waiting for room, and ends the task; a closed reply stream
// ends it at once ("disconnected"), whether or not an event was on its way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "feed/change_feed.h"
#include "feed/resume_cursor.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/task.h"
#include "transport/streams.h"

namespace orvanel::feed {

enum class DropReason : uint8_t { ChannelFull, Disconnected, Lagged };

// Counts one dropped event or lost subscriber.
using DropCounter = std::function<void(DropReason)>;

struct Forwarding {
    // Runs or posts a pass where the forwarding runs: false when refused (shutting down).
    rt::Scheduler executor;
    DropCounter drops;
    FeedReceiver receiver;
    rt::Sender<transport::ReplyItem> out;
    // The reply item for an event, or nothing when the subscription skips it. The item may keep
    // the event by taking the reference handed in.
    std::function<std::optional<transport::ReplyItem>(SharedEvent&)> select = nullptr;
    // The status that ends the stream after `missed` events were lost.
    std::function<transport::RpcStatus(uint64_t missed)> lagged = nullptr;
    // Subscribe only: the registration, the stop signal and, when resuming, the replay asked
    // first (with the cursor's payload) and the filter its events pass.
    std::optional<SubscriptionGuard> guard = std::nullopt;
    std::shared_ptr<rt::Notify> stop = nullptr;
    std::shared_ptr<ReplaySource> replay_source = nullptr;
    ResumeCursorPayload replay_payload{};
    std::function<bool(const api::SubscribeEvent&)> replay_filter = nullptr;
};

// Starts the task; it runs until its stream ends and is never joined.
void start_forwarding(Forwarding forwarding);

}  // namespace orvanel::feed
