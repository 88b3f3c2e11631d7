// The feed itself: what each publisher builds and encodes, receiver counts, the registry's
// bookkeeping and the ring's byte budget.
#include "feed/change_feed.h"

#include <gtest/gtest.h>

#include "wire/codec.h"

namespace orvanel::feed {
namespace {

using Bytes = std::vector<uint8_t>;

// Does not wait: the event must already be in the ring. Without one the result is null, and a test
// that reads through it would then fail hard.
SharedEvent next_event(FeedReceiver& rx) {
    auto r = rx.try_recv();
    EXPECT_EQ(r.status, rt::RecvStatus::Item);
    return r.item ? *r.item : nullptr;
}

// With no receiver an event is not kept at all, which the retained count of 0 confirms. A receiver
// starts at the moment it is created, so the three earlier events stay unseen, and one publish
// afterwards counts both receivers.
TEST(ChangeFeed, PublishersReturnReceiverCountsAndStoreNothingWithoutReceivers) {
    ChangeFeed feed;
    EXPECT_EQ(feed.publish(api::record_created_event(Rid(5), 1, 0)), 0u);
    EXPECT_EQ(feed.publish(api::doc_updated_event(Bytes(16, 1), 1, 1, {1, 2}, 0)), 0u);
    EXPECT_EQ(feed.publish(api::episode_recorded_event({}, 0)), 0u);
    EXPECT_EQ(feed.retained().first, 0u);
    auto a = feed.new_receiver();
    auto b = feed.new_receiver();
    EXPECT_EQ(a.try_recv().status, rt::RecvStatus::Empty) << "nothing from before the receiver";
    EXPECT_EQ(feed.publish({}), 2u);
}

TEST(ChangeFeed, EventsAreEncodedOnceWithTheirKeyAfterTheMember) {
    ChangeFeed feed;
    auto rx = feed.new_receiver();

    feed.publish(api::record_created_event(Rid(5), 1, 0));
    SharedEvent created = next_event(rx);
    // Written out by hand rather than built with the codec, so a change in the encoder itself is
    // caught as well.
    const Bytes golden = {0x5A, 0x0E, 0x08, 0x05, 0x10, 0x01, 0x2A, 0x08, 0x05, 0, 0, 0, 0,
                          0,    0,    0,    0x52, 0x08, 0x05, 0,    0,    0,    0, 0, 0, 0};
    EXPECT_EQ(created->encoded, golden);

    Bytes update(1000, 0xAB);
    feed.publish(api::doc_updated_event(Bytes(16, 7), 3, 1, update, 9));
    SharedEvent doc = next_event(rx);
    api::YDocUpdateEvent item{Bytes(16, 7), 3, 1, update, 9};
    // The body is the part of the encoded event that holds the update alone. It must equal the
    // update encoded on its own, because document streams send these bytes without encoding again.
    auto body = doc->member_body();
    EXPECT_EQ(Bytes(body.begin(), body.end()), wire::encode(item)) << "the YDocSubscribe item, without the key";
    Bytes key_field = {0x52, 0x08, 0x01, 0, 0, 0, 0, 0, 0, 0};
    // Comparing from the back checks that the encoded event ends with exactly these ten key bytes.
    EXPECT_TRUE(std::equal(key_field.rbegin(), key_field.rend(), doc->encoded.rbegin()));
    EXPECT_TRUE(std::get<api::SubscribeEvent::kDocUpdated>(doc->event.event).update.empty())
        << "the bulk lives once, in the encoded form";

    api::RecordedEpisode recorded;
    // Both halves repeat one byte, so the 16-byte id expected below is the same whichever byte
    // order the conversion uses.
    recorded.id = U128{0x0202020202020202, 0x0202020202020202};
    recorded.subject_rids = {Rid(7)};
    recorded.payload = Bytes(300, 1);
    feed.publish(api::episode_recorded_event(recorded, 0));
    SharedEvent episode = next_event(rx);
    api::EpisodeRecordedEvent ep;
    ep.episode_id = Bytes(16, 2);
    ep.subject_rids = {7};
    ep.payload = Bytes(300, 1);
    EXPECT_EQ(episode->encoded, wire::encode(api::SubscribeEvent{ep, ep.episode_id})) << "keyed by the episode id";
}

TEST(ChangeFeed, RegistryKeepsSessionsOnlyWhileTheyHaveSubscriptions) {
    ChangeFeed feed;
    SessionId s{};
    s[0] = 1;
    uint64_t first = feed.next_subscriber_id();
    uint64_t second = feed.next_subscriber_id();
    EXPECT_EQ(second, first + 1);
    // Registration lasts as long as the returned guard. Holding it in an optional lets the test
    // end each one at a chosen moment with reset().
    auto g1 = std::make_optional(feed.register_subscriber(s, first, std::make_shared<rt::Notify>()));
    auto g2 = std::make_optional(feed.register_subscriber(s, second, std::make_shared<rt::Notify>()));
    EXPECT_EQ(feed.registry().subscribers_by_session.find(s), (std::vector<uint64_t>{first, second}));
    g1.reset();
    EXPECT_FALSE(feed.registry().subscribers.find(first));
    EXPECT_EQ(feed.registry().subscribers_by_session.find(s), (std::vector<uint64_t>{second}));
    g2.reset();
    EXPECT_EQ(feed.registry().subscribers.size(), 0u);
    EXPECT_FALSE(feed.registry().subscribers_by_session.find(s)) << "an emptied session entry goes";
}

// Each update carries 300,000 bytes. Three of them fit in 1 MiB (1,048,576) and a fourth would
// not, so of ten events the last three stay, and the slow receiver has missed 7. The limit of 1024
// events is never reached, so bytes alone decide.
TEST(ChangeFeed, RingIsBoundedByBytesAndSlowReceiversLearnTheExactLoss) {
    ChangeFeed feed(ChangeFeedOptions{.ring_capacity = 1024, .ring_bytes = 1 << 20});
    auto slow = feed.new_receiver();
    // A weak pointer watches the first event without keeping it alive.
    std::weak_ptr<const FeedEvent> first;
    {
        // The fast receiver takes just the first event and leaves with this block. It holds
        // nothing afterwards, so the ring is the only owner that could keep that event.
        auto fast = feed.new_receiver();
        for (int i = 0; i < 10; ++i) {
            feed.publish(api::doc_updated_event(Bytes(16, 1), 1, i + 1, Bytes(300'000, 1), 0));
            if (i == 0) first = next_event(fast);
        }
    }
    auto [events, bytes] = feed.retained();
    EXPECT_LE(bytes, size_t{1} << 20);
    EXPECT_EQ(events, 3u);
    EXPECT_TRUE(first.expired()) << "released events are freed";
    auto r = slow.try_recv();
    EXPECT_EQ(r.status, rt::RecvStatus::Lagged);
    EXPECT_EQ(r.missed, 7u);
    // After reporting the loss once, the receiver goes on at the oldest event still kept, which is
    // number 8.
    auto after = next_event(slow);
    EXPECT_EQ(std::get<api::SubscribeEvent::kDocUpdated>(after->event.event).update_seq, 8u);
}

}  // namespace
}  // namespace orvanel::feed
