// The lease replies: holder, refusals, duration range and metric labels.
#include <gtest/gtest.h>

#include "api/lease.h"
#include "wire/hex.h"

namespace orvanel::api {
namespace {

using wire::testing::to_hex;

// Checks the rules for granting a lease and the replies built from one. Durations from 1'000'000
// to 60'000'000 pass, both ends included, and the neighbours just outside fail.
TEST(ReplyFill, LeaseRules) {
    for (uint64_t ok : {1'000'000ull, 30'000'000ull, 60'000'000ull}) EXPECT_TRUE(lease_duration_in_range(ok)) << ok;
    for (uint64_t bad : {0ull, 999'999ull, 60'000'001ull}) EXPECT_FALSE(lease_duration_in_range(bad)) << bad;

    // A plain rejection carries its reason and nothing else: no holder, and detail code 0.
    auto stale = std::get<LeaseRejected>(lease_rejected_reply(LeaseRejectReason::StateStale).outcome);
    EXPECT_EQ(stale.reason, 3);
    EXPECT_FALSE(stale.holder);
    EXPECT_EQ(stale.detail_code, 0);

    coord::Lease l;
    l.session_id[15] = 0x42;
    l.subject_rid = Rid::make(5, 1).raw();
    l.intent_kind = 200;
    l.acquired_at = 11;
    l.expires_at = 22;
    l.fencing_token = 33;
    LeaseInfo info = lease_reply_from_lease(l);
    EXPECT_EQ(info.session_id, id_bytes(l.session_id));
    EXPECT_EQ(info.subject_rid, Rid::make(5, 1).raw());
    EXPECT_EQ(info.intent_kind, 200u);
    EXPECT_EQ(info.acquired_at_micros, 11u);
    EXPECT_EQ(info.expires_at_micros, 22u);
    EXPECT_EQ(info.fencing_token, 33u);
    EXPECT_FALSE(info.renewable);
    // A parent id of zero means no parent and is sent as empty bytes, not as sixteen zeros. A real
    // parent goes out with its high half first.
    EXPECT_TRUE(info.parent_intent_ulid.empty());
    // a parent id of 1 was sent as fifteen zero bytes and then 01
    l.parent_intent_ulid = U128{1, 0};
    EXPECT_EQ(to_hex(lease_reply_from_lease(l).parent_intent_ulid), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01");
}

}  // namespace
}  // namespace orvanel::api
