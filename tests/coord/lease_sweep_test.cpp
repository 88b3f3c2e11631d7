// The expiry wheel and the lease sweep: leases expired for the grace go, renewed ones are
// re-filed, memory stays bounded under endless grants, and the sweeper timer runs on an
// injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "coord/lease_manager.h"
#include "coord/metric_hooks.h"
#include "coord/sweepers.h"
#include "lease_test_support.h"
#include "rt/runtime.h"
#include "support/eventually.h"

namespace orvanel::coord {
namespace {

using namespace lease_testing;
using orvanel::testing::eventually;
constexpr int64_t kGrace = 60 * kSecond;

std::atomic<uint64_t> g_expired_hook{0};
void count_expired(uint64_t n) {
    g_expired_hook.fetch_add(n);
}

TEST(ExpiryWheel, DrainsPassedTicksAndKeepsLaterRounds) {
    ExpiryWheel wheel(10);
    LeaseHandle h{};
    wheel.insert(5, h);
    wheel.insert(5 + 10 * ExpiryWheel::kSlots, h);  // same slot, next round
    wheel.insert(27, h);
    EXPECT_EQ(wheel.slot_of(5), wheel.slot_of(5 + 10 * ExpiryWheel::kSlots));

    EXPECT_EQ(wheel.take_due(20).size(), 1u);  // first call: every slot, only due entries
    EXPECT_EQ(wheel.take_due(26).size(), 0u);  // 27 lies later in the same tick
    EXPECT_EQ(wheel.take_due(27).size(), 1u);  // so that tick is visited again
    EXPECT_EQ(wheel.size(), 1u);
    EXPECT_EQ(wheel.take_due(5 + 10 * ExpiryWheel::kSlots).size(), 1u);
    EXPECT_EQ(wheel.size(), 0u);
}

struct SweepFixture {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    LeaseManager leases{LeaseManagerOptions{.events = sink}};
};

TEST(LeaseSweep, RemovesOnlyAfterTheGrace) {
    metric_hooks::install({count_expired});
    g_expired_hook = 0;
    SweepFixture f;
    auto ex = f.leases.acquire_exclusive(0, 1, session(1), 1, secs(1), false, std::nullopt, std::nullopt);
    auto sh = f.leases.acquire_shared(0, 2, session(1), 9, secs(1), false, std::nullopt);
    ASSERT_TRUE(ex && sh);

    EXPECT_EQ(f.leases.sweep(ex->expires_at + kGrace - 1), 0u);
    // Within the grace the expired lease still renews, releases and blocks nothing.
    EXPECT_TRUE(f.leases.exclusive_lease(1));
    EXPECT_EQ(f.leases.shared_count(2), 1u);

    EXPECT_EQ(f.leases.sweep(ex->expires_at + kGrace), 2u);
    EXPECT_FALSE(f.leases.exclusive_lease(1));
    EXPECT_EQ(f.leases.shared_record_count(), 0u);
    EXPECT_EQ(f.leases.wheel().size(), 0u);
    // Tokens keep rising after the sweep.
    EXPECT_EQ(f.leases.current_token(1), 1u);
    auto next = f.leases.acquire_exclusive(ex->expires_at + kGrace, 1, session(2), 1, secs(1), false, std::nullopt,
                                           std::nullopt);
    EXPECT_EQ(next->fencing_token, 2u);

    auto released = f.sink->of<LeaseReleased>();
    ASSERT_EQ(released.size(), 2u);
    for (const auto& r : released) EXPECT_EQ(r.trigger, ReleaseTrigger::Expiry);
    EXPECT_EQ(g_expired_hook.load(), 2u);
    metric_hooks::install({});
}

TEST(LeaseSweep, RenewedAndTakenOverLeasesFollowTheirNewExpiry) {
    SweepFixture f;
    auto renewed = f.leases.acquire_exclusive(0, 1, session(1), 1, secs(1), false, std::nullopt, std::nullopt);
    auto shared = f.leases.acquire_shared(0, 2, session(1), 9, secs(1), false, std::nullopt);
    auto old = f.leases.acquire_exclusive(0, 3, session(1), 1, secs(1), false, std::nullopt, std::nullopt);
    ASSERT_TRUE(renewed && shared && old);
    ASSERT_TRUE(f.leases.renew(30 * kSecond, 1, 1, session(1), renewed->fencing_token, secs(10)));
    ASSERT_TRUE(f.leases.renew(30 * kSecond, 2, 9, session(1), shared->fencing_token, secs(10)));
    auto successor =
        f.leases.acquire_exclusive(30 * kSecond, 3, session(2), 1, secs(10), false, std::nullopt, std::nullopt);
    ASSERT_TRUE(successor);

    // The original deadlines are due, but every lease now expires at 40 s.
    EXPECT_EQ(f.leases.sweep(kSecond + kGrace), 0u);
    EXPECT_TRUE(f.leases.exclusive_lease(1));
    EXPECT_EQ(f.leases.shared_count(2), 1u);
    EXPECT_EQ(f.leases.exclusive_lease(3), *successor);

    EXPECT_EQ(f.leases.sweep(40 * kSecond + kGrace - 1), 0u);
    EXPECT_EQ(f.leases.sweep(40 * kSecond + kGrace), 3u);
    EXPECT_EQ(f.leases.exclusive_count(), 0u);
    EXPECT_EQ(f.leases.wheel().size(), 0u);
}

TEST(LeaseSweep, ReleasedAndTakenOverLeasesLeaveTheWheelAtTheirExpiry) {
    SweepFixture f;
    auto released = f.leases.acquire_exclusive(0, 1, session(1), 1, secs(1), false, std::nullopt, std::nullopt);
    auto old = f.leases.acquire_exclusive(0, 2, session(1), 1, secs(1), false, std::nullopt, std::nullopt);
    ASSERT_TRUE(released && old);
    f.leases.release(1, 1, released->fencing_token);
    ASSERT_TRUE(f.leases.acquire_exclusive(kSecond, 2, session(2), 1, secs(30), false, std::nullopt, std::nullopt));
    EXPECT_EQ(f.leases.wheel().size(), 3u);
    EXPECT_EQ(f.leases.sweep(kSecond), 0u);
    EXPECT_EQ(f.leases.wheel().size(), 1u);             // the successor's entry
    EXPECT_EQ(f.sink->of<LeaseReleased>().size(), 1u);  // the explicit release only
}

// Endless kind-9 grants on one record: what is stored stays within the grants of the TTL
// plus the grace, and everything goes once they are over.
TEST(LeaseSweep, SharedGrantsStayBounded) {
    LeaseManager leases;
    const int64_t step = 20'000;  // a grant every 20 ms
    const size_t bound = static_cast<size_t>((kSecond + kGrace + 2 * kSecond) / step);
    size_t most = 0;
    int64_t now = 0;
    for (int i = 0; i < 8'000; ++i, now += step) {
        ASSERT_TRUE(leases.acquire_shared(now, 5, session(1), 9, secs(1), false, std::nullopt));
        if (now % kSecond == 0) leases.sweep(now);
        most = std::max(most, leases.shared_count(5));
        ASSERT_EQ(leases.wheel().size(), leases.shared_count(5));  // one entry per stored lease
    }
    EXPECT_LE(most, bound);
    leases.sweep(now + kSecond + kGrace);
    EXPECT_EQ(leases.shared_record_count(), 0u);
    EXPECT_EQ(leases.wheel().size(), 0u);
}

// Renewals race a sweep that finds every lease due: a renewal that succeeded keeps its lease,
// one that came too late finds it gone, and unrenewed leases all go.
TEST(LeaseSweep, SweepRacingRenewalsKeepsRenewedLeases) {
    LeaseManager leases;
    constexpr uint64_t kRecords = 2000;
    for (uint64_t rid = 1; rid <= kRecords; ++rid)
        ASSERT_TRUE(leases.acquire_exclusive(0, rid, session(1), 1, secs(1), false, std::nullopt, std::nullopt));
    const int64_t now = kSecond + kGrace;
    std::vector<char> renewed(kRecords + 1, 0);
    std::latch start(2);
    std::thread renewer([&] {
        start.arrive_and_wait();
        for (uint64_t rid = 2; rid <= kRecords; rid += 2)
            renewed[rid] = leases.renew(now, rid, 1, session(1), 1, secs(5)).has_value();
    });
    start.arrive_and_wait();
    leases.sweep(now);
    renewer.join();
    size_t kept = 0;
    for (uint64_t rid = 1; rid <= kRecords; ++rid) {
        bool stored = leases.exclusive_lease(rid).has_value();
        EXPECT_EQ(stored, renewed[rid] != 0) << rid;
        kept += stored;
    }
    // The renewed ones are swept by their new expiry.
    EXPECT_EQ(leases.sweep(now + 5 * kSecond + kGrace), kept);
    EXPECT_EQ(leases.exclusive_count(), 0u);
}

TEST(LeaseSweeper, TimerSweepsOnTheInjectedClock) {
    auto runtime = rt::Runtime::build({.io_threads = 1, .cheap_threads = 1});
    ASSERT_TRUE(runtime);
    auto leases = std::make_shared<LeaseManager>(LeaseManagerOptions{.wheel_tick_micros = 1000, .events = nullptr});
    std::atomic<int64_t> clock{0};
    std::atomic<int> reads{0};
    ASSERT_TRUE(leases->acquire_exclusive(0, 1, session(1), 1, secs(1), false, std::nullopt, std::nullopt));
    auto sweeper = spawn_lease_sweeper(*runtime, leases, [&] {
        reads.fetch_add(1);
        return clock.load();
    });
    clock = kSecond + kGrace - 1;
    int seen = reads.load();
    ASSERT_TRUE(eventually([&] { return reads.load() >= seen + 2; }));  // a whole sweep ran at this time
    EXPECT_EQ(leases->exclusive_count(), 1u);
    clock = kSecond + kGrace;
    EXPECT_TRUE(eventually([&] { return leases->exclusive_count() == 0; }));
    sweeper.stop();
    runtime->shutdown();
}

}  // namespace
}  // namespace orvanel::coord
