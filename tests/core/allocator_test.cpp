// The allocator layer under jemalloc, where the program links it as the servers do: its counts, and a
// return of free pages that leaves every other thread allocating.
#include "core/allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/eventually.h"

#ifdef ORVANEL_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace orvanel {
namespace {

using testing::eventually;
using testing::kMiB;

#ifdef ORVANEL_JEMALLOC

// Stops the first forced purge of an arena made with these hooks until opened; the rest are jemalloc's.
struct PurgeGate {
    static inline extent_hooks_t defaults;
    static inline extent_hooks_t hooks;
    static inline std::mutex mu;
    static inline std::condition_variable cv;
    static inline bool entered = false;
    static inline bool open = false;

    static bool purge_forced(extent_hooks_t*, void* addr, size_t size, size_t offset, size_t length, unsigned arena) {
        {
            std::unique_lock lock(mu);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [] { return open; });
        }
        return defaults.purge_forced(&defaults, addr, size, offset, length, arena);
    }
    static bool has_entered() {
        std::lock_guard lock(mu);
        return entered;
    }
    static void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }

    // An arena whose free pages can only go back through purge_forced (no unmapping, decommit or
    // lazy purge), and only when asked (no decay).
    static unsigned make_arena() {
        extent_hooks_t* from = nullptr;
        size_t size = sizeof from;
        EXPECT_EQ(mallctl("arena.0.extent_hooks", &from, &size, nullptr, 0), 0);
        defaults = *from;
        hooks = defaults;
        hooks.dalloc = nullptr;
        hooks.decommit = nullptr;
        hooks.purge_lazy = nullptr;
        hooks.purge_forced = &PurgeGate::purge_forced;
        unsigned arena = 0;
        size = sizeof arena;
        extent_hooks_t* ours = &hooks;
        EXPECT_EQ(mallctl("arenas.create", &arena, &size, &ours, sizeof ours), 0);
        ssize_t never = -1;
        const std::string decay = "arena." + std::to_string(arena) + ".dirty_decay_ms";
        EXPECT_EQ(mallctl(decay.c_str(), nullptr, nullptr, &never, sizeof never), 0);
        return arena;
    }
};

size_t dirty_pages(unsigned arena) {
    uint64_t epoch = 1;
    size_t size = sizeof epoch;
    mallctl("epoch", &epoch, &size, &epoch, size);
    size_t pages = 0;
    size = sizeof pages;
    const std::string name = "stats.arenas." + std::to_string(arena) + ".pdirty";
    EXPECT_EQ(mallctl(name.c_str(), &pages, &size, nullptr, 0), 0);
    return pages;
}

// Blocks of the sizes calls hold, from slab regions to extents of their own, each written: in the
// arena and without the thread's cache that `flags` name, or as malloc gives them.
void allocate_and_free(int flags) {
    std::vector<void*> blocks;
    for (size_t bytes : {48, 200, 3000, 40 << 10, 256 << 10}) {
        for (int i = 0; i < 16; ++i) {
            void* p = flags == 0 ? std::malloc(bytes) : mallocx(bytes, flags);
            std::memset(p, 1, bytes);
            blocks.push_back(p);
        }
    }
    for (void* p : blocks) flags == 0 ? std::free(p) : dallocx(p, flags);
}

#endif

TEST(Allocator, CountsWhatIsHeldAndNoMore) {
#ifndef ORVANEL_JEMALLOC
    GTEST_SKIP() << "the servers' allocator is not linked in this build";
#endif
    ASSERT_TRUE(allocator::is_jemalloc());
    const size_t before = allocator::bytes_in_use();
    std::vector<void*> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(std::malloc(kMiB));
        std::memset(held.back(), 1, kMiB);
    }
    EXPECT_GE(allocator::bytes_in_use(), before + 63 * kMiB);  // what the process freed meanwhile aside
    for (void* p : held) std::free(p);
    EXPECT_LT(allocator::bytes_in_use(), before + 8 * kMiB);
}

// While a return of free pages is stopped inside an arena (its decay lock held, its pages being given
// back), another thread allocates and frees in that arena and in the others, round after round. Then the
// return goes on and leaves the arena no dirty page.
TEST(Allocator, AReturnOfFreePagesHoldsNoOtherThreadsAllocations) {
#ifndef ORVANEL_JEMALLOC
    GTEST_SKIP() << "the servers' allocator is not linked in this build";
#else
    const unsigned arena = PurgeGate::make_arena();
    const int in_arena = MALLOCX_ARENA(arena) | MALLOCX_TCACHE_NONE;
    for (int i = 0; i < 4; ++i) allocate_and_free(in_arena);  // free pages for the return to give back
    ASSERT_GT(dirty_pages(arena), 0u);

    std::atomic<bool> returned{false};
    std::thread returner([&] {
        allocator::return_free_pages();
        returned = true;
    });
    const bool entered = eventually([] { return PurgeGate::has_entered(); }, std::chrono::seconds(60));
    EXPECT_TRUE(entered) << "the return never reached the arena's free pages";

    constexpr int kRounds = 200;
    std::atomic<int> rounds{0};
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            allocate_and_free(in_arena);
            allocate_and_free(0);
            ++rounds;
        }
    });
    EXPECT_TRUE(eventually([&] { return rounds == kRounds; }, std::chrono::seconds(60)))
        << rounds << " of " << kRounds << " rounds of allocations while the return was under way";
    EXPECT_EQ(returned, !entered) << "the return ended before the other thread's rounds";

    PurgeGate::release();
    other.join();
    returner.join();
    allocator::return_free_pages();  // what the other thread freed since
    EXPECT_EQ(dirty_pages(arena), 0u);
#endif
}

}  // namespace
}  // namespace orvanel
