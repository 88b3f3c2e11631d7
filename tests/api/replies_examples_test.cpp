// The exact bytes of the reply messages: every worked example, with the presence, order and
// length rules they show.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/messages.h"
#include "wire/hex.h"

namespace orvanel::api {
namespace {

using wire::testing::hex;
using wire::testing::to_hex;

// Pins the encoded bytes of the reply messages, so that a change in field number, order or
// presence shows up as a differing hex string. A test builds a message with the reply function the
// service code offers, or directly, and enc turns its encoding into spaced hex pairs. The strings
// follow the protobuf wire format: a key is the field number times 8 plus the wire type, numbers
// are varints, and nested messages and strings carry a length. Plain fields with a default value
// are left out, but set optional messages, set variant members and list entries are written even
// when empty.
template <typename M>
std::string enc(const M& m) {
    return to_hex(wire::encode(m));
}

// Gives the hex of a text in the form enc uses, so long messages need not be spelled out as bytes.
std::string text_hex(std::string_view s) {
    return to_hex(std::vector<uint8_t>(s.begin(), s.end()));
}

TEST(RecordReplies, WorkedExamples) {
    EXPECT_EQ(enc(write_ack()), "08 01");
    // The rid is 1 shifted left by 48. A varint takes seven bits a byte, so six groups are empty
    // and the seventh holds bit 6, which is 0x40.
    EXPECT_EQ(enc(CreateRecordResponse{Rid::make(1, 0).raw()}), "08 80 80 80 80 80 80 40");
    EXPECT_EQ(enc(CreateRecordResponse{0}), "");
    EXPECT_EQ(enc(DeletedCountResponse{0}), "");
    EXPECT_EQ(enc(TxHandle{0}), "");
    EXPECT_EQ(enc(DeletedCountResponse{300}), "08 AC 02");
    EXPECT_EQ(enc(bulk_insert_reply(3)), "08 03 10 03");
    EXPECT_EQ(enc(bulk_insert_reply(0)), "");

    // The sequencer keeps a count between calls. It starts at 1 and grows by one per ack, whatever
    // the rid, so the order of these two calls matters.
    InsertStreamSequencer seq;
    EXPECT_EQ(enc(seq.ack(Rid(9))), "08 01 10 09");
    EXPECT_EQ(enc(seq.ack(Rid(4))), "08 02 10 04");

    // a failure of item 0 has no index field; all items failing gives failures only
    BulkCreateOutcome all_failed;
    all_failed.failures = {{0, "x"}, {1, "yz"}};
    EXPECT_EQ(enc(bulk_create_reply(all_failed)), "1A 03 12 01 78 1A 06 08 01 12 02 79 7A");
    all_failed.elapsed_micros = 1;
    EXPECT_EQ(enc(bulk_create_reply(all_failed)), "1A 03 12 01 78 1A 06 08 01 12 02 79 7A 20 01");

    BulkCreateOutcome mixed;
    // The rids are packed into one field: 5 takes one byte and 300 two (AC 02), three in total.
    // The failure's empty message is left out, but its entry remains with index 1.
    mixed.rids = {Rid(5), Rid(300)};
    mixed.failures = {{1, ""}};
    mixed.elapsed_micros = 150;
    EXPECT_EQ(enc(bulk_create_reply(mixed)), "08 02 12 03 05 AC 02 1A 02 08 01 20 96 01");

    // the in-memory engine rejects every item of a tombstone batch
    std::vector<Rid> rejected = {Rid(5), Rid(7)};
    // The 2 passed in is not sent as such: with two rejected rids field 1 is absent and the packed
    // list stands alone.
    EXPECT_EQ(enc(tombstone_batch_reply(2, rejected)), "12 02 05 07");

    EXPECT_EQ(enc(count_records_reply({0, 0, CountSource::Counter})), "18 01");
    EXPECT_EQ(enc(count_records_reply({4, 12, CountSource::Scan})), "08 04 10 0C 18 02");
    // int32 is sign-extended: a negative source takes ten bytes
    EXPECT_EQ(enc(CountRecordsResponse{0, 0, -1}), "18 FF FF FF FF FF FF FF FF FF 01");

    EXPECT_EQ(enc(ping_reply(1)), "0A 05 30 2E 31 2E 30 12 07 75 6E 6B 6E 6F 77 6E 18 01");
    EXPECT_EQ(wire::encode(ping_reply(1)).size(), 18u);

    EXPECT_EQ(enc(server_info_reply({"0.1.0", "mock", 0, 0})), "0A 05 30 2E 31 2E 30 22 04 6D 6F 63 6B");
    // Fields go out by number, not in the order of the initializer: 1500 is field 2 (DC 0B) and
    // comes before the name in field 4.
    EXPECT_EQ(enc(server_info_reply({"0.1.0", "real", 1500, 0})), "0A 05 30 2E 31 2E 30 10 DC 0B 22 04 72 65 61 6C");

    EXPECT_EQ(enc(list_databases_reply({"default"})), "0A 07 64 65 66 61 75 6C 74");
    // The empty name keeps its entry as 0A 00; dropping it would shorten the list to two names.
    EXPECT_EQ(enc(list_databases_reply({"a", "", "b"})), "0A 01 61 0A 00 0A 01 62");
}

TEST(RecordReplies, YDocApplyUpdateAckText) {
    // The first half of a U128 is the low one, yet the text prints the high half first, padded to
    // 32 digits. The message is 96 characters long, 0x60, which still fits a one-byte length.
    WriteAck ack = ydoc_apply_update_ack(U128{0xAB, 0x1}, 3, 42);
    EXPECT_EQ(ack.message,
              "ydoc_apply_update: blob_ulid=000000000000000100000000000000ab update_seq=3 state_vector_bytes=42");
    EXPECT_EQ(enc(ack), "08 01 12 60 " + text_hex(ack.message));
}

TEST(ReadReplies, AnnScores) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A score is dropped when it compares equal to zero, which covers -0.0, and NaN is kept
    // because it equals nothing. The first hit is all defaults but must still appear as 0A 00, or
    // the hits would no longer match in number.
    std::vector<AnnHit> hits = {{0, 0.0f}, {3, -0.0f}, {4, 1.5f}, {5, nan}};
    std::string nan_bytes = to_hex(hex("00 00 C0 7F"));
    EXPECT_EQ(enc(ann_search_reply(hits)), "0A 00 0A 02 08 03 0A 07 08 04 15 00 00 C0 3F 0A 07 08 05 15 " + nan_bytes);
    EXPECT_EQ(enc(ann_search_reply({})), "");
}

TEST(ReadReplies, TraverseShapes) {
    StoredRecord rec;
    rec.header.rid = Rid(7);
    rec.header.invalid_at = 0;  // keeps the header short
    rec.header.kind = RecordKind::Node;
    rec.body = {0xAA};
    rec.properties = {{"k", TypedValue(int64_t{0})}};

    // one hop: depth 1, never field 4, no properties, no explanation
    EXPECT_EQ(enc(traverse_one_hop_reply({rec})), "0A 0B 0A 04 08 07 30 01 12 01 AA 18 01");

    // a walk: the start record has neither depth nor edge; a reached record carries both and
    // its properties
    std::vector<WalkVisit> visits = {{rec, 0, std::nullopt}, {rec, 2, Rid(300)}};
    EXPECT_EQ(enc(traverse_walk_reply(7, visits, std::nullopt)),
              "0A 12 0A 04 08 07 30 01 12 01 AA 2A 07 0A 01 6B 12 02 10 00"
              " 0A 17 0A 04 08 07 30 01 12 01 AA 18 02 20 AC 02 2A 07 0A 01 6B 12 02 10 00");

    // explanation of a walk that reached nothing: start rid, one step with max_hops 1
    WalkReport report;
    // The empty edge type stays in the list as 1A 00. The step's length is 2 + 2 + 3 + 2 = 9
    // bytes, which encoded_len must also report, since the length is written before the content.
    report.edge_types = {"", "e"};
    report.max_hops = 1;
    report.edges_scanned = 3;
    report.scanned_total = 3;
    TraverseResponse explained = traverse_walk_reply(9, {}, report);
    EXPECT_EQ(enc(explained), "12 0F 08 09 12 09 08 01 1A 00 1A 01 65 20 03 18 03");
    ASSERT_TRUE(explained.explain);
    EXPECT_EQ(explained.explain->steps.at(0).encoded_len(), 9u);

    // An explanation that is present but empty differs from an absent one and takes two bytes.
    TraverseResponse empty_explain;
    empty_explain.explain.emplace();
    EXPECT_EQ(enc(empty_explain), "12 00");
}

TEST(ReadReplies, Timeline) {
    EXPECT_EQ(enc(timeline_reply(0, {})), "");
    EXPECT_EQ(enc(timeline_reply(7, {})), "08 07");
    RecordHeader h;
    h.valid_at = 5;
    h.kind = RecordKind::VectorBlob;
    h.episode_id = 0;
    // The header's end time is left at its open default, the largest int64. Its 63 set bits fill
    // nine varint bytes, eight FF and a 7F.
    TimelineEntry e = timeline_entry(h, {});
    e.body_digest.clear();  // the digest is checked against b3sum elsewhere
    EXPECT_EQ(enc(e), "08 05 10 FF FF FF FF FF FF FF FF 7F 18 05");
}

TEST(CoordReplies, LeaseResponses) {
    EXPECT_EQ(enc(lease_granted_reply(1, 1'700'000'000'000'000)), "0A 0B 08 01 10 80 80 F9 C0 C1 C4 82 03");
    EXPECT_EQ(enc(lease_rejected_reply(LeaseRejectReason::SessionUnknown)), "12 02 08 02");
    EXPECT_EQ(enc(lease_rejected_reply(LeaseRejectReason::TtlOutOfRange)), "12 02 08 01");
    // With no outcome chosen nothing is written, unlike a chosen outcome whose fields are at their
    // defaults.
    EXPECT_EQ(enc(LeaseResponse{}), "");

    coord::Lease holder;
    holder.session_id.fill(0x11);
    holder.subject_rid = 5;
    holder.intent_kind = 9;
    holder.acquired_at = 1;
    holder.expires_at = 2;
    holder.fencing_token = 3;
    // These 28 bytes (0x1C) are the lease shared by the conflict reply and the parent id case. The
    // conflict reply adds two bytes of key and length and two for the detail code, which makes 32,
    // or 0x20.
    std::string info = "0A 10 " + to_hex(std::vector<uint8_t>(16, 0x11)) + " 10 05 18 09 20 01 28 02 30 03";
    // conflict: no reason field, the holder, detail code 2
    EXPECT_EQ(enc(lease_conflict_reply(holder)), "12 20 12 1C " + info + " 18 02");

    // a parent intent id goes out in the request's byte order
    holder.renewable = true;
    holder.parent_intent_ulid = U128{0x08090A0B0C0D0E0F, 0x0001020304050607};
    EXPECT_EQ(enc(lease_reply_from_lease(holder)),
              info + " 38 01 42 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");

    // The byte already in the buffer shows that encode appends. The lease takes 48 bytes, so one
    // length byte is enough and the total is 1 + 2 + 48; the key at index 1 is 3 * 8 + 2 = 0x1A.
    std::vector<uint8_t> out = {0xFF};
    LeaseInfo li = lease_reply_from_lease(holder);
    li.encode(3, out);
    EXPECT_EQ(out.size(), 1 + 2 + li.encoded_len());
    EXPECT_EQ(out[1], 0x1A);
}

TEST(CoordReplies, SessionFleetIntentNodeState) {
    Id16 id{};
    id[0] = 0xEE;
    std::string id_hex = to_hex(id_bytes(id));
    // Without requested capabilities the reply grants all three. A request that is present but has
    // none set gets none, so absent and empty must be kept apart. The trailing 80 87 A7 0E is
    // 30,000,000.
    EXPECT_EQ(enc(session_handshake_reply(id, std::nullopt)),
              "0A 10 " + id_hex + " 12 06 08 01 10 01 18 01 18 02 28 80 87 A7 0E");
    EXPECT_EQ(enc(session_handshake_reply(id, wire::SessionCaps{})), "0A 10 " + id_hex + " 12 00 18 02 28 80 87 A7 0E");
    EXPECT_EQ(enc(session_handshake_reply(id, wire::SessionCaps{false, true, false})),
              "0A 10 " + id_hex + " 12 02 10 01 18 02 28 80 87 A7 0E");

    // The 90 seconds are sent as 90,000,000 microseconds in field 3; field 1 holds the same
    // 30,000,000 as the handshake.
    EXPECT_EQ(enc(heartbeat_reply(5, std::chrono::seconds(90))), "08 80 87 A7 0E 10 05 18 80 95 F5 2A");

    // The first argument becomes that many empty entries, the second a plain number.
    EXPECT_EQ(enc(fleet_status_reply(3, 0)), "0A 00 0A 00 0A 00");
    EXPECT_EQ(enc(fleet_status_reply(0, 2)), "10 02");

    EXPECT_EQ(enc(publish_intent_reply(1, ConflictClass::C)), "08 01 10 03");
    EXPECT_EQ(enc(publish_intent_reply(1, ConflictClass::None)), "08 01");

    // Without a snapshot the reply still has an empty lease and an empty marker. The rid 77 is not
    // mentioned, so both calls give the same bytes.
    EXPECT_EQ(enc(node_state_reply(77, nullptr)), "0A 00 1A 00");
    EXPECT_EQ(enc(node_state_reply(0, nullptr)), "0A 00 1A 00");

    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(enc(NodeStateSummary{0, nan, 0, 0}), "15 00 00 C0 7F");
    EXPECT_EQ(enc(NodeStateSummary{0, -0.0f, 0, 0}), "");
}

TEST(EpisodeReplies, WorkedExamples) {
    // Episode ids go out low byte first, unlike the parent id of a lease. The unset parent is
    // written as sixteen zero bytes and not left out.
    ChainEpisode ep;
    ep.id = U128{1, 0};
    EpisodeChainItem item = episode_chain_item(ep);
    EXPECT_EQ(enc(item),
              "0A 10 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 12 10 " + to_hex(std::vector<uint8_t>(16, 0)));
    ep.subject_rids = {Rid(5), Rid(300)};
    // A negative time is sign-extended to 64 bits and takes ten varint bytes after its key.
    ep.valid_from = -1;
    std::string with_rids = enc(episode_chain_item(ep));
    EXPECT_NE(with_rids.find("32 03 05 AC 02 40 FF FF FF FF FF FF FF FF FF 01"), std::string::npos) << with_rids;

    EXPECT_EQ(enc(record_episode_reply(U128{2, 0}, ConflictClass::A, 0)),
              "0A 10 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 10 01");
    EXPECT_EQ(enc(record_episode_reply(U128{}, ConflictClass::B, 7)),
              "0A 10 " + to_hex(std::vector<uint8_t>(16, 0)) + " 10 02 18 07");

    // The 2 is sent twice, as the float 2.0 (00 00 00 40) and as the integer in field 3. Rid 0 is
    // omitted like any zero, so the second partner starts with the float.
    std::vector<CoChangeEntry> partners = {{Rid(9), 0, 0}, {Rid(0), 2, 5}};
    EXPECT_EQ(enc(co_change_reply(partners, 0)), "0A 02 08 09 0A 09 15 00 00 00 40 18 02 20 05");
    EXPECT_EQ(enc(co_change_reply({}, 3)), "10 03");
    EXPECT_EQ(enc(CoChangePartner{}), "");

    // A rebase count of 0 still writes the empty outcome, because its presence tells the reader
    // which outcome was chosen.
    EXPECT_EQ(enc(rebase_reply(0)), "12 00");
    EXPECT_EQ(enc(rebase_reply(1)), "12 02 08 01");
    U128 ulid{0x0706050403020100, 0x0F0E0D0C0B0A0908};
    std::string ulid_hex = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
    EXPECT_EQ(enc(auto_merged_reply(ulid)), "0A 12 0A 10 " + ulid_hex);
    EXPECT_EQ(enc(yielded_reply(ulid)), "1A 12 0A 10 " + ulid_hex);
    // The length is pinned because it appears in the bytes below: 0x25 is 37, and 18 bytes of id
    // plus 2 + 37 of text give 0x39.
    EXPECT_EQ(kEscalateToHumanReason.size(), 37u);
    EXPECT_EQ(enc(escalated_reply(ulid)), "22 39 0A 10 " + ulid_hex + " 12 25 " + text_hex(kEscalateToHumanReason));
    EXPECT_EQ(enc(ResolveConflictResponse{}), "");
    // The empty id is a plain field and disappears, while the empty string in the list keeps its
    // entry.
    EXPECT_EQ(enc(ResolveConflictResponse{AutoMergedOutcome{{}, {""}}}), "0A 02 12 00");

    // field 30 has a two-byte key
    EpisodeStreamItem s;
    s.next_cursor = {1};
    // The key is 30 * 8 + 2 = 242, which is above 127 and so spreads over F2 01.
    EXPECT_EQ(enc(s), "F2 01 01 01");
}

TEST(FeedReplies, WorkedExamples) {
    // The created record is field 11 and is written before the cursor, field 10: the event member
    // comes first whatever its number. Time 0 is omitted from the body.
    EXPECT_EQ(enc(record_created_event(Rid(5), 1, 0)),
              "5A 0E 08 05 10 01 2A 08 05 00 00 00 00 00 00 00 52 08 05 00 00 00 00 00 00 00");

    SubscribeEvent doc = doc_updated_event(Bytes(16, 0xD0), 3, 1, {0x01}, 0);
    EXPECT_EQ(enc(doc),
              "3A 19 0A 10 " + to_hex(Bytes(16, 0xD0)) + " 10 03 18 01 22 01 01 52 08 01 00 00 00 00 00 00 00");

    RecordedEpisode ep;
    ep.id = U128{1, 0};
    ep.actor = "a";
    ep.intent = 4;
    SubscribeEvent rec = episode_recorded_event(ep, 0);
    EXPECT_EQ(enc(rec),
              "0A 17 0A 10 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 1A 01 61 20 04"
              " 52 10 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    const auto& body = std::get<SubscribeEvent::kEpisodeRecorded>(rec.event);
    EXPECT_EQ(SubscribeEvent::record_encoded_len(body), 0x17u);

    // a negative class counts ten bytes; packed rids count their varint lengths
    EpisodeRecordedEvent wide;
    wide.conflict_class = -1;
    wide.subject_rids = {1, 300};
    // The sum is key, length and three bytes for the packed rids 1 and 300, then key and ten bytes
    // for the class, 16 in all.
    EXPECT_EQ(SubscribeEvent::record_encoded_len(wide), 1 + 1 + 3 + 1 + 10u);

    SubscribeEvent resolved = conflict_resolved_event({}, 4, 3, U128{0xFF, 0});
    EXPECT_EQ(enc(resolved),
              "42 16 10 04 18 03 22 10 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
              " 52 10 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

    // Variant index and field number coincide for these members, so the expected key is computed
    // from i. The switch is needed because emplace takes its index at compile time.
    for (size_t i : {3, 4, 5}) {
        SubscribeEvent lease;
        switch (i) {
            case 3:
                lease.event.emplace<3>();
                break;
            case 4:
                lease.event.emplace<4>();
                break;
            default:
                lease.event.emplace<5>();
                break;
        }
        EXPECT_EQ(wire::encode(lease), std::vector<uint8_t>({static_cast<uint8_t>(i << 3 | 2), 0x00}));
    }
    // An event without a member may still carry a cursor, and that alone is written.
    EXPECT_EQ(enc(SubscribeEvent{{}, {0x01}}), "52 01 01");
    EXPECT_EQ(enc(SubscribeEvent{}), "");

    // The state bytes are zeros but not empty, so they are sent; the two numbers are 0 and drop
    // out.
    EXPECT_EQ(enc(ydoc_get_reply(Bytes(16, 0x0D), {0x00, 0x00}, 0, 0)),
              "0A 10 " + to_hex(Bytes(16, 0x0D)) + " 12 02 00 00");
}

}  // namespace
}  // namespace orvanel::api
