// The request memory budget: holds take and give back their bytes, nothing passes the limit,
// also when many threads take at once.
#include "core/request_memory.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(RequestMemory, TheRefusalNamesTheCallAndTheBudget) {
    EXPECT_EQ(request_memory_full_text("TombstoneAtBatch", kRequestMemoryBudget),
              "TombstoneAtBatch: server request memory budget full (536870912 bytes); retry later");
}

}  // namespace
}  // namespace orvanel
