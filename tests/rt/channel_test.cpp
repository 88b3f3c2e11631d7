// Bounded queue: back-pressure, waking a thread-less consumer and producer, close from either
// side, and many producers feeding one callback-driven consumer.
#include "rt/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace orvanel::rt {
namespace {

TEST(Channel, HoldsAtMostItsCapacityAndKeepsOrder) {
    auto [tx, rx] = bounded_channel<std::string>(2);
    std::string a = "a", b = "b", c = "c";
    EXPECT_EQ(tx.try_send(std::move(a)), SendStatus::Sent);
    EXPECT_EQ(tx.try_send(std::move(b)), SendStatus::Sent);
    // The cast from std::move takes nothing by itself. Both slots are used, so the call returns
    // with c intact, and the same c is sent again below.
    EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Full);
    EXPECT_EQ(c, "c") << "a refused item stays with the producer";
    EXPECT_EQ(rx.size(), 2u);

    // Taking "a" frees one of the two slots, so c now fits behind b.
    EXPECT_EQ(*rx.try_recv().item, "a");
    EXPECT_EQ(tx.try_send(std::move(c)), SendStatus::Sent);
    EXPECT_EQ(*rx.try_recv().item, "b");
    EXPECT_EQ(*rx.try_recv().item, "c");
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(Channel, ConsumerCallbackFiresOnItemAndRunsAtOnceWhenReady) {
    auto [tx, rx] = bounded_channel<int>(4);
    int wakes = 0;
    rx.on_ready([&] { ++wakes; });
    EXPECT_EQ(wakes, 0);
    tx.try_send(1);
    EXPECT_EQ(wakes, 1);
    // The first send used up the registration, so this one finds no callback to run. A consumer
    // has to register again after each wake-up.
    tx.try_send(2);
    EXPECT_EQ(wakes, 1) << "a callback runs once";
    rx.on_ready([&] { ++wakes; });
    EXPECT_EQ(wakes, 2) << "items already queued: runs at once";
}

TEST(Channel, ClosedQueueWakesItsConsumerAfterTheLastSender) {
    auto [tx, rx] = bounded_channel<int>(4);
    // A copy counts as a sender of its own: the queue ends once both tx and this copy are gone.
    Sender<int> second = tx;
    tx.try_send(7);
    EXPECT_EQ(*rx.try_recv().item, 7);

    bool woken = false;
    rx.on_ready([&] { woken = true; });
    second.try_send(8);
    EXPECT_TRUE(woken);
    woken = false;
    rx.on_ready([&] { woken = true; });  // item 8 is queued: runs at once
    EXPECT_TRUE(woken);
    EXPECT_EQ(*rx.try_recv().item, 8);

    // Item 8 was the last one queued, so this registration has to wait, and closing one of two
    // senders must not run it.
    woken = false;
    rx.on_ready([&] { woken = true; });
    tx.close();
    EXPECT_FALSE(woken) << "one sender is left";
    second.try_send(9);
    EXPECT_TRUE(woken);
    woken = false;
    rx.on_ready([&] { woken = true; });
    EXPECT_TRUE(woken);
    EXPECT_EQ(*rx.try_recv().item, 9);
    woken = false;
    // The queue is empty and one sender is left, so with no further send only the end of the queue
    // can run this callback.
    rx.on_ready([&] { woken = true; });
    { Sender<int> gone = std::move(second); }
    EXPECT_TRUE(woken) << "the end wakes the consumer";
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, BlockedConsumerThreadSeesBufferedItemsThenTheEnd) {
    auto [tx, rx] = bounded_channel<int>(4);
    // The reader may start before, between or after the sends. The result is the same, because
    // closing leaves queued items readable and recv() yields an empty value only after them.
    auto consumer = std::async(std::launch::async, [&rx] {
        std::vector<int> got;
        while (auto v = rx.recv()) got.push_back(*v);
        return got;
    });
    tx.send(1);
    tx.send(2);
    tx.close();
    EXPECT_EQ(consumer.get(), (std::vector<int>{1, 2}));
}

TEST(Channel, ReceiverCloseDropsQueuedItemsAndFailsSenders) {
    auto [tx, rx] = bounded_channel<std::shared_ptr<int>>(1);
    auto item = std::make_shared<int>(5);
    // Once the item is moved into the queue, the queue holds the one strong reference, so this
    // pointer expires exactly when the queue lets go of it.
    std::weak_ptr<int> watch = item;
    ASSERT_EQ(tx.try_send(std::move(item)), SendStatus::Sent);

    bool space = false;
    tx.on_space([&] { space = true; });
    EXPECT_FALSE(space) << "the queue is full";
    auto blocked = std::async(std::launch::async, [tx2 = tx] mutable { return tx2.send(std::make_shared<int>(6)); });
    // Closing before the other thread is parked in send() would test a send on a closed queue
    // instead of waking a blocked one.
    ASSERT_TRUE(orvanel::testing::eventually([&] { return tx.blocked_senders() == 1; }));

    rx.close();
    EXPECT_TRUE(watch.expired()) << "queued items are dropped";
    EXPECT_TRUE(space) << "producers waiting for room learn of the close";
    EXPECT_FALSE(blocked.get()) << "a waiting send fails";
    EXPECT_EQ(tx.try_send(std::make_shared<int>(7)), SendStatus::Closed);
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ProducerLearnsOfTheReceiversCloseWithoutSending) {
    for (bool drop : {false, true}) {
        auto [tx, rx] = bounded_channel<int>(2);
        // Holding the receiver by pointer lets the test destroy it at a chosen point, so both ways
        // of leaving, close() and destruction, go through the same checks.
        auto rx_holder = std::make_unique<Receiver<int>>(std::move(rx));
        int told = 0;
        tx.on_closed([&] { ++told; });
        EXPECT_EQ(told, 0);
        if (drop)
            rx_holder.reset();
        else
            rx_holder->close();
        EXPECT_EQ(told, 1) << "told once, at the close";
        tx.on_closed([&] { ++told; });
        EXPECT_EQ(told, 2) << "a callback after the close runs at once";
    }
}

TEST(Channel, TheLastSenderGoingLetsGoOfItsCallbacks) {
    auto [tx, rx] = bounded_channel<int>(1);
    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;
    // The one slot is filled so that the on_space callback below stays registered instead of
    // running at once.
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    tx.on_closed([owned] {});
    // The copy for on_closed is made first and the move comes last, so from here only the two
    // callbacks keep the value alive.
    tx.on_space([owned = std::move(owned)] {});
    tx.close();
    EXPECT_TRUE(watch.expired()) << "callbacks owning the producer must not outlive it";
    EXPECT_EQ(*rx.recv(), 1);
}

TEST(Channel, SendingManyQueuesWhatFitsAndWakesTheConsumerOnce) {
    auto [tx, rx] = bounded_channel<std::string>(3);
    int wakes = 0;
    rx.on_ready([&] { ++wakes; });
    std::vector<std::string> items = {"a", "b", "c", "d"};
    // `at` is both start and result: it begins at 1 and moves past each queued item, so three free
    // slots take it to 4, the end of the list.
    size_t at = 1;
    EXPECT_EQ(tx.try_send_many(items, at), SendStatus::Sent);
    EXPECT_EQ(at, 4u) << "b, c and d fit";
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(items[0], "a") << "items before `at` are untouched";
    at = 0;
    EXPECT_EQ(tx.try_send_many(items, at), SendStatus::Full);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(*rx.recv(), "b");
    // One slot is free, so "a" goes in and `at` moves from 0 to 1. Full can therefore follow
    // partial progress, and a caller has to resume from `at`.
    EXPECT_EQ(tx.try_send_many(items, at), SendStatus::Full);
    EXPECT_EQ(at, 1u);
    rx.close();
    EXPECT_EQ(tx.try_send_many(items, at), SendStatus::Closed);
}

TEST(Channel, TakingAnItemWakesAProducerWaitingForRoom) {
    auto [tx, rx] = bounded_channel<int>(1);
    tx.try_send(1);
    int wakes = 0;
    tx.on_space([&] { ++wakes; });
    EXPECT_EQ(wakes, 0);
    rx.try_recv();
    EXPECT_EQ(wakes, 1);
    tx.on_space([&] { ++wakes; });
    EXPECT_EQ(wakes, 2) << "room already: runs at once";
}

// A consumer takes everything queued in one go; a producer bounding more than the count waits
// for that take, and one take wakes it once.
TEST(Channel, TakingAllAtOnceWakesTheProducerOnce) {
    auto [tx, rx] = bounded_channel<int>(8);
    int woken = 0;
    tx.on_taken([&] { ++woken; });
    EXPECT_EQ(woken, 1) << "nothing queued: at once";
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send(int{i}), SendStatus::Sent);
    EXPECT_EQ(tx.queued(), 3u);
    tx.on_taken([&] { ++woken; });
    EXPECT_EQ(woken, 1) << "waits while items are queued, even with room";

    // The -1 already in the deque shows that taking adds to the caller's items and does not
    // replace them.
    std::deque<int> taken{-1};
    EXPECT_EQ(rx.recv_all(taken), RecvStatus::Item);
    EXPECT_EQ(taken, (std::deque<int>{-1, 0, 1, 2})) << "appended in order";
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(tx.queued(), 0u);
    tx.close();
    EXPECT_EQ(rx.recv_all(taken), RecvStatus::Closed);
    EXPECT_EQ(taken.size(), 4u);
}

TEST(Channel, TakingWhileWantedStopsAfterTheItemThatSaysEnough) {
    auto [tx, rx] = bounded_channel<int>(8);
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(tx.try_send(int{i}), SendStatus::Sent);
    int woken = 0;
    tx.on_taken([&] { ++woken; });
    std::deque<int> taken;
    int sum = 0;
    // The predicate keeps a running sum, so it relies on one call per item: 1, then 3, then 6. The
    // 6 fails the bound when item 3 is already taken, leaving 4 and 5 queued.
    auto under_five = [&](int item) { return (sum += item) < 5; };
    EXPECT_EQ(rx.try_recv_while(taken, under_five), RecvStatus::Item);
    EXPECT_EQ(taken, (std::deque<int>{1, 2, 3})) << "the item that reaches the bound is taken, the rest stays";
    // The callback runs although two items remain: a take is enough, the queue need not be empty.
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx.try_recv_while(taken, [](int) { return true; }), RecvStatus::Item);
    EXPECT_EQ(taken.size(), 5u);
    EXPECT_EQ(rx.try_recv_while(taken, [](int) { return true; }), RecvStatus::Empty);
    tx.close();
    EXPECT_EQ(rx.try_recv_while(taken, [](int) { return true; }), RecvStatus::Closed);
}

// Producers block in send() against a small queue; the consumer holds no thread: it drains
// from its wake-up callback, like a reply stream on an io thread does. It registers only after
// seeing Empty and a callback runs once, so one drain runs at a time whichever producer thread
// runs it.
TEST(Channel, ManyProducersOneCallbackConsumer) {
    constexpr int kProducers = 4, kItems = 2000;
    auto [tx, rx] = bounded_channel<std::pair<int, int>>(8);
    // Starting at -1 lets each producer's first item, 0, pass the same "one more than the last"
    // check as the others.
    std::vector<int> last(kProducers, -1);
    // These plain variables are safe to share only while drains do not overlap and the test thread
    // reads them after `ended` is set.
    int taken = 0;
    bool in_order = true;
    std::promise<void> ended;

    std::function<void()> drain = [&] {
        for (;;) {
            auto r = rx.try_recv();
            if (r.status == RecvStatus::Item) {
                auto [p, i] = *r.item;
                // Order is checked per producer; items of different producers may interleave
                // freely.
                in_order = in_order && i == last[p] + 1;
                last[p] = i;
                ++taken;
            } else if (r.status == RecvStatus::Closed) {
                ended.set_value();
                return;
            } else {
                // An item may arrive between the Empty result and this call; on_ready then runs
                // the callback at once, so no wake-up is lost. That starts another drain inside
                // this one, so nothing may be touched after it but the return.
                rx.on_ready([&] { drain(); });
                return;
            }
        }
    };
    // The first drain finds the queue empty and registers, which starts the chain of wake-ups
    // before any producer exists.
    drain();

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, tx2 = tx]() mutable {
            for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx2.send({p, i}));
        });
    }
    // Each producer has its own copy by now. Without closing this one, the queue would stay open
    // after they finish and the consumer would never see Closed.
    tx.close();
    for (auto& t : producers) t.join();
    // The time limit turns a lost wake-up into a failed test instead of a hang.
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(taken, kProducers * kItems);
    EXPECT_TRUE(in_order);
}

}  // namespace
}  // namespace orvanel::rt
