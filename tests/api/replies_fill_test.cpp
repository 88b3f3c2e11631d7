// The rules that fill the replies from engine values: times, counts, texts, visibility,
// traversal shapes, digests, node state, session ids, leases, episodes and change events.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "api/messages.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "support/temp_dir.h"
#include "wire/hex.h"

namespace orvanel::api {
namespace {

using namespace std::chrono_literals;
using wire::testing::to_hex;

// The cases expect both conversions to cut down to whole units without rounding up, and a negative
// duration to give 0 instead of wrapping round to a huge unsigned number.
TEST(ReplyFill, ElapsedTimes) {
    struct Case {
        std::chrono::nanoseconds d;
        uint64_t micros, millis;
    };
    // Worked through, 1s + 999'999ns is 1'000'999'999ns, which holds 1'000'999 whole microseconds
    // and 1'000 whole milliseconds. 999ns falls short of one microsecond and gives 0 in both
    // units.
    for (const Case& c : std::vector<Case>{{0ns, 0, 0},
                                           {999ns, 0, 0},
                                           {1'500ns, 1, 0},
                                           {1s + 999'999ns, 1'000'999, 1'000},
                                           {2'500ms, 2'500'000, 2'500},
                                           {-5us, 0, 0}}) {
        EXPECT_EQ(elapsed_micros(c.d), c.micros) << c.d.count();
        EXPECT_EQ(elapsed_millis(c.d), c.millis) << c.d.count();
    }
    // The second gives 1'000'000 microseconds and 1'999ns adds one more; the last 999ns are
    // dropped, just as for elapsed times.
    EXPECT_EQ(heartbeat_reply(0, 1s + 1'999ns).session_ttl_micros, 1'000'001u);
}

TEST(ReplyFill, BulkCreateLoopAndBatchCounts) {
    BulkCreateCollector loop;
    // Results are added in item order, a success and a failure by turns, so that positions in the
    // input differ from positions in either output list.
    loop.add(Rid(10));
    loop.add(std::unexpected(EngineError::record_not_found(Rid::make(1, 2))));
    loop.add(Rid(11));
    loop.add(std::unexpected(EngineError::not_implemented()));
    BulkCreateResponse r = bulk_create_reply(loop.finish(3ms + 500ns));
    EXPECT_EQ(r.created, 2u);
    EXPECT_EQ(r.rids, (std::vector<uint64_t>{10, 11}));
    ASSERT_EQ(r.failures.size(), 2u);
    // The index counts successes and failures together: the first failure was the second add, so
    // it is 1 and not 0. A client needs this to tell which of its items failed.
    EXPECT_EQ(r.failures[0].index, 1u);
    EXPECT_EQ(r.failures[0].error, EngineError::record_not_found(Rid::make(1, 2)).display());
    EXPECT_EQ(r.failures[1].index, 3u);
    EXPECT_EQ(r.failures[1].error, "not implemented");
    EXPECT_EQ(r.elapsed_micros, 3'000u);

    // applied is the request's item count less the rejected rids, never below 0
    std::vector<Rid> one = {Rid(4)}, two = {Rid(4), Rid(4)};
    EXPECT_EQ(tombstone_batch_reply(3, one).applied, 2u);
    EXPECT_EQ(tombstone_batch_reply(1, two).applied, 0u);
    EXPECT_EQ(tombstone_batch_reply(0, {}).applied, 0u);
    // Here the first argument is reported as the applied count unchanged: 5 stays 5 although one
    // rid is rejected. Don't fold this into the subtraction that the tombstone reply does.
    BatchResponse attach = attach_embeddings_reply(5, one);
    EXPECT_EQ(attach.applied, 5u);
    EXPECT_EQ(attach.rejected_rids, (std::vector<uint64_t>{4}));
}

TEST(ReplyFill, VectorBlobItemTexts) {
    // A Node item with no payload gets the payload text and not the kind text, which fixes the
    // order of the two checks: emptiness first, then kind. No text at all (nullopt) means the item
    // is accepted.
    EXPECT_EQ(vector_blob_item_refusal(RecordKind::Node, 0), "vector payload must be non-empty");
    EXPECT_EQ(vector_blob_item_refusal(RecordKind::Node, 3),
              "BulkCreateVectorBlobs requires RecordKind::VectorBlob, got Node");
    EXPECT_EQ(vector_blob_item_refusal(RecordKind::EdgeSegment, 1),
              "BulkCreateVectorBlobs requires RecordKind::VectorBlob, got EdgeSegment");
    EXPECT_EQ(vector_blob_item_refusal(RecordKind::VectorBlob, 0), "vector payload must be non-empty");
    EXPECT_EQ(vector_blob_item_refusal(RecordKind::VectorBlob, 1), std::nullopt);
}

TEST(ReplyFill, PingProtocolCheck) {
    // With nothing configured the major is 1; a given value is passed through as it is.
    EXPECT_EQ(server_protocol_major(std::nullopt), 1u);
    EXPECT_EQ(server_protocol_major(3), 3u);
    // A client major of 0 is let through although the server's is 1. Other values have to be equal
    // to the server's.
    EXPECT_EQ(ping_protocol_mismatch(0, 1), std::nullopt);
    EXPECT_EQ(ping_protocol_mismatch(1, 1), std::nullopt);
    EXPECT_EQ(ping_protocol_mismatch(2, 1), "protocol major mismatch: client=2 server=1");
    // The largest 32-bit value shows that the number is printed as unsigned; through a signed type
    // it would read -1.
    EXPECT_EQ(ping_protocol_mismatch(4294967295u, 3), "protocol major mismatch: client=4294967295 server=3");
    EXPECT_EQ(ping_reply(3).server_protocol_major, 3u);
}

// A record is visible from valid_at up to but not including invalid_at, and as_of 0 asks for the
// latest version instead of a point in time. The stored header's rid differs from the 55 asked
// for, so the test can tell which of them the error text uses.
TEST(ReplyFill, LookupVisibility) {
    StoredRecord rec;
    rec.header = RecordHeader{Rid::make(2, 9), 100, 200, 7, 300, RecordKind::Edge, 0x04};
    rec.body = {1, 2};
    rec.properties = {{"s", TypedValue(std::string("v"))}, {"n", TypedValue(NullValue{})}};

    struct Case {
        int64_t as_of;
        bool visible;
    };
    // The record lives from 100 to 200: 100 and 199 see it, 99 and 200 don't. With as_of 0 it is
    // hidden because its interval is already closed.
    for (const Case& c : std::vector<Case>{{0, false}, {99, false}, {100, true}, {199, true}, {200, false}}) {
        auto r = lookup_by_rid_reply(55, c.as_of, &rec);
        EXPECT_EQ(r.has_value(), c.visible) << c.as_of;
        if (!r) {
            EXPECT_EQ(r.error(), "rid 55");
        }
    }
    // With the end left open, as_of 0 finds the record even though its valid_at of 100 is later
    // than 0. A plain time comparison would hide it, so 0 has to stay a special case.
    rec.header.invalid_at = kOpenInvalidAt;
    auto latest = lookup_by_rid_reply(55, 0, &rec);
    ASSERT_TRUE(latest);
    // The found header carries the record's own rid, not the 55 of the request. The last two
    // numbers are the kind, where Edge is 2, and the flags, 0x04.
    EXPECT_EQ(latest->header, (wire::RecordHeaderMsg{Rid::make(2, 9).raw(), 100, kOpenInvalidAt, 7, 300, 2, 4}));
    EXPECT_EQ(latest->body, rec.body);
    ASSERT_EQ(latest->properties.size(), 2u);
    EXPECT_EQ(latest->properties[0].key, "s");
    // A null property is kept in the reply as a value of its own, the variant's alternative 6, and
    // is not dropped from the list.
    EXPECT_EQ(latest->properties[1].value->v.index(), 6u);

    // A null record pointer means nothing was found and gives the same error form as a hidden
    // record. The largest rid checks that the text is unsigned.
    EXPECT_EQ(lookup_by_rid_reply(UINT64_MAX, 0, nullptr).error(), "rid 18446744073709551615");
}

TEST(ReplyFill, TraverseWalkExplanation) {
    // The one-hop path needs both a first argument of 0 and a second of false; either one alone
    // sends the request down the other path.
    EXPECT_TRUE(traverse_takes_one_hop(0, false));
    EXPECT_FALSE(traverse_takes_one_hop(0, true));
    EXPECT_FALSE(traverse_takes_one_hop(2, false));

    StoredRecord rec;
    rec.header.rid = Rid(3);
    // The two scan counts differ on purpose, 9 and 11, since they land in different places: 9 in
    // the single step, 11 in the explanation as a whole. Swapping them would otherwise go unseen.
    WalkReport report{0, Direction::Both, {"knows"}, 9, 11, 4, 77};
    TraverseResponse r = traverse_walk_reply(3, {{rec, 0, std::nullopt}, {rec, 1, Rid(8)}}, report);
    ASSERT_TRUE(r.explain);
    EXPECT_EQ(r.explain->start_rid, 3u);
    EXPECT_EQ(r.explain->edges_scanned, 11u);
    ASSERT_EQ(r.explain->steps.size(), 1u);
    const TraversalStep& s = r.explain->steps[0];
    EXPECT_EQ(s.max_hops, 0u);  // as the engine reports it
    EXPECT_EQ(s.direction, 2u);
    EXPECT_EQ(s.edge_types, (std::vector<std::string>{"knows"}));
    EXPECT_EQ(s.edges_scanned, 9u);
    // The report holds no such number; 2 is the count of records handed to the reply.
    EXPECT_EQ(s.records_returned, 2u);
    EXPECT_EQ(s.edges_out_of_time, 4u);
    EXPECT_EQ(s.elapsed_micros, 77u);
    EXPECT_EQ(s.reserved_count, 0u);
    EXPECT_EQ(r.records[1].via_edge_rid, 8u);

    report.max_hops = 5;
    EXPECT_EQ(traverse_walk_reply(3, {}, report).explain->steps[0].max_hops, 5u);
}

TEST(ReplyFill, TimelineDigestMatchesB3sum) {
    testing::TempDir dir;
    // The zero byte and 0xFF make sure the digest runs over the body's full length as raw bytes,
    // not up to a terminator.
    std::vector<uint8_t> body = {'b', 'o', 'd', 'y', 0, 0xFF};
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // command below therefore reads a complete file.
    std::ofstream(dir / "body", std::ios::binary).write(reinterpret_cast<const char*>(body.data()), body.size());
    std::string expected = testing::run_command("b3sum --no-names " + (dir / "body").string());
    // A digest of 32 bytes prints as 64 hex digits. Shorter output means the tool did not run, and
    // the test stops with that message instead of a confusing mismatch.
    ASSERT_GE(expected.size(), 64u) << "b3sum is missing";

    RecordHeader h{Rid(1), 10, kOpenInvalidAt, 4, 0, RecordKind::Node, 0};
    TimelineEntry e = timeline_entry(h, body);
    std::string got = to_hex(e.body_digest);
    // to_hex writes upper-case pairs with spaces between them while b3sum writes one lower-case
    // run, so ours is brought to that form. The substr below cuts off the newline after the
    // digest.
    std::erase(got, ' ');
    std::transform(got.begin(), got.end(), got.begin(), ::tolower);
    EXPECT_EQ(got, expected.substr(0, 64));
    EXPECT_EQ(e.valid_at, 10);
    EXPECT_EQ(e.invalid_at, kOpenInvalidAt);
    EXPECT_EQ(e.kind, 1u);
    EXPECT_EQ(e.episode_id, 4u);

    // A missing bound opens the window on that side. An upper bound of 0 also counts as open, so
    // (-5, 0) ends at INT64_MAX, while a lower bound of 0 is kept as a real 0.
    EXPECT_EQ(timeline_window(std::nullopt, std::nullopt), std::make_pair(INT64_MIN, INT64_MAX));
    EXPECT_EQ(timeline_window(-5, 0), std::make_pair(int64_t{-5}, INT64_MAX));
    EXPECT_EQ(timeline_window(0, 9), std::make_pair(int64_t{0}, int64_t{9}));
}

TEST(ReplyFill, LeaseRules) {
    // Both ends of the range are allowed: 1'000'000 and 60'000'000 pass, and one step outside
    // either of them fails.
    for (uint64_t ok : {1'000'000ull, 30'000'000ull, 60'000'000ull}) EXPECT_TRUE(lease_duration_in_range(ok)) << ok;
    for (uint64_t bad : {0ull, 999'999ull, 60'000'001ull}) EXPECT_FALSE(lease_duration_in_range(bad)) << bad;

    EXPECT_EQ(lease_reject_label(LeaseRejectReason::Conflict), "conflict");
    EXPECT_EQ(lease_reject_label(LeaseRejectReason::TtlOutOfRange), "ttl_out_of_range");
    EXPECT_EQ(lease_reject_label(LeaseRejectReason::SessionUnknown), "session_unknown");
    EXPECT_EQ(lease_reject_label(LeaseRejectReason::StateStale), "state_stale");

    // std::get throws if the outcome holds another alternative, so a wrong variant fails the test
    // here. A plain rejection names no holder and has detail code 0.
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
    // The lease was left with its default parent id, and that is sent as empty bytes, not as
    // sixteen zeros.
    EXPECT_TRUE(info.parent_intent_ulid.empty());
    // a parent id of 1 was sent as fifteen zero bytes and then 01
    l.parent_intent_ulid = U128{1, 0};
    // U128 takes its low word first, so {1, 0} is the number 1. The parent id goes out with the
    // highest byte first, unlike episode ids, which u128_le_bytes writes lowest byte first.
    EXPECT_EQ(to_hex(lease_reply_from_lease(l).parent_intent_ulid), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01");
}

TEST(ReplyFill, SessionIdMinting) {
    SessionIdMinter minter;
    // An id is two little-endian words: the given stamp in bytes 0 to 7 and a counter in bytes 8
    // to 15. The counter starts at 1 and moves on with every mint, whatever the stamp, so the next
    // call shows 2.
    EXPECT_EQ(to_hex(id_bytes(minter.mint(0x0102030405060708))),
              "08 07 06 05 04 03 02 01 01 00 00 00 00 00 00 00");
    EXPECT_EQ(to_hex(id_bytes(minter.mint(0))), "00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00");

    // concurrent handshakes never share a counter value
    SessionIdMinter shared;
    // Each thread writes to a vector of its own, so the minter is the one thing they share. The
    // outer vector must not be resized while they run, because the threads hold references into
    // it.
    std::vector<std::vector<uint64_t>> seen(4);
    std::vector<std::thread> threads;
    for (auto& out : seen)
        threads.emplace_back([&shared, &out] {
            for (int i = 0; i < 500; ++i) out.push_back(load_le<uint64_t>(shared.mint(0).data() + 8));
        });
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (const auto& out : seen) all.insert(out.begin(), out.end());
    // The set folds duplicates together, so 4 threads times 500 ids must leave 2000 values. With a
    // smallest of 1 and a largest of 2000 there are no gaps either.
    EXPECT_EQ(all.size(), 2000u);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), 2000u);

    // the process-wide minter stamps the wall clock in nanoseconds
    uint64_t before = static_cast<uint64_t>(unix_micros_now()) * 1000;
    Id16 id = mint_session_id();
    // The clock reading is in whole microseconds while the stamp is in nanoseconds, so the stamp
    // can lie up to 999ns past the reading. Adding 1 microsecond covers that.
    uint64_t after = static_cast<uint64_t>(unix_micros_now() + 1) * 1000;
    uint64_t stamp = load_le<uint64_t>(id.data());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // The second counter must be greater than the first. If they were equal, the unsigned 0 - 1
    // would wrap to a huge number and fail. The room up to 1000 allows for other ids minted in
    // this process in between.
    EXPECT_LT(load_le<uint64_t>(mint_session_id().data() + 8) - load_le<uint64_t>(id.data() + 8) - 1, 1000u);
}

TEST(ReplyFill, HandshakeCaps) {
    Id16 id{};
    // A client that names no capabilities is granted all three; one that names them gets back
    // exactly what it asked for. The major here is 2, separate from the default of 1 that the ping
    // check uses.
    auto r = session_handshake_reply(id, std::nullopt);
    EXPECT_EQ(r.granted_caps, (wire::SessionCaps{true, true, true}));
    EXPECT_EQ(r.server_protocol_major, 2u);
    EXPECT_EQ(r.heartbeat_interval_micros, 30'000'000u);
    EXPECT_EQ(session_handshake_reply(id, wire::SessionCaps{true, false, true}).granted_caps,
              (wire::SessionCaps{true, false, true}));
}

TEST(ReplyFill, NodeStateKindTable) {
    // The position is the engine's kind and the entry is the number sent: kind 0 goes out as 2,
    // kind 3 as 5. Kind 7 goes out as 0.
    const uint32_t expected[10] = {2, 1, 3, 5, 4, 6, 7, 0, 8, 9};
    for (uint8_t k = 0; k < 10; ++k) EXPECT_EQ(node_state_wire_kind(k), expected[k]) << int(k);
}

TEST(ReplyFill, NodeStateFromSnapshot) {
    coord::NodeStateSnapshot s;
    s.lease = coord::NodeStateSnapshot::Lease{{}, 7, 500, 6};  // kind 7 maps to 0
    s.lease->session_id.fill(0xAB);
    s.intents = {{"agent", 0, {"p1", "p2"}}, {"b", 3, {}}};
    s.anchor = coord::NodeStateSnapshot::Anchor{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 99};
    s.word_a = 1;
    s.code = 200;
    s.word_b = 2;
    // An all-zero id in the list is still sent as sixteen zero bytes, so the number of ids and
    // their order are kept.
    s.ids = {Id16{}, Id16{1}};
    s.summary = coord::NodeStateSnapshot::Summary{7, 0.5f, 3, 4};  // kind 7 not mapped

    NodeStateResponse r = node_state_reply(1234, &s);
    ASSERT_TRUE(r.current_lease);
    EXPECT_EQ(r.current_lease->session_id, Bytes(16, 0xAB));
    // The snapshot's lease carries no rid, so the reply takes the one that was asked about. The
    // acquired time is not in the snapshot either and stays 0.
    EXPECT_EQ(r.current_lease->subject_rid, 1234u);
    EXPECT_EQ(r.current_lease->acquired_at_micros, 0u);
    EXPECT_EQ(r.current_lease->expires_at_micros, 500u);
    EXPECT_EQ(r.current_lease->fencing_token, 6u);
    EXPECT_EQ(r.current_lease->intent_kind, 0u);
    EXPECT_FALSE(r.current_lease->renewable);
    ASSERT_EQ(r.intents.size(), 2u);
    // The snapshot's intent kinds go through the same table as the lease kind: 0 becomes 2, and 3
    // becomes 5 in the next entry.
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
    // Absence is shown in two ways that clients can tell apart: lease and marker are still present
    // but hold defaults, while the summary is missing altogether.
    EXPECT_EQ(*r.current_lease, LeaseInfo{});
    EXPECT_FALSE(r.summary);
    EXPECT_EQ(*r.marker, NodeStateMarker{});
}

TEST(ReplyFill, EpisodeItems) {
    Id16 digest;
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
    // The cursor is 33 bytes: a leading 01, the 16 id bytes from lowest to highest, then the
    // digest unchanged. The id's low word is given first, so its lowest byte 01 follows directly
    // after the lead.
    Bytes cursor = episode_query_cursor(U128{0x0807060504030201, 0x100F0E0D0C0B0A09}, digest);
    EXPECT_EQ(to_hex(cursor),
              "01 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 "
              "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");

    std::vector<EpisodeStreamItem> page(3);
    // The cursor goes on the page's last item. An empty page has nowhere to put it and must stay
    // empty instead of gaining an item.
    attach_next_cursor(page, cursor);
    EXPECT_TRUE(page[0].next_cursor.empty());
    EXPECT_TRUE(page[1].next_cursor.empty());
    EXPECT_EQ(page[2].next_cursor.size(), 33u);
    std::vector<EpisodeStreamItem> empty;
    attach_next_cursor(empty, cursor);
    EXPECT_TRUE(empty.empty());

    ChainEpisode e;
    e.id = U128{0xFF, 0};
    // The top bit of the high word ends up in the last of the 16 little-endian bytes, which is why
    // the test looks for 0x80 at the back.
    e.parent = U128{0, 1ull << 63};
    e.intent = 9;
    e.conflict_class = ConflictClass::B;
    e.actor = "x";
    e.subject_rids = {Rid(1)};
    e.propagation_rids = {Rid(2), Rid(3)};
    e.valid_from = 12;
    EpisodeChainItem item = episode_chain_item(e);
    EXPECT_EQ(item.episode_id, u128_le_bytes(U128{0xFF, 0}));
    EXPECT_EQ(item.parent_id.back(), 0x80);
    EXPECT_EQ(item.intent, 9u);
    EXPECT_EQ(item.conflict_class, 2u);
    EXPECT_EQ(item.subject_rids, (std::vector<uint64_t>{1}));
    EXPECT_EQ(item.propagation_rids, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(item.valid_from, 12);

    // 16'777'217 is 2 to the power 24 plus 1, the first whole number a float can't hold. The score
    // loses it, the separate integer count keeps it.
    std::vector<CoChangeEntry> partners = {{Rid(4), 16'777'217, 9}};
    CoChangeResponse cc = co_change_reply(partners, 32);
    EXPECT_EQ(cc.partners[0].score, 16'777'216.0f);  // the count rounded to a float
    EXPECT_EQ(cc.partners[0].co_change_count, 16'777'217u);
    EXPECT_EQ(cc.symbol_event_count, 32u);
}

TEST(ReplyFill, ChangeFeedPublishers) {
    RecordedEpisode ep{U128{5, 6}, 3, ConflictClass::C, "actor", 2, {Rid(7), Rid(8)}, {0xCA, 0xFE}};
    SubscribeEvent e = episode_recorded_event(ep, 1000);
    const auto& body = std::get<SubscribeEvent::kEpisodeRecorded>(e.event);
    EXPECT_EQ(body.episode_id, u128_le_bytes(U128{5, 6}));
    // The cursor is the episode id itself, in the same little-endian bytes.
    EXPECT_EQ(e.cursor, body.episode_id);
    EXPECT_EQ(body.sequence, 3u);
    EXPECT_EQ(body.conflict_class, 3);
    EXPECT_EQ(body.actor, "actor");
    EXPECT_EQ(body.intent, 2u);
    EXPECT_EQ(body.subject_rids, (std::vector<uint64_t>{7, 8}));
    EXPECT_EQ(body.recorded_at_micros, 1000u);
    EXPECT_EQ(body.payload, (Bytes{0xCA, 0xFE}));

    SubscribeEvent rc = record_created_event(Rid::make(1, 5), 5, -1);
    const auto& created = std::get<SubscribeEvent::kRecordCreated>(rc.event);
    EXPECT_EQ(created.valid_at, UINT64_MAX);  // as sent
    EXPECT_EQ(created.type_id, 0u);
    // The raw rid is 1 shifted up by 48 bits plus 5. Written lowest byte first, the 5 comes at the
    // front and the 1 in the seventh byte.
    EXPECT_EQ(to_hex(rc.cursor), "05 00 00 00 00 00 01 00");
    EXPECT_EQ(created.rid_bytes, rc.cursor);

    SubscribeEvent doc = doc_updated_event(Bytes(16, 1), 9, 258, {1, 2}, 44);
    // The document cursor comes from the third argument, not from the 9 before it: 258 is 0x0102,
    // so its eight little-endian bytes begin 02 01.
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
    // The episode event above already holds its own list of rids, so clearing here affects just
    // the second event, which has an intent but no subject.
    ep.subject_rids.clear();
    SubscribeEvent bare_episode = episode_recorded_event(ep, 0);
    SubscribeEvent doc = doc_updated_event(Bytes(16, 1), 1, 1, {}, 0);
    SubscribeEvent resolved = conflict_resolved_event({}, 7, 1, U128{});
    // No event variant is set here, just a cursor. Such an event is expected to match none of the
    // filters, not even the one without lists.
    SubscribeEvent none;
    none.cursor = {1};

    struct Case {
        const char* name;
        SubscriptionFilter filter;
        bool created, episode, bare_episode, doc, resolved;
    };
    // An empty list sets no limit. Within a list one hit is enough, and when both lists are given
    // both must hit. Document updates and resolved conflicts fail as soon as a list is given.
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
        EXPECT_FALSE(c.filter.matches(none)) << c.name;
    }
}

TEST(ReplyFill, SubscriptionFilterReadsRidsAndIntentCodesOnly) {
    SubscribeRequest request;
    request.rids = {9, 7, 9};
    request.type_ids = {3};
    request.actor_globs = {"a*"};
    // Codes are compared as signed 32-bit numbers, so 0xFFFFFFFF in the request becomes -1 in the
    // filter. Rids are copied as they come, with order and duplicates kept.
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
    auto item = ydoc_subscribe_item(for_a, a);
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, (YDocUpdateEvent{a, 1, 2, {3}, 4}));
    EXPECT_FALSE(ydoc_subscribe_item(doc_updated_event(b, 1, 2, {3}, 4), a));
    // The two ids are equal here and the item is still refused: an id has to be 16 bytes long as
    // well as equal. The checks after it refuse the other event variants.
    EXPECT_FALSE(ydoc_subscribe_item(doc_updated_event(Bytes(15, 0xA), 1, 2, {}, 4), Bytes(15, 0xA)));
    EXPECT_FALSE(ydoc_subscribe_item(record_created_event(Rid(1), 1, 0), a));
    EXPECT_FALSE(ydoc_subscribe_item(episode_recorded_event({}, 0), a));
    EXPECT_FALSE(ydoc_subscribe_item(conflict_resolved_event({}, 1, 0, U128{}), a));
}

}  // namespace
}  // namespace orvanel::api
