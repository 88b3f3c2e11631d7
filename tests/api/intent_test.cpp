// PublishIntent and GetNodeState: the intent conversion and the node-state reply.
#include <gtest/gtest.h>

#include <vector>

#include "api/intent.h"
#include "convert_cases.h"
#include "wire/hex.h"

namespace orvanel::api {
namespace {

using wire::testing::to_hex;

// Checks the conversion of a published intent and the reply that describes a node's state. Intent
// kinds 1 to 9 are the range that convert_intent lets through, tested at its edges. For the reply,
// node_state_reply copies a snapshot into wire fields and sends the kinds of its lease and intents
// through node_state_wire_kind.
TEST(Convert, Intent) {
    auto intent = [](uint32_t kind) { return wire::Intent{"a", kind, {4, 5}, {"touched"}}; };
    std::vector<Case<wire::Intent, IntentInput>> cases = {
        {"intent 0", intent(0), refused("bad intent 0")},
        {"intent 10", intent(10), refused("bad intent 10")},
        {"touched properties dropped", intent(9), IntentInput{"a", {Rid(4), Rid(5)}, 9}},
    };
    run(cases, [](const wire::Intent& r) { return convert_intent(r); });
}

TEST(ReplyFill, NodeStateKindTable) {
    // The table is a permutation, not an offset: 0 and 1 become 2 and 1, 3 becomes 5 and 7 becomes
    // 0. A new kind needs its own entry.
    const uint32_t expected[10] = {2, 1, 3, 5, 4, 6, 7, 0, 8, 9};
    for (uint8_t k = 0; k < 10; ++k) EXPECT_EQ(node_state_wire_kind(k), expected[k]) << int(k);
}

TEST(ReplyFill, NodeStateFromSnapshot) {
    coord::NodeStateSnapshot s;
    // The snapshot's lease has no subject and no acquisition time, so the reply takes the subject
    // from its first argument, 1234, and leaves the time at 0.
    s.lease = coord::NodeStateSnapshot::Lease{{}, 7, 500, 6};  // kind 7 maps to 0
    s.lease->session_id.fill(0xAB);
    s.intents = {{"agent", 0, {"p1", "p2"}}, {"b", 3, {}}};
    s.anchor = coord::NodeStateSnapshot::Anchor{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 99};
    s.word_a = 1;
    s.code = 200;
    s.word_b = 2;
    s.ids = {Id16{}, Id16{1}};
    s.summary = coord::NodeStateSnapshot::Summary{7, 0.5f, 3, 4};  // kind 7 not mapped

    NodeStateResponse r = node_state_reply(1234, &s);
    ASSERT_TRUE(r.current_lease);
    EXPECT_EQ(r.current_lease->session_id, Bytes(16, 0xAB));
    EXPECT_EQ(r.current_lease->subject_rid, 1234u);
    EXPECT_EQ(r.current_lease->acquired_at_micros, 0u);
    EXPECT_EQ(r.current_lease->expires_at_micros, 500u);
    EXPECT_EQ(r.current_lease->fencing_token, 6u);
    EXPECT_EQ(r.current_lease->intent_kind, 0u);
    EXPECT_FALSE(r.current_lease->renewable);
    ASSERT_EQ(r.intents.size(), 2u);
    // The strings land in the fourth member, the touched properties, and the rid list stays empty.
    // Kind 0 goes out as 2.
    EXPECT_EQ(r.intents[0], (wire::Intent{"agent", 2, {}, {"p1", "p2"}}));
    EXPECT_EQ(r.intents[1].intent, 5u);
    ASSERT_TRUE(r.marker);
    EXPECT_EQ(to_hex(r.marker->marker_id), "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");
    EXPECT_EQ(r.marker->marker_value, 99u);
    EXPECT_EQ(r.value_a, 1u);
    EXPECT_EQ(r.kind_code, 200);
    EXPECT_EQ(r.value_b, 2u);
    EXPECT_EQ(r.event_ids, (std::vector<Bytes>{Bytes(16, 0), id_bytes(Id16{1})}));
    ASSERT_TRUE(r.summary);
    EXPECT_EQ(*r.summary, (NodeStateSummary{7, 0.5f, 3, 4}));

    // no lease: an empty lease; no summary; no anchor: an empty marker
    s.lease.reset();
    s.summary.reset();
    s.anchor.reset();
    r = node_state_reply(1234, &s);
    // Without a lease even the subject rid stays unset; the reply still holds a lease object, but
    // a default one.
    EXPECT_EQ(*r.current_lease, LeaseInfo{});
    EXPECT_FALSE(r.summary);
    EXPECT_EQ(*r.marker, NodeStateMarker{});
}

}  // namespace
}  // namespace orvanel::api
