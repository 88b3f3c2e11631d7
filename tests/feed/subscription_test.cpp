// Subscribe and YDocSubscribe streams with the consumer held by hand: the 64-item reply
// channel, channel_full, lag after buffered items, departed clients, stop, resume cursors and
// replay, and one order for every subscriber under concurrent publishers.
#include "feed/subscription.h"

#include <gtest/gtest.h>

#include <thread>

#include "manual_lane.h"
#include "rt/runtime.h"
#include "wire/codec.h"

namespace orvanel::feed {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ManualLane;

// Takes the outcome by value so the receiver can be moved out of it. If the call was refused, the
// failed expectation is followed by an exception from std::get, which ends the test.
rt::Receiver<transport::ReplyItem> stream_of(transport::StreamOutcome outcome) {
    EXPECT_TRUE(std::holds_alternative<transport::ReplyStream>(outcome));
    return std::move(std::get<transport::ReplyStream>(outcome).items);
}

// The counterpart for calls that must be refused before a stream exists.
transport::RpcStatus status_of(transport::StreamOutcome outcome) {
    EXPECT_TRUE(std::holds_alternative<transport::RpcStatus>(outcome));
    return std::get<transport::RpcStatus>(outcome);
}

// The encoded message of a reply item (shared or owned).
Bytes bytes_of(const transport::ReplyItem& item) {
    // Shared bytes are copied here, so the result cannot show whether two items share a buffer; a
    // test of that has to compare the data pointers itself.
    if (auto* shared = std::get_if<transport::SharedBytes>(&item))
        return Bytes(shared->bytes.begin(), shared->bytes.end());
    return std::get<Bytes>(item);
}

// What a client reads until the stream ends or runs dry: record-created rids, and the status
// that ended the stream (Ok when it ended without one; absent while it is still open).
struct Read {
    std::vector<uint64_t> rids;
    std::optional<transport::RpcStatus> end;
};

// Never blocks. An empty channel returns with the end unset, so a caller may settle the lane and
// read again; a closed channel without a status counts as Ok; a status item ends the read at once.
// Events other than record-created ones are decoded but not collected.
Read read_all(rt::Receiver<transport::ReplyItem>& rx) {
    Read out;
    for (;;) {
        auto r = rx.try_recv();
        if (r.status == rt::RecvStatus::Empty) return out;
        if (r.status == rt::RecvStatus::Closed) {
            if (!out.end) out.end = transport::RpcStatus{};
            return out;
        }
        if (auto* s = std::get_if<transport::RpcStatus>(&*r.item)) {
            out.end = *s;
            return out;
        }
        auto decoded = wire::decode<api::SubscribeEvent>(bytes_of(*r.item));
        EXPECT_TRUE(decoded.has_value());
        if (auto* c = std::get_if<api::SubscribeEvent::kRecordCreated>(&decoded->event)) out.rids.push_back(c->rid);
    }
}

// Both ends are included: range(2, 5) gives 2, 3, 4, 5.
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t i = from; i <= to; ++i) v.push_back(i);
    return v;
}

// Joins a feed to a lane that runs only when told to. Both helpers settle before they return, so a
// test finds each stream either waiting for an event or held up by a full channel, with no pass
// left in between.
struct Fixture {
    explicit Fixture(ChangeFeedOptions options = {}) : feed(std::move(options)) {}
    rt::Receiver<transport::ReplyItem> subscribe(api::SubscribeRequest request = {}) {
        auto rx = stream_of(open_subscription(feed, request, lane.lane()));
        lane.settle();
        return rx;
    }
    // Settles after each event, so the stream forwards them one by one and the ring does not fill
    // up while the channel still has room.
    void publish(uint64_t from, uint64_t to) {
        for (uint64_t rid = from; rid <= to; ++rid) {
            feed.publish(api::record_created_event(Rid(rid), 1, 0));
            lane.settle();
        }
    }
    // Members are destroyed in reverse order, so passes left in the lane go before the feed does.
    ChangeFeed feed;
    ManualLane lane;
};

TEST(Subscribe, ReplyChannelHoldsSixtyFourAndTheNextWaitsCountedOnce) {
    Fixture fx;
    api::SubscribeRequest request;
    // Asks for far more than 64, to show that the request does not enlarge the reply channel.
    request.channel_capacity = 1000;
    auto rx = fx.subscribe(request);
    fx.publish(1, 64);
    EXPECT_EQ(rx.size(), 64u);
    EXPECT_EQ(fx.lane.count(DropReason::ChannelFull), 0);
    fx.publish(65, 65);
    EXPECT_EQ(fx.lane.count(DropReason::ChannelFull), 1);
    fx.lane.settle();
    EXPECT_EQ(fx.lane.count(DropReason::ChannelFull), 1) << "counted once for the event, however long it waits";
    ASSERT_TRUE(rx.try_recv().item);  // the client takes one item: room for the held event
    // Taking an item has queued a pass, and the event held outside the channel moves in only when
    // that pass runs.
    fx.lane.settle();
    Read read = read_all(rx);
    EXPECT_EQ(read.rids, range(2, 65)) << "the held event was kept, in order";
    EXPECT_FALSE(read.end);
}

// Events 1 to 64 fill the channel, and the subscription itself holds 65. Of the ten events from 66
// to 75 the ring keeps the last 4, so 66 to 71 are lost, which gives the 6 in the message. What
// was already taken from the ring must still reach the client before the error.
TEST(Subscribe, LagAfterBufferedItemsDeliversThemThenTheExactLossAndUnregisters) {
    Fixture fx(ChangeFeedOptions{.ring_capacity = 4});
    auto rx = fx.subscribe();
    fx.publish(1, 65);
    fx.publish(66, 75);
    ASSERT_TRUE(rx.try_recv().item);  // 1
    fx.lane.settle();                 // 65 goes in, then the lag is found and waits for room
    Read read;
    // Reading makes room and settling fills it, so the two must alternate until the status
    // arrives. The loop has no other way out: a stream that never ended would hang the test.
    for (;;) {
        Read more = read_all(rx);
        read.rids.insert(read.rids.end(), more.rids.begin(), more.rids.end());
        fx.lane.settle();
        if (more.end) {
            read.end = more.end;
            break;
        }
    }
    EXPECT_EQ(read.rids, range(2, 65));
    ASSERT_TRUE(read.end);
    EXPECT_EQ(read.end->code, transport::Code::DataLoss);
    EXPECT_EQ(read.end->message, "subscribe: receiver lagged by 6 events; reconnect with a cursor");
    EXPECT_EQ(fx.lane.count(DropReason::Lagged), 1);
    // The one count belongs to event 65. The lag status also waits for room but is not counted as
    // a full channel.
    EXPECT_EQ(fx.lane.count(DropReason::ChannelFull), 1);
    EXPECT_EQ(fx.feed.registry().subscribers.size(), 0u);
    EXPECT_EQ(fx.feed.registry().subscribers_by_session.size(), 0u);
}

// Tried with an idle stream and with one that holds an event for a full channel, since the
// subscription waits for different things in the two cases and must notice the departure in both.
TEST(Subscribe, DepartedClientIsUnregisteredAtOnce) {
    for (bool with_held_event : {false, true}) {
        Fixture fx;
        // The optional lets the test destroy the receiver, which is how a client's departure looks
        // to the subscription.
        auto rx = std::make_optional(fx.subscribe());
        if (with_held_event) fx.publish(1, 65);
        EXPECT_EQ(fx.feed.registry().subscribers.size(), 1u);
        rx.reset();  // the client goes away; no event follows
        fx.lane.settle();
        EXPECT_EQ(fx.feed.registry().subscribers.size(), 0u);
        EXPECT_EQ(fx.lane.count(DropReason::Disconnected), 1);
        EXPECT_EQ(fx.feed.publish(api::record_created_event(Rid(99), 1, 0)), 0u) << "its receiver is gone too";
    }
}

TEST(Subscribe, StopEndsTheStreamSilently) {
    Fixture fx;
    auto rx = fx.subscribe();
    fx.publish(1, 2);
    std::optional<SubscriberEntry> entry;
    // The entry is copied out, so the stop signal is sent after the walk over the registry has
    // finished.
    fx.feed.registry().subscribers.for_each([&](uint64_t, const SubscriberEntry& e) { entry = e; });
    ASSERT_TRUE(entry);
    entry->stop->notify();
    fx.lane.settle();
    Read read = read_all(rx);
    // Stopping does not discard what is already in the reply channel; the client reads both events
    // and then a plain end.
    EXPECT_EQ(read.rids, (std::vector<uint64_t>{1, 2}));
    ASSERT_TRUE(read.end);
    EXPECT_TRUE(read.end->ok());
    // A stop that was asked for is not a drop, so no reason is counted.
    EXPECT_TRUE(fx.lane.dropped.empty());
    EXPECT_EQ(fx.feed.registry().subscribers.size(), 0u);
}

// Owns the feed through a pointer so that it can be destroyed while a stream is open. The lane is
// declared first and outlives it, and the pass that ends the stream runs after the feed is gone.
// The client sees a plain end, although the lane counts a disconnect.
TEST(Subscribe, ClosedFeedEndsStreamsAsDisconnected) {
    ManualLane lane;
    auto feed = std::make_unique<ChangeFeed>();
    auto rx = stream_of(open_subscription(*feed, {}, lane.lane()));
    lane.settle();
    feed.reset();
    lane.settle();
    EXPECT_EQ(lane.count(DropReason::Disconnected), 1);
    EXPECT_TRUE(read_all(rx).end->ok());
}

// Subscriber ids count up from 1 within a feed, so the session lists show which request landed in
// which session. A session id of the wrong length does not refuse the subscription.
TEST(Subscribe, SessionIdsAndSubscriberIds) {
    Fixture fx;
    api::SubscribeRequest a;
    a.session_id = Bytes(16, 5);
    api::SubscribeRequest b;
    b.session_id = Bytes(15, 5);  // not 16 bytes: the zero session
    auto rx_a = fx.subscribe(a);
    auto rx_b = fx.subscribe(b);
    SessionId five;
    five.fill(5);
    EXPECT_EQ(fx.feed.registry().subscribers_by_session.find(five), (std::vector<uint64_t>{1}));
    EXPECT_EQ(fx.feed.registry().subscribers_by_session.find(SessionId{}), (std::vector<uint64_t>{2}));
}

// A replay source that answers only when told to. replay() records the payload and keeps the
// callback, so a test can publish live events while the replay is still open and then let answer()
// deliver the prepared result.
class ListReplay final : public ReplaySource {
public:
    explicit ListReplay(ReplayAnswer answer) : answer_(std::move(answer)) {}
    void replay(const ResumeCursorPayload& payload, std::move_only_function<void(ReplayAnswer)> answer) override {
        seen = payload;
        pending = std::move(answer);
    }
    // Valid only after replay() has been called, because until then there is no callback to run.
    void answer() { pending(answer_); }
    ResumeCursorPayload seen{};
    std::move_only_function<void(ReplayAnswer)> pending;

private:
    ReplayAnswer answer_;
};

TEST(Subscribe, ResumeCursorsAreCheckedBeforeAnythingIsRegistered) {
    ResumeCursorKey key{};
    key[0] = 9;
    ResumeCursorKey other{};
    ResumeCursorPayload payload{};
    // Well formed and of the right length, but minted with a different key than the feed's, so
    // only the digest check can refuse it.
    ResumeCursor foreign = mint_resume_cursor(other, payload);
    struct Case {
        Bytes cursor;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {Bytes(12, 0), "invalid resume_cursor: cursor length mismatch: expected 40, got 12"},
             {Bytes(foreign.begin(), foreign.end()),
              "invalid resume_cursor: cursor digest mismatch: tampered, truncated, or minted by a prior process"},
         }) {
        Fixture fx(ChangeFeedOptions{.cursor_key = key});
        api::SubscribeRequest request;
        request.resume_cursor = c.cursor;
        // Calls open_subscription directly, because the fixture's helper expects a stream and this
        // call must return a status.
        transport::RpcStatus s = status_of(open_subscription(fx.feed, request, fx.lane.lane()));
        EXPECT_EQ(s.code, transport::Code::InvalidArgument);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(fx.feed.registry().subscribers.size(), 0u);
        EXPECT_EQ(fx.feed.publish(api::record_created_event(Rid(1), 1, 0)), 0u) << "no receiver was taken";
    }
}

// The cursor is valid, so the call itself succeeds, and the refusal arrives as the only item of
// the stream. A client that asked to resume must not get live events as if nothing had been missed
// in between.
TEST(Subscribe, ResumeWithoutAReplaySourceFailsInsteadOfStartingLive) {
    ResumeCursorKey key{};
    Fixture fx(ChangeFeedOptions{.cursor_key = key});
    api::SubscribeRequest request;
    ResumeCursor cursor = mint_resume_cursor(key, ResumeCursorPayload{});
    request.resume_cursor.assign(cursor.begin(), cursor.end());
    auto rx = fx.subscribe(request);
    Read read = read_all(rx);
    EXPECT_TRUE(read.rids.empty());
    ASSERT_TRUE(read.end);
    EXPECT_EQ(read.end->code, transport::Code::FailedPrecondition);
    EXPECT_EQ(read.end->message, "subscribe: resume is not available: no replay source");
    EXPECT_EQ(fx.feed.registry().subscribers.size(), 0u);
    // The failure is told to the client but counted under no drop reason.
    EXPECT_TRUE(fx.lane.dropped.empty());
}

TEST(Subscribe, ReplayedEventsComeFilteredBeforeLiveOnesAndErrorsEndTheStream) {
    ResumeCursorKey key{};
    ResumeCursorPayload payload{};
    payload[0] = 42;
    ResumeCursor cursor = mint_resume_cursor(key, payload);
    // Builds a record-created event that differs only in its rid, the field the filter and the
    // reader look at.
    auto created = [](uint64_t rid) {
        return api::SubscribeEvent{api::SubscribeEvent::Event(std::in_place_index<api::SubscribeEvent::kRecordCreated>,
                                                              api::RecordCreatedEvent{rid, 1, 0, 0, {}}),
                                   {}};
    };
    std::vector<api::SubscribeEvent> replayed;
    for (uint64_t rid : {2, 3, 2}) replayed.push_back(created(rid));
    replayed.push_back(created(70));  // 66 more than the reply channel takes: waits, uncounted
    // The filter for 2 and 5 drops 3 and 70 and keeps 2 + 66 = 68 events. That is 4 more than the
    // 64 the channel holds, so the last ones must wait until the client reads.
    for (uint64_t i = 0; i < 66; ++i) replayed.push_back(created(2));
    struct Case {
        ReplayAnswer answer;
        std::vector<uint64_t> first_rids;
        std::optional<transport::Code> end;
    };
    for (Case& c : std::vector<Case>{
             {replayed, {}, std::nullopt},
             {std::unexpected(transport::RpcStatus::make(transport::Code::NotFound, "gone")),
              {},
              transport::Code::NotFound},
         }) {
        auto source = std::make_shared<ListReplay>(c.answer);
        Fixture fx(ChangeFeedOptions{.cursor_key = key, .replay_source = source});
        api::SubscribeRequest request;
        request.rids = {2, 5};
        request.resume_cursor.assign(cursor.begin(), cursor.end());
        auto rx = fx.subscribe(request);
        // The source gets the payload taken out of the verified cursor, without the tag.
        EXPECT_EQ(source->seen, payload);
        // Rid 4 is filtered out and 5 is kept. It must appear after the replayed events even
        // though it was published before they were delivered.
        fx.publish(4, 5);  // sent while the replay runs: follows it
        source->answer();
        fx.lane.settle();
        Read read;
        // Each round empties the channel and then lets waiting events move in. A live stream has
        // no end status, so the loop also stops once nothing is readable and no pass is queued.
        while (!read.end) {
            Read more = read_all(rx);
            read.rids.insert(read.rids.end(), more.rids.begin(), more.rids.end());
            read.end = more.end;
            fx.lane.settle();
            if (!read.end && rx.size() == 0 && fx.lane.queue.empty()) break;
        }
        if (c.end) {
            ASSERT_TRUE(read.end);
            EXPECT_EQ(read.end->code, *c.end);
            // Event 5 was waiting behind the replay and must not be sent once the replay has
            // failed.
            EXPECT_TRUE(read.rids.empty()) << "the error is the only item";
            EXPECT_EQ(fx.feed.registry().subscribers.size(), 0u);
        } else {
            std::vector<uint64_t> expected = {2, 2};
            expected.insert(expected.end(), 66, 2);
            expected.push_back(5);
            EXPECT_EQ(read.rids, expected);
            EXPECT_FALSE(read.end);
        }
        // Replayed events that wait for room do not count as a full channel, unlike live ones.
        EXPECT_TRUE(fx.lane.dropped.empty());
    }
}

// Of the three events one is for another document and one is of another kind, so just the last may
// come through. All are published before the first pass runs; the receiver was taken earlier, so
// none is missed.
TEST(YDocSubscribe, OnlyItsDocumentsUpdatesWithoutTheKey) {
    Fixture fx;
    std::array<uint8_t, 16> doc;
    doc.fill(1);
    auto rx = stream_of(open_doc_subscription(fx.feed.new_receiver(), doc, fx.lane.lane()));
    fx.feed.publish(api::doc_updated_event(Bytes(16, 2), 1, 1, {9}, 0));
    fx.feed.publish(api::record_created_event(Rid(1), 1, 0));
    fx.feed.publish(api::doc_updated_event(Bytes(16, 1), 4, 7, {8, 8}, 11));
    fx.lane.settle();
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, rt::RecvStatus::Item);
    EXPECT_EQ(bytes_of(*r.item), wire::encode(api::YDocUpdateEvent{Bytes(16, 1), 4, 7, {8, 8}, 11}));
    EXPECT_EQ(rx.try_recv().status, rt::RecvStatus::Empty);
}

// Subscribers of one document hold the published update's bytes, not a copy each: a stalled
// stream keeps up to 64 items, and updates run to 4 MiB.
TEST(YDocSubscribe, SubscribersShareTheUpdatesBytes) {
    Fixture fx;
    std::array<uint8_t, 16> doc;
    doc.fill(1);
    auto first = stream_of(open_doc_subscription(fx.feed.new_receiver(), doc, fx.lane.lane()));
    auto second = stream_of(open_doc_subscription(fx.feed.new_receiver(), doc, fx.lane.lane()));
    fx.feed.publish(api::doc_updated_event(Bytes(16, 1), 4, 7, Bytes(1000, 8), 11));
    fx.lane.settle();
    auto a = first.try_recv();
    auto b = second.try_recv();
    ASSERT_EQ(a.status, rt::RecvStatus::Item);
    ASSERT_EQ(b.status, rt::RecvStatus::Item);
    // get_if gives null for an item that owns its bytes, so the assertion below already fails if a
    // stream made a copy.
    const auto* shared_a = std::get_if<transport::SharedBytes>(&*a.item);
    const auto* shared_b = std::get_if<transport::SharedBytes>(&*b.item);
    ASSERT_TRUE(shared_a && shared_b);
    // Equal addresses prove one buffer; equal contents would also hold for two copies.
    EXPECT_EQ(shared_a->bytes.data(), shared_b->bytes.data());
    EXPECT_EQ(bytes_of(*a.item), wire::encode(api::YDocUpdateEvent{Bytes(16, 1), 4, 7, Bytes(1000, 8), 11}));
}

// Four publishers race while three subscriptions are forwarded on two threads. The order among
// publishers is left open, but each subscriber must see the same one, and it must keep the events
// of any single publisher in the order they were sent.
TEST(Subscribe, EverySubscriberSeesOneOrderUnderConcurrentPublishers) {
    auto runtime = rt::Runtime::build(rt::RuntimeOptions{.io_threads = 1, .cheap_threads = 2});
    ASSERT_TRUE(runtime);
    ChangeFeed feed;
    std::atomic<int> lagged{0};
    ForwardingLane lane{[&](rt::Task t) { return runtime->post(rt::Lane::Cheap, std::move(t)); },
                        [&](DropReason r) { lagged += r == DropReason::Lagged; }};
    constexpr int kSubscribers = 3, kThreads = 4, kPerThread = 250;
    std::vector<rt::Receiver<transport::ReplyItem>> streams;
    // All streams are open before a writer starts, so each has to receive the full 4 * 250 = 1000
    // events.
    for (int i = 0; i < kSubscribers; ++i) streams.push_back(stream_of(open_subscription(feed, {}, lane)));
    std::vector<std::vector<uint64_t>> seen(kSubscribers);
    std::vector<std::thread> readers;
    for (int i = 0; i < kSubscribers; ++i) {
        // The index is captured by value because the loop goes on while the thread runs. Each
        // reader writes to its own list, and the outer vector was sized beforehand, so no list
        // moves under a thread.
        readers.emplace_back([&, i] {
            while (seen[i].size() < kThreads * kPerThread) {
                auto item = streams[i].recv();
                // The stream ended early. The reader leaves with a short list, which the
                // comparisons after the joins report, instead of waiting for events that will not
                // come.
                if (!item) return;
                auto e = wire::decode<api::SubscribeEvent>(bytes_of(*item));
                seen[i].push_back(std::get<api::SubscribeEvent::kRecordCreated>(e->event).rid);
            }
        });
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            // The publisher's number goes in the upper 32 bits of the rid and its own counter in
            // the lower, so rids are unique and rise within one publisher: publisher 2 sends 2 *
            // 2^32 + 0, then + 1 and so on.
            for (int i = 0; i < kPerThread; ++i)
                feed.publish(api::record_created_event(Rid(uint64_t(t) << 32 | uint64_t(i)), 1, 0));
        });
    }
    for (auto& w : writers) w.join();
    for (auto& r : readers) r.join();
    ASSERT_EQ(seen[0].size(), size_t(kThreads * kPerThread));
    for (int i = 1; i < kSubscribers; ++i) EXPECT_EQ(seen[i], seen[0]);
    std::vector<uint64_t> last(kThreads, 0);
    // Marks publishers already seen. A starting value of 0 in last is not enough, since publisher
    // 0 begins with rid 0, which is not greater than 0.
    std::vector<bool> any(kThreads, false);
    for (uint64_t rid : seen[0]) {
        // Recovers the publisher's number from the upper half of the rid.
        size_t t = rid >> 32;
        if (any[t]) {
            EXPECT_GT(rid, last[t]) << "each publisher's order is kept";
        }
        last[t] = rid;
        any[t] = true;
    }
    EXPECT_EQ(lagged.load(), 0) << "the ring holds every event: nobody may lag";
    // The receivers go first, while the runtime still accepts work, so passes set off by their
    // departure can still be posted.
    streams.clear();
    runtime->shutdown();
}

}  // namespace
}  // namespace orvanel::feed
