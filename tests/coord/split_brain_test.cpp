// Split-brain audit: grouping claims by term, the tie-break, the WARN event, and the audit
// task on the runtime (suspension, and a stop that reaches a cycle waiting on its observer).
#include "coord/split_brain.h"

#include <gtest/gtest.h>

#include <atomic>

#include "coord/split_brain_audit.h"
#include "core/log.h"
#include "support/eventually.h"

namespace orvanel::coord {
namespace {

using orvanel::testing::eventually;
using namespace std::chrono_literals;
using Claims = std::vector<LeaderClaim>;

// A claim lists the claimant, the term, the leader it names and its standing. A split needs two
// different nonzero leaders within one term, whoever claims them. Leaders come out in ascending
// order whatever the claim order: term 9 names 3, 1, 4 and yields {1, 3, 4}.
TEST(SplitBrain, Grouping) {
    struct Case {
        const char* name;
        Claims claims;
        std::vector<SplitBrain> splits;
    } cases[] = {
        {"two leaders", {{1, 5, 1, 10}, {2, 5, 2, 12}}, {{5, {1, 2}}}},
        {"crossed claims", {{1, 4, 2, 0}, {2, 4, 1, 0}}, {{4, {1, 2}}}},
        {"same leader twice", {{1, 4, 2, 0}, {2, 4, 2, 0}}, {}},
        {"leader 0 ignored", {{1, 4, 0, 0}, {2, 4, 2, 0}}, {}},
        {"different terms", {{1, 4, 1, 0}, {2, 5, 2, 0}}, {}},
        {"no claims", {}, {}},
        {"two terms, ascending",
         {{3, 9, 3, 0}, {1, 9, 1, 0}, {2, 2, 2, 0}, {1, 2, 1, 0}, {4, 9, 4, 0}},
         {{2, {1, 2}}, {9, {1, 3, 4}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(group_leader_claims_by_term(c.claims), c.splits) << c.name;
}

// A local node named as a leader in a split is judged by its own claim's standing against the best
// in that term, and counts as 0 without one. With 10 against 12 it loses; on equal standing the
// smallest named leader id wins. Losing any one term is enough to suspend, even if another is won.
TEST(SplitBrain, AuditSuspendsOnlyANamedLoser) {
    const Claims unequal = {{1, 5, 1, 10}, {2, 5, 2, 12}};
    const Claims tied = {{1, 5, 1, 10}, {2, 5, 2, 10}};
    struct Case {
        const char* name;
        Claims claims;
        uint64_t local;
        bool suspended;
    } cases[] = {
        {"lower standing loses", unequal, 1, true},
        {"higher standing wins", unequal, 2, false},
        {"tie: the larger id loses", tied, 2, true},
        {"tie: the smaller id wins", tied, 1, false},
        {"not named: never suspended", unequal, 3, false},
        {"no own claim, others at 0: smaller id decides", {{3, 6, 1, 0}, {4, 6, 2, 0}}, 2, true},
        {"no own claim, others at 0: smallest keeps", {{3, 6, 1, 0}, {4, 6, 2, 0}}, 1, false},
        {"a leader-0 claim still counts for best", {{1, 5, 1, 10}, {2, 5, 2, 3}, {7, 5, 0, 11}}, 1, true},
        {"own first claim counts", {{1, 5, 1, 20}, {1, 5, 1, 1}, {2, 5, 2, 12}}, 1, false},
        // One term won, another lost: judging one pick only could miss the loss forever.
        {"lost in the later term", {{1, 3, 1, 9}, {2, 3, 2, 1}, {1, 8, 1, 1}, {2, 8, 2, 9}}, 1, true},
        {"lost in the earlier term", {{1, 3, 1, 1}, {2, 3, 2, 9}, {1, 8, 1, 9}, {2, 8, 2, 1}}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fence, since a suspension outlasts the audit that set it and
        // would leak into the next case.
        FenceState fence(c.local, 5);
        audit_leader_claims(c.claims, fence);
        EXPECT_EQ(fence.suspended.load(), c.suspended);
    }
}

// The three audits log 1 + 2 + 0 events: term 5, then terms 5 and 6, then none for the empty
// claims. Node 1 loses term 5 with 10 against 12, and the final audit without any split does not
// lift its suspension.
TEST(SplitBrain, EachSplitIsLoggedEveryCycleAndSuspensionStays) {
    log::ScopedCapture capture;
    FenceState fence(1, 5);
    audit_leader_claims(Claims{{1, 5, 1, 10}, {2, 5, 2, 12}}, fence);
    audit_leader_claims(Claims{{1, 5, 1, 10}, {2, 5, 2, 12}, {3, 6, 3, 0}, {4, 6, 4, 0}}, fence);
    audit_leader_claims(Claims{}, fence);
    EXPECT_TRUE(fence.suspended.load());
    auto events = capture.find("split brain detected");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, kRaftFencingLogTarget);
    // The term must be logged as a number; the comparison with "5" below would not tell it from
    // text.
    EXPECT_TRUE(std::holds_alternative<uint64_t>(events[0].fields[0].value));
    EXPECT_EQ(events[0].field("term"), "5");
    EXPECT_EQ(events[0].field("leaders"), "[1, 2]");
    EXPECT_EQ(events[2].field("term"), "6");
    EXPECT_EQ(events[2].field("leaders"), "[3, 4]");
}

// Answers with the claims set by the test, or never when `silent`.
class ScriptedObserver : public LeaderObserver {
public:
    explicit ScriptedObserver(Claims claims, bool silent = false) : claims_(std::move(claims)), silent_(silent) {}
    void leader_claims(ClaimsReply reply) override {
        calls.fetch_add(1);
        if (silent_) {
            // Moving the reply into a member keeps it alive as long as the observer, so the audit
            // cycle stays pending instead of losing its callback when this call returns.
            held_ = std::move(reply);  // never answered while the test runs
            return;
        }
        reply(claims_);
    }
    // Atomic because the audit raises it on a runtime thread while the test thread polls it.
    std::atomic<int> calls{0};

private:
    Claims claims_;
    bool silent_;
    ClaimsReply held_;
};

rt::Runtime small_runtime() {
    // The observer and the audit share this small pool, so a cycle that never ended would hold up
    // the shutdown that the tests rely on.
    auto runtime = rt::Runtime::build({.io_threads = 1, .cheap_threads = 1, .blocking_min_threads = 1});
    // EXPECT_TRUE, because ASSERT_TRUE contains a plain return and does not compile in a function
    // that returns a value.
    EXPECT_TRUE(runtime);
    return std::move(*runtime);
}

TEST(SplitBrainAudit, SuspendsTheLosingNode) {
    auto runtime = small_runtime();
    auto fence = std::make_shared<FenceState>(1, 5);
    auto observer = std::make_shared<ScriptedObserver>(Claims{{1, 5, 1, 10}, {2, 5, 2, 12}});
    auto audit = spawn_split_brain_audit(runtime, observer, fence, 1ms);
    EXPECT_TRUE(eventually([&] { return fence->suspended.load(); }));
    // A second call shows that the audit keeps its period after a cycle has found a split.
    EXPECT_TRUE(eventually([&] { return observer->calls.load() >= 2; }));  // cycles go on
    audit.stop();
    runtime.shutdown();
}

TEST(SplitBrainAudit, StopReachesACycleWaitingOnItsObserver) {
    auto runtime = small_runtime();
    auto fence = std::make_shared<FenceState>(1, 5);
    auto observer = std::make_shared<ScriptedObserver>(Claims{}, /*silent=*/true);
    auto audit = spawn_split_brain_audit(runtime, observer, fence, 1ms);
    // Waits until the observer has been asked, so that stop() meets a cycle already under way and
    // not one that has yet to start.
    ASSERT_TRUE(eventually([&] { return observer->calls.load() == 1; }));
    audit.stop();
    // Joins the runtime's threads: hangs if the cycle still waits.
    runtime.shutdown();
    // The count is final once the threads are joined. It is still 1 despite the 1 ms period,
    // because no new cycle starts while one waits for its reply.
    EXPECT_EQ(observer->calls.load(), 1);
    EXPECT_FALSE(fence->suspended.load());
}

}  // namespace
}  // namespace orvanel::coord
