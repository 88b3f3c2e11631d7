// The request memory budget: holds take and give back their bytes, nothing passes the limit,
// also when many threads take at once.
#include "core/request_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace orvanel {
namespace {

TEST(RequestMemory, HoldsTakeGrowShrinkAndGiveBackTheirBytes) {
    RequestMemory budget(100);
    auto a = budget.take(60);
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget.take(41));  // refused whole: nothing of it is taken
    EXPECT_EQ(budget.in_use(), 60u);
    {
        auto b = budget.empty();
        EXPECT_TRUE(b.grow(40));
        EXPECT_FALSE(b.grow(1));
        EXPECT_EQ(b.bytes(), 40u);
        EXPECT_EQ(budget.in_use(), 100u);
        a->shrink_to(10);
        EXPECT_EQ(budget.in_use(), 50u);
        RequestMemory::Hold moved = std::move(b);
        EXPECT_EQ(budget.in_use(), 50u);
    }
    EXPECT_EQ(budget.in_use(), 10u);
    a->shrink_to(20);  // shrinking never grows
    EXPECT_EQ(a->bytes(), 10u);
    a.reset();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_FALSE(RequestMemory::Hold().grow(1));  // a default hold belongs to no budget
}

TEST(RequestMemory, ConcurrentHoldsNeverPassTheLimit) {
    RequestMemory budget(1000);
    std::atomic<bool> passed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                auto hold = budget.take(100 + 37 * ((i + t) % 7));
                if (hold && budget.in_use() > budget.limit()) passed = true;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(passed);
    EXPECT_EQ(budget.in_use(), 0u);
}

// Spare room is what is free past the sixteenth kept for requests. Waits for it are woken in the
// order they began, each once and only when its bytes are spare beside those woken before it; a
// dropped wait is passed over and never woken.
TEST(RequestMemory, SpareRoomWaitsAreWokenInOrderWhenTheirRoomIsSpare) {
    RequestMemory budget(160);  // 10 kept for requests
    EXPECT_FALSE(budget.take_spare(151));
    EXPECT_TRUE(budget.take_free(151));
    std::vector<int> woken;
    auto full = budget.take(160);
    auto first = budget.wait_spare(90, [&] { woken.push_back(1); });
    auto dropped = budget.wait_spare(10, [&] { woken.push_back(2); });
    auto third = budget.wait_spare(40, [&] { woken.push_back(3); });
    auto fourth = budget.wait_spare(30, [&] { woken.push_back(4); });
    dropped.reset();
    full->shrink_to(80);  // 70 spare: not enough for the first, and none passes it
    EXPECT_TRUE(woken.empty());
    full->shrink_to(0);  // 150 spare: the first and the third; the fourth would pass them
    EXPECT_EQ(woken, (std::vector<int>{1, 3}));
    auto taken = budget.take_spare(130);  // the woken take it, and the fourth waits on
    auto again = budget.empty();
    EXPECT_TRUE(again.grow_free(5));
    again.shrink_to(0);
    EXPECT_EQ(woken, (std::vector<int>{1, 3}));
    taken.reset();
    EXPECT_EQ(woken, (std::vector<int>{1, 3, 4}));
    // Room spare already wakes a wait as it begins.
    auto at_once = budget.wait_spare(150, [&] { woken.push_back(5); });
    EXPECT_EQ(woken.back(), 5);
}

// Waits dropped behind one that room never comes for (calls cancelled while their finds wait)
// do not pile up.
TEST(RequestMemory, DroppedSpareRoomWaitsDoNotPileUp) {
    RequestMemory budget(160);
    auto full = budget.take(160);
    auto first = budget.wait_spare(150, [] {});
    for (int i = 0; i < 10000; ++i) budget.wait_spare(10, [] {}).reset();
    EXPECT_LE(budget.spare_waits_queued(), 200u);
    full.reset();  // the first is woken, and no dropped one
}

// A take missing more than may be owed at once (an eighth of the budget) is not refused with
// nothing asked: it asks for what may be owed, and once that is kept, asks again and fits.
TEST(RequestMemory, ATakeMissingMoreThanMayBeOwedAsksForWhatMayAndFitsOnceItIsKept) {
    struct Asked final : RequestMemory::Reclaimer {
        size_t bytes = 0;
        size_t reclaim(size_t want) override {
            bytes += want;
            return want;
        }
    } asked;
    RequestMemory memory(1 << 20);
    const size_t most_owed = memory.parts().most_owed();
    auto idle = memory.take(1 << 20);
    ASSERT_TRUE(idle);
    memory.add_reclaimer(&asked);
    auto hold = memory.empty();
    EXPECT_FALSE(hold.grow_at_once(2 * most_owed));
    EXPECT_EQ(asked.bytes, most_owed);
    EXPECT_EQ(memory.owed(), most_owed);
    idle->shrink_to(idle->bytes() - most_owed);  // the promise kept
    memory.repaid(most_owed);
    EXPECT_TRUE(hold.grow_at_once(2 * most_owed));
    EXPECT_EQ(asked.bytes, 2 * most_owed);
    memory.remove_reclaimer(&asked);
}

// Room that idle calls hold and give up only when their connections get to it: the give-up is
// run by the test, as a busy machine would run it, whenever it likes.
struct SlowGiveUps final : RequestMemory::Reclaimer {
    explicit SlowGiveUps(RequestMemory& memory) : memory(memory), held(memory.take(memory.limit())) {}
    size_t reclaim(size_t want) override {
        const size_t promise = std::min(want, held->bytes() - promised.load());
        promised += promise;
        return promise;
    }
    // Lets go of what was promised.
    void give_up() {
        const size_t bytes = promised.exchange(0);
        held->shrink_to(held->bytes() - bytes);
        memory.repaid(bytes);
    }
    RequestMemory& memory;
    std::optional<RequestMemory::Hold> held;
    std::atomic<size_t> promised{0};
};

// A take with work that finds its room promised and not yet given up waits as long as the
// give-ups are under way, however long they take, and is refused only once none is and nothing
// idle is left to give up: without a thread (PromisedRoomWait) as on a thread of its own (take).
TEST(RequestMemory, ATakeWaitsWhileGiveUpsAreUnderWayAndIsRefusedOnceNothingIdleIsLeft) {
    RequestMemory memory(1 << 20);
    // More than may be promised at once: it waits for a give-up before it fits.
    const size_t want = memory.parts().most_owed() * 3 / 2;
    SlowGiveUps idle(memory);
    memory.add_reclaimer(&idle);

    PromisedRoomWait wait;
    auto hold = memory.empty();
    EXPECT_FALSE(hold.grow_at_once(want));
    EXPECT_NE(memory.owed(), 0u);
    EXPECT_TRUE(wait.may_wait(memory));
    EXPECT_TRUE(wait.may_wait(memory));  // still under way
    idle.give_up();
    EXPECT_TRUE(hold.grow_at_once(want));
    wait.reset();
    idle.give_up();

    std::atomic<bool> taken{false}, done{false};
    std::thread blocking([&] {
        taken = memory.take(want).has_value();
        done = true;
    });
    while (idle.promised.load() == 0 && !done) std::this_thread::yield();
    idle.give_up();
    blocking.join();
    EXPECT_TRUE(taken);
    idle.give_up();

    // Nothing idle is left: a first refusal is tried once more, then refused; a take on its own
    // thread is refused without waiting.
    idle.held->shrink_to(0);
    auto rest = memory.take_free(memory.limit() - memory.in_use());
    ASSERT_TRUE(rest);
    EXPECT_FALSE(hold.grow_at_once(want));
    EXPECT_EQ(memory.owed(), 0u);
    EXPECT_TRUE(wait.may_wait(memory));
    EXPECT_FALSE(hold.grow_at_once(want));
    EXPECT_FALSE(wait.may_wait(memory));
    EXPECT_FALSE(memory.take(want));
    memory.remove_reclaimer(&idle);
}

// A take larger than may be promised at once (a 1 MiB message's decode at a 16 MiB budget) gets
// its room a part at a time, and what each give-up lets go of is kept for it: reply streams that
// take spare room as soon as there is some (the calls given up replaced by others whose replies
// go unread) take none of it before the take fits. Its wait goes on however soon each give-up is
// run: also where another thread runs it before the refused take looks at what is owed.
TEST(RequestMemory, RoomGivenUpForAWaitingTakeIsKeptForIt) {
    for (const bool given_up_before_the_look : {false, true}) {
        SCOPED_TRACE(given_up_before_the_look ? "given up before the look" : "given up after the look");
        RequestMemory memory(16 << 20);
        const size_t want = (8 << 20) + (1 << 20);
        const size_t chunk = 1 << 20;
        SlowGiveUps idle(memory);
        memory.add_reclaimer(&idle);
        std::vector<RequestMemory::Hold> replies;
        bool spare = false;
        std::shared_ptr<RequestMemory::SpareRoomWait> producer;
        const auto make_replies = [&] {
            while (auto room = memory.take_spare(chunk)) replies.push_back(std::move(*room));
            spare = false;
            producer = memory.wait_spare(chunk, [&] { spare = true; });
        };
        make_replies();

        PromisedRoomWait wait;
        auto hold = memory.empty();
        for (int give_ups = 0; !hold.grow_at_once(want); ++give_ups) {
            if (given_up_before_the_look) idle.give_up();
            ASSERT_TRUE(wait.may_wait(memory)) << "refused after " << give_ups << " give-ups";
            ASSERT_LT(give_ups, 16);
            if (!given_up_before_the_look) idle.give_up();
            if (spare) make_replies();
        }
        EXPECT_TRUE(replies.empty());
        idle.give_up();
        hold.shrink_to(0);
        EXPECT_FALSE(spare);  // still kept for the take until its wait ends
        wait.reset();
        EXPECT_TRUE(spare);
        memory.remove_reclaimer(&idle);
    }
}

// Room a producer reads into (a reply chunk) is out of the reclaim's sight until its call has
// counted it: a take with work refused meanwhile, with nothing idle to give up, waits for the read
// to end rather than be refused, and is tried again once it has.
TEST(RequestMemory, ATakeWaitsForRoomAtWork) {
    RequestMemory memory(1 << 20);
    auto chunk = memory.take_free(memory.limit() / 2);
    auto others = memory.take_free(memory.limit() - memory.in_use());
    ASSERT_TRUE(chunk && others);
    RequestMemory::AtWork read(memory, chunk->bytes());
    EXPECT_EQ(memory.at_work(), memory.limit() / 2);

    PromisedRoomWait wait;
    auto hold = memory.empty();
    const size_t want = memory.limit() / 4;
    bool tried_again = false;
    for (int refusal = 0; refusal < 3; ++refusal) {
        EXPECT_FALSE(hold.grow_at_once(want));
        EXPECT_TRUE(wait.may_wait(memory)) << "refusal " << refusal;
    }
    memory.when_repaid([&] { tried_again = true; });
    EXPECT_FALSE(tried_again);
    chunk.reset();  // the read done, its room let go of
    read.end();
    EXPECT_EQ(memory.at_work(), 0u);
    EXPECT_TRUE(tried_again);
    EXPECT_TRUE(hold.grow_at_once(want));
}

TEST(RequestMemory, TheRefusalNamesTheCallAndTheBudget) {
    EXPECT_EQ(request_memory_full_text("TombstoneAtBatch", kRequestMemoryBudget),
              "TombstoneAtBatch: server request memory budget full (536870912 bytes); retry later");
}

}  // namespace
}  // namespace orvanel
