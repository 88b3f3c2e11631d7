// The change feed: writers publish one event per change and every open subscription receives
// it through a broadcast ring, in one global order. Beside the ring it keeps the registry of
// open Subscribe subscriptions, the key that authenticates resume cursors and the source that
// replays what a resumed subscription missed.
//
// Publishing takes one short lock and never waits for subscribers; a slow one only lags. An
// event is encoded once and shared by every receiver; the ring holds at most
// `ring_capacity` events and `ring_bytes` of them, and a receiver behind what it let go of
// learns exactly how many events it lost.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "api/feed.h"
#include "core/sharded_map.h"
#include "feed/feed_event.h"
#include "feed/replay_source.h"
#include "feed/resume_cursor.h"
#include "rt/broadcast.h"
#include "rt/notify.h"

namespace orvanel::feed {

using SessionId = std::array<uint8_t, 16>;
using FeedReceiver = rt::BroadcastReceiver<SharedEvent>;

struct SubscriberEntry {
    SessionId session_id{};
    std::shared_ptr<rt::Notify> stop;  // notified: the subscription's forwarding ends
};

// Both registry maps, shared by the feed and the guards of open subscriptions.
struct SubscriberRegistry {
    ShardedMap<uint64_t, SubscriberEntry> subscribers;
    // Which subscriptions each session opened, in opening order. A session's entry goes with
    // its last subscription: session ids come from clients, so entries must not pile up.
    ShardedMap<SessionId, std::vector<uint64_t>> subscribers_by_session;
};

// Held by a subscription's forwarding; dropping it unregisters the subscription.
class SubscriptionGuard {
public:
    SubscriptionGuard(std::shared_ptr<SubscriberRegistry> registry, uint64_t id, SessionId session)
        : registry_(std::move(registry)), id_(id), session_(session) {}
    SubscriptionGuard(SubscriptionGuard&& other) noexcept
        : registry_(std::move(other.registry_)), id_(other.id_), session_(other.session_) {}
    SubscriptionGuard& operator=(SubscriptionGuard&&) = delete;
    ~SubscriptionGuard();

    uint64_t id() const { return id_; }

private:
    std::shared_ptr<SubscriberRegistry> registry_;
    uint64_t id_;
    SessionId session_;
};

struct ChangeFeedOptions {
    size_t ring_capacity = 1024;
    size_t ring_bytes = size_t{64} << 20;
    std::optional<ResumeCursorKey> cursor_key{};    // absent: a fresh key for this process
    std::shared_ptr<ReplaySource> replay_source{};  // absent: NoReplaySource
    uint64_t first_subscriber_id = 1;
};

class ChangeFeed {
public:
    explicit ChangeFeed(ChangeFeedOptions options = {});
    ChangeFeed(const ChangeFeed&) = delete;
    ChangeFeed& operator=(const ChangeFeed&) = delete;

    // ---- publishing

    // The one way onto the feed: an event as `api/feed.h` builds it (the builders
    // there give each kind its key). Returns how many receivers will see it (0: dropped).
    uint64_t publish(api::SubscribeEvent event);

    // ---- subscribing

    // Sees every event sent from now on.
    FeedReceiver new_receiver() const { return sender_.subscribe(); }
    uint64_t next_subscriber_id() { return next_subscriber_id_.fetch_add(1, std::memory_order_relaxed); }
    // Enters the subscription in both maps (an entry under the same id is replaced) and
    // returns the guard that takes it out again.
    SubscriptionGuard register_subscriber(const SessionId& session, uint64_t id, std::shared_ptr<rt::Notify> stop);

    ResumeCursorKey cursor_key() const;
    // Fixed when the feed is built.
    const std::shared_ptr<ReplaySource>& replay_source() const { return replay_source_; }

    const SubscriberRegistry& registry() const { return *registry_; }
    // Events and their bytes that the ring holds now.
    std::pair<size_t, size_t> retained() const { return sender_.retained(); }

private:
    rt::BroadcastSender<SharedEvent> sender_;
    std::atomic<uint64_t> next_subscriber_id_;
    std::shared_ptr<SubscriberRegistry> registry_;
    mutable std::shared_mutex key_mu_;
    ResumeCursorKey cursor_key_;
    const std::shared_ptr<ReplaySource> replay_source_;
};

}  // namespace orvanel::feed
