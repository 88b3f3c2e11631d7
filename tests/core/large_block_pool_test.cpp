#include "core/large_block_pool.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/allocator.h"
#include "core/huge_page_allocator.h"
#include "core/request_memory.h"
#include "core/sanitizers.h"
#include "support/bytes.h"

namespace orvanel {
namespace {

using testing::kMiB;

struct Held {
    uint8_t* bytes;
    size_t size;
    uint32_t seed;
};

void fill(const Held& h) {
    uint32_t x = h.seed | 1;
    for (size_t i = 0; i < h.size; ++i) h.bytes[i] = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
}

bool intact(const Held& h) {
    uint32_t x = h.seed | 1;
    for (size_t i = 0; i < h.size; ++i)
        if (h.bytes[i] != static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24)) return false;
    return true;
}

// Blocks around the sizes where blocks share a size, start on huge pages and take their last huge
// page whole, held all at once, given back and taken again: a block kept is handed out again for
// its own size only, never while another holds it, and each keeps its bytes to the last one.
TEST(LargeBlockPool, BlocksHoldTheirBytesAcrossSizesAndReuse) {
    const size_t sizes[] = {LargeBlockPool::kFrom,
                            LargeBlockPool::kFrom + 1,
                            (size_t{1} << 20) + 1,
                            kHugePage - 1,
                            kHugePage,
                            kHugePage + 1,
                            kHugePage + LargeBlockPool::kGrain,
                            2 * kHugePage - kHugeTailSlack + 1,
                            4 * kMiB - 1024,
                            6 * kMiB + 3};
    LargeBlockPool pool(16 * kMiB);
    std::vector<Held> held;
    for (int round = 0; round < 3; ++round) {
        for (size_t n : sizes) {
            auto* bytes = static_cast<uint8_t*>(pool.take(n));
            ASSERT_NE(bytes, nullptr) << n;
            if (n >= kHugePage) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % kHugePage, 0u) << n;
            }
            held.push_back({bytes, n, static_cast<uint32_t>(n * 31 + round)});
            fill(held.back());
        }
        for (const Held& h : held) EXPECT_TRUE(intact(h)) << h.size << " round " << round;
        for (const Held& h : held) pool.give(h.bytes, h.size);
        EXPECT_LE(pool.kept_bytes(), pool.most_kept());
        held.clear();
    }
    // The block last given back is the next of its size, and of no other.
    auto* two = static_cast<uint8_t*>(pool.take(2 * kHugePage));
    pool.give(two, 2 * kHugePage);
    auto* larger = pool.take(2 * kHugePage + 1);
    EXPECT_NE(larger, two);
    EXPECT_EQ(pool.take(2 * kHugePage - 1000), two);  // the same 64 KiB
    pool.give(larger, 2 * kHugePage + 1);
    pool.give(two, 2 * kHugePage);
}

// The process's resident bytes once the allocator has returned its free pages (as the server's
// returner does), or under the address sanitizer (whose quarantine keeps freed blocks resident)
// the bytes its allocator has handed out.
size_t resident_bytes() {
#ifdef ORVANEL_ADDRESS_SANITIZER
    return allocator::bytes_in_use();
#else
    allocator::return_free_pages();
    size_t pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

// What the pool keeps is all it adds to the resident size once every block is back, however many
// were out at once; a block past the bound, or given back for more than it holds, is not kept;
// kept blocks that no take reused between two sweeps, a second apart at least, go back to the system.
TEST(LargeBlockPool, ResidentGrowthStaysWithinItsBound) {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);  // as the server sets it
    const size_t before = resident_bytes();
    {
        LargeBlockPool pool(8 * kMiB);
        std::vector<void*> out;
        for (int i = 0; i < 12; ++i) {
            out.push_back(pool.take(kHugePage));
            std::memset(out.back(), i + 1, kHugePage);
        }
        for (void* p : out) pool.give(p, kHugePage);
        EXPECT_EQ(pool.kept_bytes(), 8 * kMiB);
        EXPECT_LE(resident_bytes(), before + pool.most_kept() + kMiB);

        pool.give(pool.take(9 * kMiB), 9 * kMiB);
        void* small = std::malloc(LargeBlockPool::kFrom);
        pool.give(small, 3 * kMiB);  // holds less than it is given back for
        EXPECT_EQ(pool.kept_bytes(), 8 * kMiB);

        auto now = std::chrono::steady_clock::time_point{};
        const auto sweep = [&] { return pool.free_idle(now += LargeBlockPool::kIdleAfter); };
        sweep();  // each was kept after the last sweep (none): kept
        EXPECT_EQ(pool.kept_bytes(), 8 * kMiB);
        void* reused = pool.take(kHugePage);
        pool.give(reused, kHugePage);
        // Asks sooner than a sweep's interval (every few calls under load) free nothing.
        EXPECT_EQ(pool.free_idle(now + LargeBlockPool::kIdleAfter / 2), 0u);
        EXPECT_EQ(pool.kept_bytes(), 8 * kMiB);
        EXPECT_EQ(sweep(), 3 * kHugePage);
        EXPECT_EQ(pool.kept_bytes(), kHugePage);
        EXPECT_EQ(pool.take(kHugePage), reused);
        pool.give(reused, kHugePage);
        sweep();
        EXPECT_EQ(pool.kept_bytes(), kHugePage);
        sweep();
        EXPECT_EQ(pool.kept_bytes(), 0u);
    }
    EXPECT_LE(resident_bytes(), before + kMiB);
}

long minor_faults() {
    struct rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Calls in flight hold their blocks charged to the budget: once they end, the pool keeps them all
// past its fixed part while the budget has the room free, and the next calls find them warm. As
// the budget's takes need the room, the blocks kept longest go, so that what is charged and what is
// kept never pass the budget and the fixed part together, resident growth included.
TEST(LargeBlockPool, KeepsWhatCallsGaveBackInTheBudgetsFreeRoom) {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const size_t before = resident_bytes();
    {
        // Large enough that what the test lets go of asks no return of free pages: the process's
        // returner would remember this test's resident size as its last look.
        RequestMemory budget(size_t{1} << 30);
        std::optional<RequestMemory::Hold> other;  // let go of once the pool's blocks are
        LargeBlockPool pool(kHugePage);
        budget.lend_free_room_to(pool);
        const auto within = [&] { return budget.in_use() + pool.kept_bytes() <= budget.limit() + pool.most_kept(); };

        constexpr int kCalls = 8;  // 16 MiB of blocks, eight times the fixed part
        std::vector<std::optional<RequestMemory::Hold>> holds;
        std::vector<void*> blocks;
        for (int i = 0; i < kCalls; ++i) {
            holds.push_back(budget.take(kHugePage));
            ASSERT_TRUE(holds.back());
            blocks.push_back(pool.take(kHugePage));
            std::memset(blocks.back(), i + 1, kHugePage);
        }
        for (int i = 0; i < kCalls; ++i) {
            holds[i].reset();
            pool.give(blocks[i], kHugePage);
        }
        EXPECT_EQ(pool.kept_bytes(), kCalls * kHugePage);
        for (int i = 0; i < kCalls; ++i) {
            holds[i] = budget.take(kHugePage);
            blocks[i] = pool.take(kHugePage);
            EXPECT_TRUE(within());
        }
        const long faults = minor_faults();
        for (void* b : blocks) std::memset(b, 0x5a, kHugePage);
        EXPECT_EQ(minor_faults(), faults) << "the next calls' blocks are fresh";
        holds.clear();
        for (void* b : blocks) pool.give(b, kHugePage);

        other = budget.take(budget.limit() - 8 * kMiB);  // the budget's room goes to other holders
        ASSERT_TRUE(other);
        EXPECT_TRUE(within());
        EXPECT_EQ(pool.kept_bytes(), 10 * kMiB);
        // A block the pool did not hold, given back without room: the oldest make way, and it is
        // the warmest, the next of its size taken.
        void* fresh = allocate_huge_block(kHugePage);
        ASSERT_NE(fresh, nullptr);
        pool.give(fresh, kHugePage);
        EXPECT_TRUE(within());
        EXPECT_EQ(pool.kept_bytes(), 10 * kMiB);
        void* warmest = pool.take(kHugePage);
        EXPECT_EQ(warmest, fresh);
        pool.give(warmest, kHugePage);
        EXPECT_LE(resident_bytes(), before + budget.limit() + pool.most_kept() - budget.in_use() + kMiB);
    }
    EXPECT_LE(resident_bytes(), before + kMiB);
}

}  // namespace
}  // namespace orvanel
