// Many threads on one manager: appends, writes into one hot page under cache pressure, flushes.
#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>

#include "manager_fixture.h"

namespace orvanel::page {
namespace {

TEST_F(ManagerTest, ConcurrentAppendsHandOutDisjointSpansInOrder) {
    constexpr int kThreads = 4, kPerThread = 300;
    struct Got {
        Rid rid;
        std::vector<uint8_t> payload;
    };
    std::vector<std::vector<Got>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Sizes up to 9000 bytes: about one append in eight straddles a page end.
                std::vector<uint8_t> p(1 + (i * 7919 + t * 104729) % 9000, static_cast<uint8_t>(t * 50 + i));
                auto rid = pm->append(1, p);
                ASSERT_TRUE(rid) << rid.error().display();
                got[t].push_back({*rid, std::move(p)});
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<Got> all;
    for (auto& g : got) all.insert(all.end(), std::make_move_iterator(g.begin()), std::make_move_iterator(g.end()));
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.rid < b.rid; });
    uint64_t expect = 0;
    for (auto& g : all) {
        ASSERT_EQ(g.rid.position(), expect) << "spans are contiguous and never overlap";
        expect += g.payload.size();
    }
    EXPECT_EQ(pm->append_cursor(1), expect);
    ASSERT_TRUE(pm->flush());
    reopen();
    for (auto& g : all) ASSERT_EQ(*pm->read_at(g.rid, g.payload.size()), g.payload);
}

// Threads that all miss one page at the same moment must end up writing into one cached copy.
TEST_F(ManagerTest, ConcurrentMissesOnOnePageLoseNoUpdate) {
    constexpr int kThreads = 4, kRounds = 2000;
    ASSERT_TRUE(pm->allocate_page(1, kPageSize));
    const PageKey hot{pm->database_id(), PageId(1, 0)};
    const auto slot = [](int t) { return Rid::make(1, static_cast<uint64_t>(t) * 8); };

    std::barrier sync(kThreads + 1);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t r = 1; r <= kRounds; ++r) {
                sync.arrive_and_wait();
                uint8_t buf[8];
                std::memcpy(buf, &r, 8);
                if (!pm->write_at(slot(t), buf)) failures.fetch_add(1);
                sync.arrive_and_wait();
            }
        });
    }
    int stale = 0;
    for (uint64_t r = 1; r <= kRounds; ++r) {
        // Drop the cached copy (last round's values with it: each round writes every slot
        // again), so that the threads below all miss the page and load it from its file.
        pm->cache().remove(hot);
        sync.arrive_and_wait();  // all threads miss the page together
        sync.arrive_and_wait();
        for (int t = 0; t < kThreads; ++t) {
            uint64_t seen = 0;
            auto back = pm->read_at(slot(t), 8);
            ASSERT_TRUE(back);
            std::memcpy(&seen, back->data(), 8);
            if (seen != r) ++stale;
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(stale, 0);
}

// Writers keep changing their own slot of one page while other threads churn the cache and
// flush without pause: a change made while a page is written back stays for the next flush.
TEST_F(ManagerTest, WritesDuringFlushAreKept) {
    constexpr int kWriters = 4, kRounds = 1500, kChurnPages = 150;
    for (int n = 0; n < kChurnPages; ++n) ASSERT_TRUE(pm->allocate_page(2, kPageSize));
    ASSERT_TRUE(pm->allocate_page(1, kPageSize));
    ASSERT_TRUE(pm->flush());

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const Rid slot = Rid::make(1, static_cast<uint64_t>(w) * 8);
            for (uint64_t v = 1; v <= kRounds; ++v) {
                uint8_t buf[8];
                std::memcpy(buf, &v, 8);
                if (!pm->write_at(slot, buf)) failures.fetch_add(1);
                auto back = pm->read_at(slot, 8);
                uint64_t seen = 0;
                if (back) std::memcpy(&seen, back->data(), 8);
                if (seen != v) failures.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> helpers;
    for (int c = 0; c < 2; ++c) {
        helpers.emplace_back([&, c] {
            for (uint64_t i = c; !stop.load(); ++i)
                if (!pm->read_at(Rid::make(2, (i % kChurnPages) * 65536), 1)) failures.fetch_add(1);
        });
    }
    helpers.emplace_back([&] {
        while (!stop.load())
            if (!pm->flush()) failures.fetch_add(1);
    });
    for (auto& t : threads) t.join();
    stop = true;
    for (auto& t : helpers) t.join();
    EXPECT_EQ(failures.load(), 0);

    ASSERT_TRUE(pm->flush());
    reopen();
    for (int w = 0; w < kWriters; ++w) {
        auto back = pm->read_at(Rid::make(1, static_cast<uint64_t>(w) * 8), 8);
        ASSERT_TRUE(back);
        uint64_t seen;
        std::memcpy(&seen, back->data(), 8);
        EXPECT_EQ(seen, uint64_t{kRounds}) << "writer " << w;
    }
}

}  // namespace
}  // namespace orvanel::page
