// Broadcast ring: exact lag counts for slow receivers, no storage without receivers, closing,
// callback wake-ups and one global order under concurrent senders.
#include "rt/broadcast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace orvanel::rt {
namespace {

// Drains everything ready, writing values as numbers and a lag as -missed.
std::vector<int> drain(BroadcastReceiver<int>& rx) {
    std::vector<int> out;
    for (;;) {
        auto r = rx.try_recv();
        if (r.status == RecvStatus::Item)
            out.push_back(*r.item);
        else if (r.status == RecvStatus::Lagged)
            out.push_back(-static_cast<int>(r.missed));
        else
            return out;
    }
}

TEST(Broadcast, SlowReceiverLearnsExactlyHowManyItMissed) {
    struct Case {
        int read_first;  // values taken before the burst
        int burst;       // values sent while the receiver does not read
        std::vector<int> then;
    };
    // Ring of 4; values sent are 0, 1, 2, ...; a negative number is a lag of that many.
    const std::vector<Case> cases = {
        {0, 3, {0, 1, 2}},
        {0, 4, {0, 1, 2, 3}},
        {0, 5, {-1, 1, 2, 3, 4}},
        {0, 10, {-6, 6, 7, 8, 9}},
        {2, 4, {2, 3, 4, 5}},      // read 0 and 1, then exactly a ring's worth
        {2, 7, {-3, 5, 6, 7, 8}},  // read 0 and 1, then 2..8 sent: 2, 3, 4 overwritten
        {2, 100, {-96, 98, 99, 100, 101}},
    };
    for (const auto& c : cases) {
        BroadcastSender<int> tx(4);
        auto rx = tx.subscribe();
        int next = 0;
        for (int i = 0; i < c.read_first; ++i) {
            tx.send(next++);
            ASSERT_EQ(*rx.try_recv().item, i);
        }
        for (int i = 0; i < c.burst; ++i) tx.send(next++);
        EXPECT_EQ(drain(rx), c.then) << "read " << c.read_first << ", burst " << c.burst;
        tx.send(next);
        EXPECT_EQ(drain(rx), std::vector<int>{next}) << "continues after the lag";
    }
}

TEST(Broadcast, WeightBudgetReleasesTheOldestEarlyWithExactLagCounts) {
    // Ring of 8 values weighing at most 10; each value weighs itself.
    struct Case {
        std::vector<int> sent;
        std::vector<int> then;  // a negative number is a lag of that many
        size_t kept;
    };
    const std::vector<Case> cases = {
        {{3, 3, 3}, {3, 3, 3}, 3},
        {{3, 3, 3, 3}, {-1, 3, 3, 3}, 3},  // 12 > 10: the first goes
        {{9, 1, 1}, {-1, 1, 1}, 2},
        {{20}, {20}, 1},  // the newest stays, whatever it weighs
        {{20, 1}, {-1, 1}, 1},
        {{1, 1, 1, 1, 1, 1, 1, 1, 1}, {-1, 1, 1, 1, 1, 1, 1, 1, 1}, 8},  // count bound still holds
    };
    for (const auto& c : cases) {
        BroadcastSender<int> tx(8, 10, [](const int& v) { return static_cast<size_t>(v); });
        auto rx = tx.subscribe();
        for (int v : c.sent) tx.send(v);
        EXPECT_EQ(tx.retained().first, c.kept);
        EXPECT_LE(tx.retained().second, std::max<size_t>(10, static_cast<size_t>(c.sent.back())));
        EXPECT_EQ(drain(rx), c.then);
    }
}

TEST(Broadcast, ReleasedValuesAreFreed) {
    auto weigh = [](const std::shared_ptr<int>&) -> size_t { return 4; };
    BroadcastSender<std::shared_ptr<int>> tx(1024, 8, weigh);
    auto rx = tx.subscribe();
    std::weak_ptr<int> first;
    {
        auto v = std::make_shared<int>(1);
        first = v;
        tx.send(std::move(v));
    }
    tx.send(std::make_shared<int>(2));
    EXPECT_FALSE(first.expired());
    tx.send(std::make_shared<int>(3));
    EXPECT_TRUE(first.expired()) << "past the budget the ring lets go of the oldest value";
}

TEST(Broadcast, TakingManyAtOnceStopsBeforeALagOrTheEnd) {
    auto tx = std::make_optional<BroadcastSender<int>>(4);
    auto rx = tx->subscribe();
    for (int i = 0; i < 6; ++i) tx->send(i);
    std::vector<int> got;
    auto r = rx.try_recv_many(got, 10);
    EXPECT_EQ(r.status, RecvStatus::Lagged);
    EXPECT_EQ(r.missed, 2u);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(rx.try_recv_many(got, 3).status, RecvStatus::Item);
    EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));
    tx.reset();
    EXPECT_EQ(rx.try_recv_many(got, 3).status, RecvStatus::Item);
    EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(rx.try_recv_many(got, 3).status, RecvStatus::Closed);
}

// Each receiver has at most one callback waiting, whatever the registrations, replacements and
// departures of the others before a send: every live one runs once, replaced and departed ones
// never (and are released unrun).
TEST(Broadcast, EachWaitingReceiverIsWokenOnceByTheNextSend) {
    BroadcastSender<int> tx(8);
    std::vector<std::optional<BroadcastReceiver<int>>> rx;
    for (int i = 0; i < 6; ++i) rx.emplace_back(tx.subscribe());
    std::vector<int> runs(rx.size(), 0);
    auto released = std::make_shared<int>(0);
    auto waker = [&](size_t i) { return [&runs, i, held = released] { ++runs[i]; }; };
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < rx.size(); ++i)
            if (rx[i]) rx[i]->on_ready(waker(i));
        if (round == 1) {
            rx[0].reset();  // leaves first: every slot after it shifts
            rx[3].reset();
        }
        rx[4]->on_ready(waker(4));  // replaces its own, after the shift
        rx[5]->on_ready(waker(5));
        std::fill(runs.begin(), runs.end(), 0);
        tx.send(round);
        for (size_t i = 0; i < rx.size(); ++i) EXPECT_EQ(runs[i], rx[i] ? 1 : 0) << "round " << round << " rx " << i;
        EXPECT_EQ(released.use_count(), 1) << "every callback ran or was dropped";
        for (auto& r : rx)
            if (r) drain(*r);
    }
}

TEST(Broadcast, TakingManyWaitsOnlyWhenItCatchesUp) {
    BroadcastSender<int> tx(8);
    auto rx = tx.subscribe();
    int woken = 0;
    auto wait = [&] { return Task([&] { ++woken; }); };
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) tx.send(i);

    Task not_yet = wait();
    EXPECT_EQ(rx.try_recv_many(got, 2, &not_yet).status, RecvStatus::Item);
    EXPECT_TRUE(not_yet) << "values are left: nothing registered";
    Task caught_up = wait();
    EXPECT_EQ(rx.try_recv_many(got, 2, &caught_up).status, RecvStatus::Item);
    EXPECT_FALSE(caught_up) << "the take reached the end: registered";
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(woken, 0);
    tx.send(3);
    EXPECT_EQ(woken, 1);

    EXPECT_EQ(rx.try_recv_many(got, 2).status, RecvStatus::Item);
    Task empty = wait();
    EXPECT_EQ(rx.try_recv_many(got, 2, &empty).status, RecvStatus::Empty);
    EXPECT_FALSE(empty);
    tx.send(4);
    EXPECT_EQ(woken, 2);
}

TEST(Broadcast, SendWithoutReceiversStoresNothing) {
    BroadcastSender<int> tx(4);
    EXPECT_EQ(tx.send(1), 0u);
    auto a = tx.subscribe();
    EXPECT_EQ(a.try_recv().status, RecvStatus::Empty) << "sees only what is sent after it subscribed";
    EXPECT_EQ(tx.send(2), 1u);
    auto b = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send(3), 2u);
    EXPECT_EQ(drain(a), (std::vector<int>{2, 3}));
    EXPECT_EQ(drain(b), (std::vector<int>{3}));
    { auto gone = std::move(b); }
    EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, LastSenderGoneClosesAfterTheRemainingValues) {
    std::optional<BroadcastSender<int>> tx(std::in_place, 8);
    auto rx = tx->subscribe();
    BroadcastSender<int> copy = *tx;
    tx->send(1);
    bool woken = false;
    auto idle = tx->subscribe();
    idle.on_ready([&] { woken = true; });
    tx.reset();
    EXPECT_FALSE(woken) << "a sender copy is still alive";
    copy.send(2);
    EXPECT_TRUE(woken);
    woken = false;
    drain(idle);
    idle.on_ready([&] { woken = true; });
    { auto last = std::move(copy); }
    EXPECT_TRUE(woken) << "closing wakes waiting receivers";
    EXPECT_EQ(drain(rx), (std::vector<int>{1, 2}));
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Broadcast, ReceiverThreadWaitsForValues) {
    BroadcastSender<int> tx(16);
    auto rx = tx.subscribe();
    std::thread reader([&] {
        EXPECT_EQ(*rx.recv().item, 1);
        EXPECT_EQ(*rx.recv().item, 2);
    });
    tx.send(1);
    tx.send(2);
    reader.join();
}

TEST(Broadcast, ConcurrentSendersGiveEveryReceiverTheSameOrder) {
    constexpr int kSenders = 4, kEach = 500;
    BroadcastSender<int> tx(kSenders * kEach);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([s, tx2 = tx] {
            for (int i = 0; i < kEach; ++i) tx2.send(s * kEach + i);
        });
    for (auto& t : senders) t.join();
    auto seen_a = drain(a);
    EXPECT_EQ(seen_a.size(), static_cast<size_t>(kSenders * kEach));
    EXPECT_EQ(seen_a, drain(b));
}

}  // namespace
}  // namespace orvanel::rt
