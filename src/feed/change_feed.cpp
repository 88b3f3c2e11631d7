#include "feed/change_feed.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "rt/connection_inbox.h"

namespace orvanel::feed {

SubscriptionGuard::~SubscriptionGuard() {
    if (!registry_) return;
    registry_->subscribers.erase(id_);
    // Removing the id and dropping the emptied list happen under one shard lock, so a
    // registration racing for the same session never appends to a list being dropped.
    registry_->subscribers_by_session.erase_if(session_, [&](std::vector<uint64_t>& ids) {
        std::erase(ids, id_);
        return ids.empty();
    });
}

ChangeFeed::ChangeFeed(ChangeFeedOptions options)
    : sender_(options.ring_capacity, options.ring_bytes, [](const SharedEvent& e) { return e->weight(); }),
      next_subscriber_id_(options.first_subscriber_id),
      registry_(std::make_shared<SubscriberRegistry>()),
      cursor_key_(options.cursor_key ? *options.cursor_key : new_resume_cursor_key()),
      replay_source_(options.replay_source ? std::move(options.replay_source) : std::make_shared<NoReplaySource>()) {}

uint64_t ChangeFeed::publish(api::SubscribeEvent event) {
    // Nobody listening: skip the encoding too. A receiver taken meanwhile sees only later events.
    if (sender_.receiver_count() == 0) return 0;
    SharedEvent shared = make_feed_event(std::move(event));
    // The send wakes every subscription, whose forwarding pass goes to its stream's connection:
    // each connection is handed its passes together, once the last subscription has been woken.
    rt::InboxBatch batch;
    return sender_.send(std::move(shared));
}

SubscriptionGuard ChangeFeed::register_subscriber(const SessionId& session, uint64_t id,
                                                  std::shared_ptr<rt::Notify> stop) {
    SubscriberEntry entry{session, std::move(stop)};
    std::shared_ptr<rt::Notify> replaced;
    registry_->subscribers.insert_if_absent(id, entry, [&](SubscriberEntry& kept) {
        if (kept.stop != entry.stop) replaced = std::exchange(kept, entry).stop;
    });
    registry_->subscribers_by_session.insert_if_absent(session, {},
                                                       [&](std::vector<uint64_t>& ids) { ids.push_back(id); });
    return SubscriptionGuard(registry_, id, session);
}

ResumeCursorKey ChangeFeed::cursor_key() const {
    std::shared_lock lock(key_mu_);
    return cursor_key_;
}

}  // namespace orvanel::feed
