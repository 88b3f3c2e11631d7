// The token buckets on an injected clock: exact waits, refills, the shared anonymous bucket,
// the bound on the table and the labels that refusals are counted under.
#include "layers/rate_limiter.h"

#include <gtest/gtest.h>

#include <random>

#include "layers/metric_set.h"

namespace orvanel::layers {
namespace {

using std::chrono::milliseconds;

// The function from fn() reads now through this, so a test moves time for a limiter by assigning
// to now. It also means the FakeClock must stay in place and outlive every limiter built on it.
struct FakeClock {
    MonoClock::time_point now = MonoClock::time_point{} + std::chrono::hours(1);
    RateLimiter::Clock fn() {
        return [this] { return now; };
    }
};

RateKey token(std::string_view prefix) {
    return RateKey{prefix};
}
const RateKey kAnon{};

TEST(RateLimiter, BurstZeroRefusesEveryCallWithTheFullWait) {
    // With burst 0 the bucket is empty for good, so each wait is the time one token takes, 1000 /
    // rate in milliseconds, rounded up. Rate 3 gives 333.3, so 334; rate 999 gives 1.001, so 2;
    // the largest rate still gives 1, never 0.
    const std::pair<uint32_t, uint64_t> cases[] = {{1, 1000}, {3, 334},  {10, 100},
                                                   {999, 2},  {1000, 1}, {4294967295u, 1}};
    for (auto [rate, wait] : cases) {
        FakeClock clock;
        RateLimiter limiter(rate, 0, clock.fn());
        EXPECT_EQ(limiter.check(kAnon), wait) << rate;
        clock.now += std::chrono::hours(1);
        EXPECT_EQ(limiter.check(kAnon), wait) << "idle time never fills a bucket past its burst: " << rate;
    }
}

TEST(RateLimiter, RefusalStatusCarriesTheSameWaitInTextAndMetadata) {
    FakeClock clock;
    RateLimiter limiter(10, 5, clock.fn());
    // The clock stands still, so these five calls spend the whole burst and the sixth must wait
    // for one new token: 1000 / 10 = 100 ms.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rate_limit_request(limiter, token("abc")), std::nullopt) << i;
    auto refused = rate_limit_request(limiter, token("abc"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, transport::Code::ResourceExhausted);
    EXPECT_EQ(refused->message, "rate limit exceeded; retry after 100ms");
    EXPECT_EQ(refused->metadata, (transport::Metadata{{"retry-after-ms", "100"}}));

    RateLimiter slow(1, 0, clock.fn());
    EXPECT_EQ(rate_limit_request(slow, kAnon)->message, "rate limit exceeded; retry after 1000ms");
}

// Rate 2, burst 1: the bucket refills half a token every 250 ms, and refusals spend nothing.
TEST(RateLimiter, RefillBetweenChecksAndFreeRefusals) {
    FakeClock clock;
    RateLimiter limiter(2, 1, clock.fn());
    EXPECT_EQ(limiter.check(token("k")), std::nullopt);
    EXPECT_EQ(limiter.check(token("k")), 500u);
    EXPECT_EQ(limiter.check(token("k")), 500u) << "a refusal does not push the next pass out";
    // At 2 tokens a second, 250 ms earn half a token. The missing half takes another 250 ms, which
    // is the wait expected next.
    clock.now += milliseconds(250);
    EXPECT_EQ(limiter.check(token("k")), 250u);
    clock.now += milliseconds(250);
    EXPECT_EQ(limiter.check(token("k")), std::nullopt);
    EXPECT_EQ(limiter.check(token("k")), 500u);

    // The last pass emptied the bucket at 500 ms, and this puts the clock at 100 ms. The later
    // step to 600 ms is then only 100 ms past the bucket's own time: 0.2 tokens earned, 0.8
    // missing, 400 ms to wait. Had the bucket taken over the earlier reading, 500 ms would have
    // counted and the call would have passed.
    clock.now -= milliseconds(400);  // a check that read the clock earlier but locked later
    EXPECT_EQ(limiter.check(token("k")), 500u) << "negative elapsed time adds nothing";
    clock.now += milliseconds(500);
    EXPECT_EQ(limiter.check(token("k")), 400u) << "the earlier reading did not move the bucket back";
}

TEST(RateLimiter, KeysShareBucketsOnlyWhenTheyAreEqual) {
    FakeClock clock;
    // Burst 1 on a frozen clock turns each answer into a test of identity: a pass means the key
    // met a fresh bucket, a refusal means it met one already spent.
    RateLimiter limiter(1, 1, clock.fn());
    EXPECT_EQ(limiter.check(kAnon), std::nullopt);
    EXPECT_EQ(limiter.check(token("anon")), 1000u) << "the token \"anon\" meets the anonymous bucket";
    EXPECT_EQ(limiter.check(token("other")), std::nullopt);
    EXPECT_EQ(limiter.check(token("")), std::nullopt) << "the empty token is a key of its own";
    EXPECT_EQ(limiter.bucket_count(), 3u);
}

TEST(RateLimiter, LabelsNeverShowTokenBytes) {
    FakeClock clock;
    // Burst 0 makes the very first check a refusal, which is what puts a series into the counter
    // at the end of this test.
    RateLimiter limiter(1, 0, clock.fn()), other(1, 0, clock.fn());
    EXPECT_EQ(limiter.label(kAnon), "anon");
    std::string label = limiter.label(token("secret-token"));
    EXPECT_EQ(label.size(), 16u);
    EXPECT_EQ(label.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(limiter.label(token("anon")), "anon");
    EXPECT_EQ(limiter.label(token("secret-token")), label) << "stable within one limiter";
    EXPECT_NE(other.label(token("secret-token")), label) << "each limiter draws its own key";

    ASSERT_TRUE(limiter.check(token("secret-token")));
    // check() counts the refusal itself, under the same text that label() returns, so a series can
    // be matched to a key without the token appearing in it.
    EXPECT_TRUE(orvanel_grpc_rate_limited_total().has_series({label, "rpc"}));
    EXPECT_FALSE(orvanel_grpc_rate_limited_total().has_series({"secret-token", "rpc"}));
}

// With the table full, a new key takes the place of the least recently checked bucket only
// once that one has refilled to burst (so no answer changes); until then new keys share one
// overflow bucket.
TEST(RateLimiter, FullTableEvictsOnlyRefilledBuckets) {
    FakeClock clock;
    // The last argument caps the table at two buckets, so a and b fill it and c is the first key
    // to overflow.
    RateLimiter limiter(1, 2, clock.fn(), 2);
    EXPECT_EQ(limiter.check(token("a")), std::nullopt);
    EXPECT_EQ(limiter.check(token("b")), std::nullopt);
    EXPECT_EQ(limiter.check(token("c")), std::nullopt);  // overflow: 2 -> 1
    EXPECT_EQ(limiter.check(token("d")), std::nullopt);  // overflow: 1 -> 0
    EXPECT_EQ(limiter.check(token("c")), 1000u) << "new keys share the overflow bucket";
    EXPECT_EQ(limiter.bucket_count(), 2u);

    clock.now += milliseconds(1000);  // a and b back at 2
    EXPECT_EQ(limiter.check(token("a")), std::nullopt) << "a kept its bucket (1 + 1 -> 2, then 1)";
    // The check of a just before this line made b the least recently checked. b spent one of its
    // two tokens at the start and earned it back in the 1000 ms, so dropping it loses nothing.
    EXPECT_EQ(limiter.check(token("e")), std::nullopt) << "b, refilled and oldest, made room";
    EXPECT_EQ(limiter.check(token("e")), std::nullopt);
    EXPECT_EQ(limiter.check(token("e")), 1000u) << "e has a bucket of its own now";
    // The overflow bucket refills like the others: empty before the clock moved, it earned one
    // token in 1000 ms, and b spends that one here. It is not part of bucket_count(), which stays
    // at 2.
    EXPECT_EQ(limiter.check(token("b")), std::nullopt) << "a, the oldest, is not refilled: b overflows";
    EXPECT_EQ(limiter.bucket_count(), 2u);
}

TEST(RateLimiter, RandomKeysStayBounded) {
    FakeClock clock;
    RateLimiter limiter(1000, 5, clock.fn());
    // A fixed seed gives the same keys on every run.
    std::mt19937_64 random(7);
    for (int i = 0; i < 200'000; ++i) {
        std::string key = std::to_string(random());
        (void)limiter.check(token(key));
        // A key seen once is one token short of its burst. At 1000 tokens a second a single
        // millisecond restores it, so each step makes the buckets of earlier keys evictable and
        // the full table keeps turning over.
        if (i % 1000 == 0) clock.now += milliseconds(1);
    }
    EXPECT_LE(limiter.bucket_count(), RateLimiter::kMaxBuckets);
    EXPECT_GT(limiter.bucket_count(), RateLimiter::kMaxBuckets / 2);
}

}  // namespace
}  // namespace orvanel::layers
