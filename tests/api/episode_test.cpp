// The episode RPCs: the request conversions (refusal texts and their order), episode ids as
// text, the stream items and the paging cursor.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "api/episode.h"
#include "convert_cases.h"
#include "wire/codec.h"
#include "wire/hex.h"

namespace orvanel::api {
namespace {

using wire::testing::to_hex;

TEST(EpisodeToProto, FillsFieldsOneToSixAndLeavesTheCursorEmpty) {
    // A default row encodes to just three bytes: 0x12 is field 2 with a length-delimited value (2
    // << 3 | 2), then length 1 and the digit. The other fields hold their defaults and stay off
    // the wire, the empty cursor among them.
    auto zero = episode_to_proto(EpisodeRow{});
    EXPECT_EQ(zero.episode_id, "0");
    EXPECT_TRUE(zero.next_cursor.empty());
    // Id "0" still writes field 2: a non-empty text.
    EXPECT_EQ(wire::encode(zero), (std::vector<uint8_t>{0x12, 0x01, '0'}));

    // The initialisers are positional: after the actor come valid_from, sequence, conflict class
    // and intent. Distinct values make a swap between two of the numbers show up below.
    EpisodeRow row{U128{255, 0}, "agent-7", -5, 3, ConflictClass::B, 9};
    auto item = episode_to_proto(row);
    EXPECT_EQ(item.episode_id, "ff");
    EXPECT_EQ(item.sequence, 3u);
    EXPECT_EQ(item.intent, 9u);
    EXPECT_EQ(item.conflict_class, 2u);
    EXPECT_EQ(item.valid_from, -5);
    EXPECT_EQ(item.actor, "agent-7");
    EpisodeRow high;
    // U128 takes the low word first, so this is 2^64. Its text needs the low word padded to
    // sixteen digits once the high word is non-zero: a 1 followed by sixteen zeros.
    high.id = U128{0, 1};
    EXPECT_EQ(episode_to_proto(high).episode_id, "10000000000000000");
}

TEST(Convert, RecordEpisodeRequest) {
    // Only intent and parent vary between rows. Accepted rows are compared with a whole
    // EpisodeInput, so the fixed actor, rids, payload and flags are checked too; durability,
    // session and fencing token have no counterpart in that expected value.
    auto req = [](uint32_t intent, Bytes parent) {
        return make<RecordEpisodeRequest>([&](auto& r) {
            r.actor = "agent";
            r.intent = intent;
            r.subject_rids = {1, 2};
            r.propagation_rids = {3};
            r.parent_ulid = parent;
            r.payload = bytes("p");
            r.compress_payload = true;
            r.durability = 2;
            r.session_id = bytes("s");
            r.fencing_token = 9;
            r.touched_properties = {"t"};
        });
    };
    // Intent narrows from 32 bits to 8 here, so the range check must see the wide value. Narrowed
    // first, 265 would pass as 9.
    auto input = [](uint8_t intent, U128 parent) {
        return EpisodeInput{parent, "agent", {Rid(1), Rid(2)}, {Rid(3)}, bytes("p"), {"t"}, true, intent};
    };
    // Byte 0 is the lowest byte of the low word and byte 15 the highest of the high word, so a 1
    // in byte 15 becomes 1 << 56 in the second word.
    Bytes low_one(16, 0), high_one(16, 0);
    low_one[0] = 1;
    high_one[15] = 1;
    // An empty parent is accepted and becomes id 0, while 15 or 17 bytes are refused. The row with
    // two faults fixes the order: intent is reported before the parent is looked at.
    std::vector<Case<RecordEpisodeRequest, EpisodeInput>> cases = {
        {"intent 10", req(10, {}), refused("bad intent 10")},
        {"intent 0", req(0, {}), refused("bad intent 0")},
        {"intent of -1", req(0xFFFFFFFF, {}), refused("bad intent 4294967295")},
        {"bad intent beats bad parent", req(10, Bytes(15, 0)), refused("bad intent 10")},
        {"15-byte parent", req(1, Bytes(15, 0)), refused("ulid must be 16 bytes, got 15")},
        {"17-byte parent", req(1, Bytes(17, 0)), refused("ulid must be 16 bytes, got 17")},
        {"no parent", req(9, {}), input(9, U128{})},
        {"parent little-endian, low byte", req(1, low_one), input(1, U128{1, 0})},
        {"parent little-endian, high byte", req(1, high_one), input(1, U128{0, uint64_t{1} << 56})},
    };
    run(cases, [](const RecordEpisodeRequest& r) { return convert_record_episode_request(r); });
}

TEST(Convert, EpisodeIdText) {
    // Goes through episode_id_from_wire, so each case checks the byte order and the text form
    // together.
    auto from_bytes = [](std::initializer_list<std::pair<size_t, uint8_t>> set) {
        Bytes b(16, 0);
        for (auto [at, v] : set) b[at] = v;
        return episode_id_text(episode_id_from_wire(b).value());
    };
    EXPECT_EQ(episode_id_text(U128{}), "0");
    EXPECT_EQ(from_bytes({{0, 1}}), "1");
    // Byte 15 holds the top two hex digits, 01. The leading zero is dropped, which leaves 31
    // digits, not 32.
    EXPECT_EQ(from_bytes({{15, 1}}), "1" + std::string(30, '0'));
    // Byte 8 starts the high word, so 0x0c prints first as a bare c, and the low word follows at
    // its full sixteen digits.
    EXPECT_EQ(from_bytes({{0, 0xab}, {8, 0x0c}}), "c00000000000000ab");
    EXPECT_EQ(episode_id_text(U128{~uint64_t{0}, ~uint64_t{0}}), std::string(32, 'f'));
}

TEST(Convert, EpisodeChainRequest) {
    auto req = [](Bytes start, std::optional<Bytes> end) {
        return make<EpisodeChainRequest>([&](auto& r) {
            r.start_ulid = start;
            r.end_ulid = end;
            r.limit = 4;
        });
    };
    Bytes id(16, 0);
    id[8] = 2;
    // A missing end and an empty one differ: nullopt stays nullopt, while zero bytes become an end
    // at id 0. An empty start also reads as id 0. Start is checked before end.
    std::vector<Case<EpisodeChainRequest, EpisodeChainQuery>> cases = {
        {"17-byte start", req(Bytes(17, 0), {}), refused("ulid must be 16 bytes, got 17")},
        {"bad start beats bad end", req(Bytes(1, 0), Bytes(2, 0)), refused("ulid must be 16 bytes, got 1")},
        {"3-byte end", req({}, Bytes(3, 0)), refused("ulid must be 16 bytes, got 3")},
        {"no end", req(id, std::nullopt), EpisodeChainQuery{U128{0, 2}, std::nullopt, 4}},
        {"present empty end is id 0", req({}, Bytes{}), EpisodeChainQuery{U128{}, U128{}, 4}},
        {"16-byte end", req({}, id), EpisodeChainQuery{U128{}, U128{0, 2}, 4}},
    };
    run(cases, [](const EpisodeChainRequest& r) { return convert_episode_chain_request(r); });
}

TEST(Convert, QueryEpisodesFilters) {
    auto intents = [](std::vector<uint32_t> kinds) {
        std::vector<wire::Intent> out;
        // The name is filler: the expected results depend on the discriminant alone.
        for (uint32_t k : kinds) out.push_back(wire::Intent{"ignored", k, {1}, {}});
        return out;
    };
    // The last row has two bad entries after a good one, and the earlier of the two is the one
    // reported.
    std::vector<Case<std::vector<wire::Intent>, std::vector<uint8_t>>> intent_cases = {
        {"none", intents({}), std::vector<uint8_t>{}},
        {"1 and 9", intents({1, 9}), std::vector<uint8_t>{1, 9}},
        {"0", intents({0}), refused("unknown intent discriminant 0")},
        {"first refusal", intents({3, 4294967295u, 0}), refused("unknown intent discriminant 4294967295")},
    };
    run(intent_cases, [](const std::vector<wire::Intent>& l) { return parse_intent_filters(l); });

    using CC = ConflictClass;
    // Unlike intents, 0 is a valid class here. Values are signed, so -2 must not be printed as
    // 4294967294.
    std::vector<Case<std::vector<int32_t>, std::vector<CC>>> class_cases = {
        {"all four", {0, 1, 2, 3}, std::vector<CC>{CC::None, CC::A, CC::B, CC::C}},
        {"4", {0, 4}, refused("unknown conflict class 4")},
        {"negative shown signed", {-2}, refused("unknown conflict class -2")},
        {"smallest", {std::numeric_limits<int32_t>::min()}, refused("unknown conflict class -2147483648")},
    };
    run(class_cases, [](const std::vector<int32_t>& l) { return parse_conflict_classes(l); });
}

TEST(Convert, QueryEpisodesRequest) {
    Id16 digest, other;
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(0xA0 + i), other[i] = 0;
    const Bytes cursor = episode_query_cursor(U128{7, 1}, digest);
    // The row's fill runs last, so it can override any of these defaults.
    auto req = [](auto fill) {
        return make<QueryEpisodesRequest>([&](auto& r) {
            r.actor_globs = {"b*", "a*", "b*"};
            r.intents = {wire::Intent{"ignored", 4, {}, {}}, wire::Intent{"", 2, {}, {}}};
            r.touched_rids = {9, 3, 9};
            r.time_range = wire::TimeRange{-5, 900};
            r.conflict_classes = {3, 0};
            r.limit = 12;
            fill(r);
        });
    };
    EpisodeQuery query;
    // Unsorted lists with repeats: a conversion that sorted or deduplicated them would fail the
    // first row.
    query.predicate = {{"b*", "a*", "b*"}, {4, 2}, {9, 3, 9}, std::pair<int64_t, int64_t>{-5, 900}, {3, 0}};
    query.limit = 12;
    EpisodeQuery resumed = query;
    resumed.after = U128{7, 1};
    Bytes version_two = cursor;
    // Byte 0 is the version. Length and digest stay valid, so only the version check can refuse
    // this cursor.
    version_two[0] = 2;
    // Rows with two faults pin the order of checks: cursor, intents, conflict classes, time range.
    // A cursor is 33 bytes: one of version, sixteen of id, sixteen of digest.
    std::vector<Case<QueryEpisodesRequest, EpisodeQuery>> cases = {
        {"lists keep order and duplicates", req([](auto&) {}), query},
        {"cursor gives the position", req([&](auto& r) { r.cursor = cursor; }), resumed},
        {"32-byte cursor", req([](auto& r) { r.cursor = Bytes(32, 1); }),
         refused("cursor length mismatch: expected 33 bytes, got 32")},
        {"version 2", req([&](auto& r) { r.cursor = version_two; }),
         refused("cursor version mismatch: expected 1, got 2")},
        {"another query's cursor", req([&](auto& r) {
             // Right length and version, so this one gets as far as the digest comparison.
             r.cursor = episode_query_cursor(U128{7, 1}, other);
         }),
         refused("cursor predicate digest does not match current query")},
        {"cursor before intents", req([](auto& r) {
             r.cursor = Bytes(1, 1);
             r.intents = {wire::Intent{"", 0, {}, {}}};
         }),
         refused("cursor length mismatch: expected 33 bytes, got 1")},
        {"intents before classes", req([](auto& r) {
             r.intents = {wire::Intent{"", 10, {}, {}}};
             r.conflict_classes = {4};
         }),
         refused("unknown intent discriminant 10")},
        {"classes before the time range", req([](auto& r) {
             r.conflict_classes = {-1};
             r.time_range = wire::TimeRange{5, 5};
         }),
         refused("unknown conflict class -1")},
        {"empty time range", req([](auto& r) {
             r.time_range = wire::TimeRange{5, 5};
         }),
         refused("time_range.to_micros must be strictly greater than from_micros")},
    };
    // The digest is supplied by the caller and must equal the one the cursor was made with.
    run(cases, [&](const QueryEpisodesRequest& r) { return convert_query_episodes_request(r, digest); });
}

TEST(ReplyFill, EpisodeItems) {
    Id16 digest;
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
    // The words are chosen so that their little-endian bytes, low word first, count from 01 to 10
    // hex after the version byte.
    Bytes cursor = episode_query_cursor(U128{0x0807060504030201, 0x100F0E0D0C0B0A09}, digest);
    EXPECT_EQ(to_hex(cursor),
              "01 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 "
              "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");

    std::vector<EpisodeStreamItem> page(3);
    // Only the last item of a page carries the cursor. An empty page has no item to hold it and
    // must stay empty.
    attach_next_cursor(page, cursor);
    EXPECT_TRUE(page[0].next_cursor.empty());
    EXPECT_TRUE(page[1].next_cursor.empty());
    EXPECT_EQ(page[2].next_cursor.size(), 33u);
    std::vector<EpisodeStreamItem> empty;
    attach_next_cursor(empty, cursor);
    EXPECT_TRUE(empty.empty());

    ChainEpisode e;
    e.id = U128{0xFF, 0};
    // Bit 63 of the high word is the top bit of the id, so it lands in the last byte as 0x80.
    e.parent = U128{0, 1ull << 63};
    e.intent = 9;
    e.conflict_class = ConflictClass::B;
    e.actor = "x";
    e.subject_rids = {Rid(1)};
    e.propagation_rids = {Rid(2), Rid(3)};
    e.valid_from = 12;
    EpisodeChainItem item = episode_chain_item(e);
    // Chain items carry ids as raw little-endian bytes, not as the hex text that episode_to_proto
    // writes.
    EXPECT_EQ(item.episode_id, u128_le_bytes(U128{0xFF, 0}));
    EXPECT_EQ(item.parent_id.back(), 0x80);
    EXPECT_EQ(item.intent, 9u);
    EXPECT_EQ(item.conflict_class, 2u);
    EXPECT_EQ(item.subject_rids, (std::vector<uint64_t>{1}));
    EXPECT_EQ(item.propagation_rids, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(item.valid_from, 12);

    // 16,777,217 is 2^24 + 1, the first whole number a float cannot hold. The score loses the 1,
    // so the exact count has to travel in its own integer field.
    std::vector<CoChangeEntry> partners = {{Rid(4), 16'777'217, 9}};
    CoChangeResponse cc = co_change_reply(partners, 32);
    EXPECT_EQ(cc.partners[0].score, 16'777'216.0f);  // the count rounded to a float
    EXPECT_EQ(cc.partners[0].co_change_count, 16'777'217u);
    EXPECT_EQ(cc.symbol_event_count, 32u);
}

}  // namespace
}  // namespace orvanel::api
