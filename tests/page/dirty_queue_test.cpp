/*
 * Checks the bounded queue of page ids, first for order and refusal on one thread, then for lost
 * or repeated ids under contention. A push into a full queue returns false and drops the id, so a
 * caller that needs it queued has to try again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "page/dirty_queue.h"

namespace orvanel::page {
namespace {

TEST(DirtyQueue, FifoAndDropsWhenFull) {
    DirtyPageQueue q(3);
    EXPECT_FALSE(q.pop());
    for (uint64_t n = 0; n < 3; ++n) EXPECT_TRUE(q.push(PageId(2, n)));
    EXPECT_FALSE(q.push(PageId(2, 9)));
    EXPECT_EQ(q.pop(), PageId(2, 0));
    EXPECT_TRUE(q.push(PageId(2, 3)));  // a freed slot is reused
    for (uint64_t n = 1; n <= 3; ++n) EXPECT_EQ(q.pop(), PageId(2, n));
    EXPECT_FALSE(q.pop());
}

TEST(DirtyQueue, ManyProducersAndConsumersLoseNothing) {
    // 64 slots against 20,000 pushes make the ring wrap many times, with producers retrying
    // whenever it is full.
    DirtyPageQueue q(64);
    constexpr int kProducers = 4, kPerProducer = 5000;
    std::atomic<int> done{0};
    std::vector<std::vector<uint64_t>> got(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kProducers; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerProducer; ++i)
                while (!q.push(PageId(static_cast<uint16_t>(t), i))) std::this_thread::yield();
            done.fetch_add(1);
        });
    }
    for (int c = 0; c < 2; ++c) {
        // Each consumer appends only to its own vector, so no lock is needed; the results are read
        // after the joins.
        threads.emplace_back([&, c] {
            for (;;) {
                // Producers finished before an empty pop means nothing more will come.
                bool finished = done.load() == kProducers;
                if (auto id = q.pop())
                    got[c].push_back(id->raw());
                else if (finished)
                    break;
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<uint64_t> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    // The total rules out lost ids, and the equal size of the set below rules out one id popped
    // twice while another vanished.
    EXPECT_EQ(got[0].size() + got[1].size(), size_t{kProducers * kPerProducer});
    EXPECT_EQ(all.size(), size_t{kProducers * kPerProducer});
}

}  // namespace
}  // namespace orvanel::page
