#include <gtest/gtest.h>

#include <mutex>

#include "page/page_cache.h"

namespace orvanel::page {
namespace {

class Cache : public ::testing::Test {
protected:
    DatabaseId db = make_database_id("_default");

    PageKey key(uint64_t n) const { return {db, PageId(1, n)}; }
    std::shared_ptr<CachedPage> page(uint64_t n) { return std::make_shared<CachedPage>(PageId(1, n), 1, 16); }
    // Inserts pages [from, to) and drops the pins at once.
    void fill(PageCache& c, uint64_t from, uint64_t to) {
        for (uint64_t n = from; n < to; ++n) ASSERT_TRUE(c.insert(key(n), page(n)).inserted);
    }
    bool cached(PageCache& c, uint64_t n) { return static_cast<bool>(c.get(key(n))); }
};

TEST(CacheSize, OnePagePer64KibWithAFloorOf64) {
    const std::pair<uint64_t, size_t> cases[] = {
        {0, 64}, {4259839, 64}, {4259840, 65}, {uint64_t{1} << 30, 16384}, {(uint64_t{1} << 30) + 65535, 16384}};
    for (auto [bytes, pages] : cases) EXPECT_EQ(page_cache_capacity(bytes), pages) << bytes;
}

TEST_F(Cache, FullPassOfSecondChancesThenOldestIsEvicted) {
    PageCache c(64);
    fill(c, 0, 64);
    EXPECT_EQ(c.size(), 64u);
    // Every fresh page carries its referenced flag: the probe clears all 64, then evicts page 0.
    fill(c, 64, 65);
    EXPECT_EQ(c.size(), 64u);
    auto entries = c.entries_of(db);
    EXPECT_EQ(entries.size(), 64u);
    EXPECT_TRUE(std::none_of(entries.begin(), entries.end(), [](auto& e) { return e.first == PageId(1, 0); }));
    // Flags are clear now: the next inserts take the oldest pages in order.
    fill(c, 65, 67);
    entries = c.entries_of(db);
    for (auto& [id, p] : entries) EXPECT_GE(id.page_no(), 3u);
}

TEST_F(Cache, HitPageSurvivesOneMorePass) {
    PageCache c(4);
    fill(c, 0, 5);  // pass clears 0..3, evicts 0; ring now 1,2,3,4
    ASSERT_FALSE(cached(c, 0));
    ASSERT_TRUE(cached(c, 1));  // a hit: 1 gets a second chance
    fill(c, 5, 6);
    EXPECT_TRUE(cached(c, 1));
    EXPECT_FALSE(cached(c, 2));
}

TEST_F(Cache, DirtyAndHeldPagesAreNeverEvicted) {
    PageCache c(4);
    std::vector<std::shared_ptr<CachedPage>> pages;
    for (uint64_t n = 0; n < 8; ++n) {
        pages.push_back(page(n));
        pages.back()->exchange_dirty(true);
        c.insert(key(n), pages.back());
    }
    EXPECT_EQ(c.size(), 8u) << "with every page dirty the cache grows past its capacity";

    PinnedPage held = c.get(key(4));
    for (auto& p : pages) p->exchange_dirty(false);  // as after a flush
    fill(c, 8, 40);
    EXPECT_TRUE(cached(c, 4)) << "a pinned page stays";
    for (uint64_t n : {0, 1, 2, 3, 5, 6, 7}) EXPECT_FALSE(cached(c, n)) << "cleaned page " << n;
    EXPECT_LE(c.size(), 8u);
    held.release();
    fill(c, 40, 80);
    EXPECT_FALSE(cached(c, 4));
}

TEST_F(Cache, InsertKeepsThePageAlreadyCached) {
    PageCache c(4);
    auto first = page(7);
    c.insert(key(7), first);
    auto second = c.insert(key(7), page(7));
    EXPECT_FALSE(second.inserted);
    EXPECT_EQ(second.page.shared(), first);
    EXPECT_EQ(c.ring_len(), 1u);
}

TEST_F(Cache, RemoveThenReinsertLeavesHarmlessRingKeys) {
    PageCache c(2);
    fill(c, 0, 1);
    EXPECT_TRUE(c.remove(key(0)));
    EXPECT_FALSE(c.remove(key(0)));
    fill(c, 0, 2);
    EXPECT_EQ(c.ring_len(), 3u);
    fill(c, 2, 4);  // probes meet the stale key and drop it
    EXPECT_EQ(c.size(), 2u);
    EXPECT_LE(c.ring_len(), 3u);
}

TEST_F(Cache, EntriesAreSeparatedByDatabase) {
    PageCache c(8);
    fill(c, 0, 3);
    c.insert({make_database_id("other"), PageId(1, 0)}, page(0));
    EXPECT_EQ(c.entries_of(make_database_id("_default")).size(), 3u) << "ids compare by text";
    EXPECT_EQ(c.entries_of(make_database_id("other")).size(), 1u);
    EXPECT_TRUE(c.entries_of(make_database_id("none")).empty());
    EXPECT_FALSE(c.get({make_database_id("other"), PageId(1, 1)}));
}

// A read without a pin: only of a cached, loaded page whose lock it can have at once, and it
// counts as a hit.
TEST_F(Cache, TryReadNeverWaitsForThePageLock) {
    PageCache c(4);
    auto p = page(3);
    p->bytes()[5] = 42;
    c.insert(key(3), p);
    p->clear_referenced();
    uint8_t seen = 0;
    auto read = [&](std::span<const uint8_t> bytes) { seen = bytes[5]; };

    EXPECT_FALSE(c.try_read(key(4), read));
    {
        std::unique_lock writer(p->mutex());
        EXPECT_FALSE(c.try_read(key(3), read)) << "a writer holds the page";
    }
    p->set_loaded(false);
    EXPECT_FALSE(c.try_read(key(3), read)) << "its loader failed";
    EXPECT_EQ(seen, 0);
    p->set_loaded(true);

    EXPECT_TRUE(c.try_read(key(3), read));
    EXPECT_EQ(seen, 42);
    EXPECT_TRUE(p->referenced());
    EXPECT_EQ(p->holders(), 0u);
}

}  // namespace
}  // namespace orvanel::page
