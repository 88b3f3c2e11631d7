// Lease manager: TTL rule, grants, conflicts and take-overs, renewals, releases, fencing
// tokens and the fencing-token check.
#include "coord/lease_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "coord/fencing_token_check.h"
#include "core/log.h"
#include "lease_test_support.h"

namespace orvanel::coord {
namespace {

using namespace lease_testing;

// Gives each test its own lease manager, whose events land in a recording sink, and helpers that
// take a lease which must be granted. Time is an argument in microseconds, so tests step to an
// expiry without waiting. Tokens are counted per record, which is why literal token numbers can be
// expected.
struct Fixture {
    // Must stay declared before leases, whose initializer copies this pointer; members are
    // initialized in declaration order.
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    LeaseManager leases{LeaseManagerOptions{.events = sink}};

    Lease exclusive(int64_t now, uint64_t rid, uint8_t who, uint64_t ttl_s = 10) {
        auto got = leases.acquire_exclusive(now, rid, session(who), 1, secs(ttl_s), false, std::nullopt, std::nullopt);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. After a failure the caller gets a default Lease.
        EXPECT_TRUE(got.has_value());
        return got.value_or(Lease{});
    }
    Lease shared(int64_t now, uint64_t rid, uint8_t who, uint64_t ttl_s = 10) {
        auto got = leases.acquire_shared(now, rid, session(who), 9, secs(ttl_s), false, std::nullopt);
        EXPECT_TRUE(got.has_value());
        return got.value_or(Lease{});
    }
};

// Both bounds, 1 s and 60 s, are inclusive, and the comparison keeps nanoseconds: 60 s and 1 ns is
// refused although it truncates to exactly 60,000,000 microseconds.
TEST(LeaseTtl, RangeEdges) {
    struct Case {
        LeaseDuration ttl;
        bool granted;
    } cases[] = {
        {LeaseDuration::from_micros(999'999), false},
        {LeaseDuration::from_micros(1'000'000), true},
        {LeaseDuration::from_micros(60'000'000), true},
        {LeaseDuration::from_micros(60'000'001), false},
        {LeaseDuration{60, 1}, false},  // 60 s and 1 ns
        {LeaseDuration{59, 999'999'999}, true},
        {LeaseDuration{0, 999'999'999}, false},
        {LeaseDuration::from_micros(UINT64_MAX), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ttl.seconds) + "s " + std::to_string(c.ttl.nanos) + "ns");
        // A new manager per case, so that a token of 0 after a refusal shows that nothing was
        // drawn for the record.
        Fixture f;
        auto ex = f.leases.acquire_exclusive(0, 1, session(1), 1, c.ttl, false, std::nullopt, std::nullopt);
        auto sh = f.leases.acquire_shared(0, 2, session(1), 9, c.ttl, false, std::nullopt);
        EXPECT_EQ(ex.has_value(), c.granted);
        EXPECT_EQ(sh.has_value(), c.granted);
        if (!c.granted) {
            auto* refusal = std::get_if<TtlOutOfRange>(&ex.error());
            ASSERT_NE(refusal, nullptr);
            EXPECT_EQ(refusal->requested, c.ttl);
            EXPECT_EQ(refusal->minimum, kMinLeaseTtl);
            EXPECT_EQ(refusal->maximum, kMaxLeaseTtl);
            EXPECT_EQ(f.leases.current_token(1), 0u);  // refusals take no token
        }
    }
}

TEST(LeaseTtl, ExpiryAddsMicrosecondsTruncatingNanos) {
    Fixture f;
    auto got =
        f.leases.acquire_exclusive(1000, 1, session(1), 1, LeaseDuration{2, 1999}, true, U128{5, 0}, std::nullopt);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->acquired_at, 1000);
    // 1999 ns gives 1 whole microsecond and the other 999 ns are dropped, so the lease ends
    // 2,000,001 microseconds after 1000.
    EXPECT_EQ(got->expires_at, 1000 + 2 * kSecond + 1);
    EXPECT_TRUE(got->renewable);
    EXPECT_EQ(got->parent_intent_ulid, (U128{5, 0}));
}

// Tries the same record one microsecond before the expiry and then exactly at it. The conflict
// hands back the holder's full lease.
TEST(LeaseManager, ExclusiveConflictThenTakeOverAtExpiry) {
    Fixture f;
    Lease first = f.exclusive(0, 7, 1);
    EXPECT_EQ(first.fencing_token, 1u);

    auto blocked =
        f.leases.acquire_exclusive(first.expires_at - 1, 7, session(2), 3, secs(5), false, std::nullopt, std::nullopt);
    ASSERT_FALSE(blocked);
    ASSERT_TRUE(std::holds_alternative<LeaseConflict>(blocked.error()));
    EXPECT_EQ(std::get<LeaseConflict>(blocked.error()).holder, first);

    // expires_at == now counts as expired: taken over in place with the next token.
    auto taken =
        f.leases.acquire_exclusive(first.expires_at, 7, session(2), 3, secs(5), false, std::nullopt, std::nullopt);
    ASSERT_TRUE(taken);
    // Token 2, not 3: the blocked attempt drew none.
    EXPECT_EQ(taken->fencing_token, 2u);
    EXPECT_EQ(f.leases.exclusive_lease(7), *taken);
    EXPECT_EQ(f.leases.exclusive_count(), 1u);
    EXPECT_EQ(f.sink->of<LeaseAcquired>().size(), 2u);
}

// The two kinds are not symmetric: a shared request is checked against the record's exclusive
// lease, but an exclusive one is not checked against shared leases. Both draw from the same
// counter of the record, hence tokens 1, 2 and 3 here.
TEST(LeaseManager, SharedAgainstExclusive) {
    Fixture f;
    Lease ex = f.exclusive(0, 7, 1, 5);
    auto refused = f.leases.acquire_shared(ex.expires_at - 1, 7, session(2), 9, secs(5), false, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<LeaseConflict>(refused.error()).holder, ex);

    // Granted once the exclusive lease expired, although its entry is still stored.
    Lease sh = f.shared(ex.expires_at, 7, 2);
    EXPECT_EQ(sh.fencing_token, 2u);
    EXPECT_TRUE(f.leases.exclusive_lease(7).has_value());

    // An exclusive grant does not look at live shared leases.
    Lease ex2 = f.exclusive(ex.expires_at, 7, 3);
    EXPECT_EQ(ex2.fencing_token, 3u);
    EXPECT_EQ(f.leases.shared_count(7), 1u);
}

// A repeated grant to the same session is neither merged nor refused; the token is what tells the
// two leases apart.
TEST(LeaseManager, OneSessionTwoSharedLeasesConsecutiveTokens) {
    Fixture f;
    Lease a = f.shared(0, 4, 1);
    Lease b = f.shared(0, 4, 1);
    EXPECT_EQ(b.fencing_token, a.fencing_token + 1);
    EXPECT_EQ(f.leases.shared_count(4), 2u);
}

TEST(LeaseManager, ExpectedGenerationIsStale) {
    Fixture f;
    // The last argument is the generation the caller expects. Nothing has set one for this record,
    // so the actual value is reported as 0.
    auto got = f.leases.acquire_exclusive(0, 1, session(1), 1, secs(5), false, std::nullopt, 5);
    ASSERT_FALSE(got);
    auto* stale = std::get_if<StateStale>(&got.error());
    ASSERT_NE(stale, nullptr);
    EXPECT_EQ(stale->expected, 5u);
    EXPECT_EQ(stale->actual, 0u);
    // Expected generation 0 matches the missing one.
    EXPECT_TRUE(f.leases.acquire_exclusive(0, 1, session(1), 1, secs(5), false, std::nullopt, 0));
}

TEST(LeaseManager, RenewOutcomes) {
    Fixture f;
    Lease ex = f.exclusive(0, 1, 1, 5);
    Lease sh = f.shared(0, 2, 1, 5);
    // For an exclusive lease the token is compared before the session, so a wrong token from
    // another session reports the stale token. For a shared lease the token is the lookup key, so
    // a wrong one is not found rather than stale. A shared miss reports kind 9 even when 12 was
    // passed, while an exclusive miss reports the kind passed.
    struct Case {
        const char* name;
        uint64_t rid;
        uint8_t kind;
        uint8_t who;
        FencingToken token;
        RenewError expected;
    } refusals[] = {
        {"wrong token, own session", 1, 1, 1, ex.fencing_token + 1,
         RenewStaleToken{ex.fencing_token, ex.fencing_token + 1}},
        {"wrong token, other session", 1, 1, 2, 99, RenewStaleToken{ex.fencing_token, 99}},
        {"right token, other session", 1, 4, 2, ex.fencing_token, RenewSessionMismatch{}},
        {"no exclusive lease", 3, 2, 1, 1, RenewNotFound{2, 3}},
        {"shared, no such token", 2, 9, 1, 99, RenewNotFound{9, 2}},
        {"shared, no list", 5, 12, 1, 1, RenewNotFound{9, 5}},
        {"shared, other session", 2, 9, 2, sh.fencing_token, RenewSessionMismatch{}},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        auto got = f.leases.renew(1, c.rid, c.kind, session(c.who), c.token, secs(5));
        ASSERT_FALSE(got);
        // The index says which refusal came back; the blocks below compare the fields of those
        // that carry any.
        EXPECT_EQ(got.error().index(), c.expected.index());
        if (auto* s = std::get_if<RenewStaleToken>(&got.error())) {
            EXPECT_EQ(s->expected, std::get<RenewStaleToken>(c.expected).expected);
            EXPECT_EQ(s->presented, std::get<RenewStaleToken>(c.expected).presented);
        }
        if (auto* n = std::get_if<RenewNotFound>(&got.error())) {
            EXPECT_EQ(n->intent_kind, std::get<RenewNotFound>(c.expected).intent_kind);
            EXPECT_EQ(n->subject_rid, std::get<RenewNotFound>(c.expected).subject_rid);
        }
    }
    EXPECT_TRUE(f.sink->of<LeaseRenewed>().empty());

    // An expired lease still stored renews like a live one.
    auto renewed = f.leases.renew(ex.expires_at + 10 * kSecond, 1, 1, session(1), ex.fencing_token, secs(3));
    ASSERT_TRUE(renewed);
    // The new expiry counts from the time of the renewal, not from the old expiry: 10 s past it
    // plus a 3 s TTL gives 13 s.
    EXPECT_EQ(*renewed, ex.expires_at + 13 * kSecond);
    EXPECT_EQ(f.leases.exclusive_lease(1)->expires_at, *renewed);
    EXPECT_TRUE(f.leases.renew(0, 2, 9, session(1), sh.fencing_token, secs(2)));
    EXPECT_EQ(f.sink->of<LeaseRenewed>().size(), 2u);
}

// The kind passed to release only selects between the exclusive lease and the shared list. It need
// not equal the kind of the grant: a lease taken as 1 goes with 5, and one taken as 9 goes with
// 10.
TEST(LeaseManager, ReleaseRules) {
    Fixture f;
    Lease ex = f.exclusive(0, 1, 1);
    // A wrong token removes nothing and sends no event.
    EXPECT_FALSE(f.leases.release(1, 1, ex.fencing_token + 1));
    EXPECT_TRUE(f.sink->of<LeaseReleased>().empty());
    // Token 0 takes it whatever its token; the session is never compared.
    auto gone = f.leases.release(1, 5, 0);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone, ex);
    EXPECT_EQ(f.leases.exclusive_count(), 0u);
    auto released = f.sink->of<LeaseReleased>();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].trigger, ReleaseTrigger::Explicit);
    // The token outlives the lease.
    EXPECT_EQ(f.leases.current_token(1), ex.fencing_token);

    // Three holders on one record: b leaves by its token from the middle, then token 0 takes a and
    // c in turn, and a further release finds nothing.
    Lease a = f.shared(0, 2, 1);
    Lease b = f.shared(0, 2, 2);
    Lease c = f.shared(0, 2, 3);
    EXPECT_FALSE(f.leases.release(2, 9, 99));
    EXPECT_EQ(f.leases.release(2, 9, b.fencing_token), b);
    EXPECT_EQ(f.leases.release(2, 10, 0), a);  // token 0: the first in grant order
    EXPECT_EQ(f.leases.release(2, 9, 0), c);
    EXPECT_FALSE(f.leases.release(2, 9, 0));
    // A record stops being counted once its last shared lease is gone.
    EXPECT_EQ(f.leases.shared_record_count(), 0u);
}

TEST(LeaseManager, FencingTokenCheck) {
    Fixture f;
    // No lease ever on the record.
    EXPECT_EQ(fencing_token_refusal(f.leases, 42, 3), "no active lease on rid 42 but caller presented fencing token 3");
    // Draws tokens 1 to 5 without granting a lease: the check compares with the record's latest
    // token, not with a stored lease. Token 0 skips the comparison, and any other value must be
    // equal, so 6 is refused just like 4.
    for (int i = 0; i < 5; ++i) f.leases.next_fencing_token(9);
    struct Case {
        FencingToken token;
        std::optional<std::string> refusal;
    } cases[] = {
        {0, std::nullopt},
        {5, std::nullopt},
        {4, "stale fencing token: expected 5, got 4"},
        {6, "stale fencing token: expected 5, got 6"},
    };
    for (const Case& c : cases) EXPECT_EQ(fencing_token_refusal(f.leases, 9, c.token), c.refusal) << c.token;

    // After the release the released lease's token still passes.
    Lease ex = f.exclusive(0, 11, 1);
    f.leases.release(11, 1, ex.fencing_token);
    EXPECT_EQ(fencing_token_refusal(f.leases, 11, ex.fencing_token), std::nullopt);
}

TEST(LeaseManager, WarnsNearTokenWrap) {
    // Must exist before the tokens are drawn, since the test reads the warnings from it.
    log::ScopedCapture capture;
    Fixture f;
    f.leases.next_fencing_token(1);
    EXPECT_TRUE(capture.find("fencing token approaching u64::MAX").empty());
    // The first token above u64::MAX - 1025 warns.
    FencingCounters counters;
    // One below the threshold, so the next token equals it and stays silent, and the one after is
    // the first to warn.
    counters.set_for_test(3, kFencingWarnAbove - 1);
    EXPECT_EQ(counters.next(3), kFencingWarnAbove);
    EXPECT_TRUE(capture.find("fencing token approaching u64::MAX").empty());
    EXPECT_EQ(counters.next(3), kFencingWarnAbove + 1);
    auto warned = capture.find("fencing token approaching u64::MAX");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].target, kFencingLogTarget);
    EXPECT_EQ(warned[0].field("rid"), "3");
    EXPECT_EQ(warned[0].field("token"), std::to_string(kFencingWarnAbove + 1));
}

// Threads race for one record on a shared clock; the winner moves the clock to its lease's
// expiry, so every grant is a take-over. At no instant may two grants be live.
TEST(LeaseManager, RacingThreadsOneLiveHolderTokensRiseByOne) {
    LeaseManager leases;
    std::atomic<int64_t> clock{0};
    std::mutex mu;
    std::vector<Lease> grants;
    std::vector<std::thread> threads;
    for (uint8_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // May be out of date by the time of the call. The attempt then meets the new
                // holder's unexpired lease, is refused and uses up one round.
                int64_t now = clock.load();
                auto got = leases.acquire_exclusive(now, 1, session(t), 1, secs(1), false, std::nullopt, std::nullopt);
                if (!got) continue;
                {
                    std::lock_guard lock(mu);
                    grants.push_back(*got);
                }
                // Stored only after the grant is recorded. Until then every other thread reads a
                // time before this lease's expiry and is refused, so the clock never moves back.
                clock.store(got->expires_at);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::sort(grants.begin(), grants.end(),
              [](const Lease& a, const Lease& b) { return a.fencing_token < b.fencing_token; });
    // Without any grant the loop below would check nothing and pass.
    ASSERT_FALSE(grants.empty());
    for (size_t i = 0; i < grants.size(); ++i) {
        // After sorting, a duplicate or skipped token shows up as a mismatch with its position:
        // the first grant holds 1, the second 2.
        ASSERT_EQ(grants[i].fencing_token, i + 1);
        if (i > 0) {
            ASSERT_GE(grants[i].acquired_at, grants[i - 1].expires_at) << "two live holders at token " << i + 1;
        }
    }
    // As many tokens as grants: the refused attempts drew none.
    EXPECT_EQ(leases.current_token(1), grants.size());
}

}  // namespace
}  // namespace orvanel::coord
