// Subscribe and the change feed: what each publisher puts into an event, how a subscription
// filter reads it and which events a document subscription passes.
#include <gtest/gtest.h>

#include <vector>

#include "api/feed.h"
#include "wire/hex.h"

namespace orvanel::api {
namespace {

using wire::testing::to_hex;

// Builds change-feed events with four publisher functions and checks both the bodies and who may
// see them. A publisher fills one member of the event variant and sets a cursor that goes with
// that body. The events then take two paths: SubscriptionFilter tests rids and intent codes taken
// from a SubscribeRequest, while doc_update_for picks out the updates of a single document.
TEST(ReplyFill, ChangeFeedPublishers) {
    RecordedEpisode ep{U128{5, 6}, 3, ConflictClass::C, "actor", 2, {Rid(7), Rid(8)}, {0xCA, 0xFE}};
    SubscribeEvent e = episode_recorded_event(ep, 1000);
    const auto& body = std::get<SubscribeEvent::kEpisodeRecorded>(e.event);
    EXPECT_EQ(body.episode_id, u128_le_bytes(U128{5, 6}));
    EXPECT_EQ(e.cursor, body.episode_id);
    EXPECT_EQ(body.sequence, 3u);
    EXPECT_EQ(body.conflict_class, 3);
    EXPECT_EQ(body.actor, "actor");
    EXPECT_EQ(body.intent, 2u);
    EXPECT_EQ(body.subject_rids, (std::vector<uint64_t>{7, 8}));
    EXPECT_EQ(body.recorded_at_micros, 1000u);
    EXPECT_EQ(body.payload, (Bytes{0xCA, 0xFE}));

    // Rid::make(1, 5) puts 1 at bit 48 and 5 in the low bits, so the little-endian cursor reads
    // 05, five zeros, 01, 00. The time -1 wraps into the unsigned field instead of being clamped.
    SubscribeEvent rc = record_created_event(Rid::make(1, 5), 5, -1);
    const auto& created = std::get<SubscribeEvent::kRecordCreated>(rc.event);
    EXPECT_EQ(created.valid_at, UINT64_MAX);  // as sent
    EXPECT_EQ(created.type_id, 0u);
    EXPECT_EQ(to_hex(rc.cursor), "05 00 00 00 00 00 01 00");
    EXPECT_EQ(created.rid_bytes, rc.cursor);

    // The cursor comes from the third argument, not the second: 258 is 0x0102, hence 02 01 and six
    // zeros.
    SubscribeEvent doc = doc_updated_event(Bytes(16, 1), 9, 258, {1, 2}, 44);
    EXPECT_EQ(to_hex(doc.cursor), "02 01 00 00 00 00 00 00");
    EXPECT_EQ(std::get<SubscribeEvent::kDocUpdated>(doc.event).published_at_micros, 44u);

    SubscribeEvent cr = conflict_resolved_event({}, 6, 2, U128{1, 0});
    const auto& resolved = std::get<SubscribeEvent::kConflictResolved>(cr.event);
    EXPECT_TRUE(resolved.session_id.empty());
    EXPECT_EQ(resolved.action, 2);
    EXPECT_EQ(cr.cursor, resolved.outcome_ulid);
    EXPECT_EQ(cr.cursor.size(), 16u);
}

TEST(ReplyFill, SubscriptionFilter) {
    SubscribeEvent created = record_created_event(Rid(5), 1, 0);  // intent code 0
    RecordedEpisode ep;
    ep.intent = 4;
    ep.subject_rids = {Rid(7), Rid(9)};
    SubscribeEvent episode = episode_recorded_event(ep, 0);
    // The event built above holds its own converted rid list, so clearing the source leaves it
    // intact and gives a second episode with intent 4 and no rids.
    ep.subject_rids.clear();
    SubscribeEvent bare_episode = episode_recorded_event(ep, 0);
    SubscribeEvent doc = doc_updated_event(Bytes(16, 1), 1, 1, {}, 0);
    SubscribeEvent resolved = conflict_resolved_event({}, 7, 1, U128{});
    SubscribeEvent none;
    none.cursor = {1};

    // The flags tell which events the filter passes. An empty list sets no condition, a filled one
    // needs a common value, and two filled lists must both pass. {7} with {4} passes the episode
    // but not the bare one, which lacks the rid. Document updates and resolved conflicts fail any
    // filled list here.
    struct Case {
        const char* name;
        SubscriptionFilter filter;
        bool created, episode, bare_episode, doc, resolved;
    };
    for (const Case& c : std::vector<Case>{
             {"no lists: every member", {{}, {}}, true, true, true, true, true},
             {"rid of the record", {{5}, {}}, true, false, false, false, false},
             {"one of the subject rids", {{9}, {}}, false, true, false, false, false},
             {"intent 0 is what record creations carry", {{}, {0}}, true, false, false, false, false},
             {"the episode's intent", {{}, {4}}, false, true, true, false, false},
             {"another intent", {{}, {3}}, false, false, false, false, false},
             {"rid and intent both", {{7}, {4}}, false, true, false, false, false},
             {"rid passes, intent fails", {{5}, {4}}, false, false, false, false, false},
         }) {
        EXPECT_EQ(c.filter.matches(created), c.created) << c.name;
        EXPECT_EQ(c.filter.matches(episode), c.episode) << c.name;
        EXPECT_EQ(c.filter.matches(bare_episode), c.bare_episode) << c.name;
        EXPECT_EQ(c.filter.matches(doc), c.doc) << c.name;
        EXPECT_EQ(c.filter.matches(resolved), c.resolved) << c.name;
        // An event without a member is refused even when the filter has no lists.
        EXPECT_FALSE(c.filter.matches(none)) << c.name;
    }
}

// Rids keep their order and the duplicate 9. Intent codes turn into signed 32-bit numbers, so
// 0xFFFFFFFF becomes -1.
TEST(ReplyFill, SubscriptionFilterReadsRidsAndIntentCodesOnly) {
    SubscribeRequest request;
    request.rids = {9, 7, 9};
    request.type_ids = {3};
    request.actor_globs = {"a*"};
    request.intents = {wire::Intent{"x", 4, {}, {}}, wire::Intent{"", 0xFFFFFFFF, {}, {}}};
    request.channel_capacity = 1000;
    SubscriptionFilter f = SubscriptionFilter::from_request(request);
    EXPECT_EQ(f.rids, (std::vector<uint64_t>{9, 7, 9}));
    EXPECT_EQ(f.intents, (std::vector<int32_t>{4, -1}));
    SubscribeRequest type_ids_only;
    type_ids_only.type_ids = {3};
    EXPECT_TRUE(SubscriptionFilter::from_request(type_ids_only).matches(record_created_event(Rid(5), 1, 0)))
        << "type ids select nothing";
}

TEST(ReplyFill, YDocSubscribeItems) {
    Bytes a(16, 0xA), b(16, 0xB);
    SubscribeEvent for_a = doc_updated_event(a, 1, 2, {3}, 4);
    auto item = doc_update_for(for_a, a);
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, (YDocUpdateEvent{a, 1, 2, {3}, 4}));
    EXPECT_FALSE(doc_update_for(doc_updated_event(b, 1, 2, {3}, 4), a));
    // Equal ids are not enough: a 15-byte id yields nothing although both sides agree.
    EXPECT_FALSE(doc_update_for(doc_updated_event(Bytes(15, 0xA), 1, 2, {}, 4), Bytes(15, 0xA)));
    EXPECT_FALSE(doc_update_for(record_created_event(Rid(1), 1, 0), a));
    EXPECT_FALSE(doc_update_for(episode_recorded_event({}, 0), a));
    EXPECT_FALSE(doc_update_for(conflict_resolved_event({}, 1, 0, U128{}), a));
}

}  // namespace
}  // namespace orvanel::api
