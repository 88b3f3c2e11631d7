#include "core/page_returner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "core/sanitizers.h"
#include "support/bytes.h"

namespace orvanel {
namespace {

using testing::kMiB;

// Asks the process's returner, `charged` held, and waits for the answer: whether it returned.
bool answer(size_t charged) {
    auto& returner = PageReturner::process();
    const auto before = returner.counts();
    returner.ask(charged);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto now = returner.counts();
        if (now.answered > before.answered) return now.returns > before.returns;
        if (std::chrono::steady_clock::now() > guard) {
            ADD_FAILURE() << "the returner did not answer";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Blocks held as calls hold their state, each followed by a small object that stays, so a freed
// block is a free run inside the heap that only a return of free pages gives back.
struct Blocks {
    static constexpr size_t kBlock = 32 << 10;
    std::vector<void*> blocks, pins;
    explicit Blocks(size_t bytes) {
        for (size_t i = 0; i < bytes / kBlock; ++i) {
            blocks.push_back(touched(kBlock));
            pins.push_back(touched(64));
        }
    }
    ~Blocks() {
        for (void* p : blocks) std::free(p);
        for (void* p : pins) std::free(p);
    }
    static void* touched(size_t bytes) {
        void* p = std::malloc(bytes);
        std::memset(p, 1, bytes);
        return p;
    }
    // Every other block let go of and taken again, as given-up calls are replaced.
    void churn(size_t round) {
        for (size_t i = round % 2; i < blocks.size(); i += 2) std::free(blocks[i]);
        for (size_t i = round % 2; i < blocks.size(); i += 2) blocks[i] = touched(kBlock);
    }
    void let_go() {
        for (void*& p : blocks) std::free(std::exchange(p, nullptr));
    }
};

// Memory let go of and taken again in place, the budget staying full, leaves nothing worth a
// walk of the heap; memory let go of and not taken again goes back to the system at the next ask.
TEST(PageReturner, ReturnsWhatWasLetGoOfNotWhatWasTakenAgain) {
#ifdef ORVANEL_SANITIZED_HEAP
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks resident";
#endif
    for (int i = 0; i < 5 && answer(0); ++i) {
    }
    const size_t before = PageReturner::resident_bytes();
    {
        constexpr size_t kHeld = 64 * kMiB;
        Blocks held(kHeld);
        int returns = 0;
        for (size_t round = 0; round < 16; ++round) {
            held.churn(round);
            returns += answer(kHeld) ? 1 : 0;
        }
        EXPECT_EQ(returns, 0) << "of 16 asks while the held memory was churned in place";

        held.let_go();
        EXPECT_TRUE(answer(0)) << "the memory let go of";
        EXPECT_LE(PageReturner::resident_bytes(), before + kHeld / 4);
    }
}

}  // namespace
}  // namespace orvanel
