// Decoding of the request messages: the failure context of every nesting our messages have,
// and the presence, merge and skip rules on their own fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/messages.h"
#include "request_catalogue.h"

namespace orvanel::api {
namespace {

// Builds message bytes field by field.
class Msg {
public:
    // Appends bytes as they are, without key or length, which lets a case write truncated or
    // malformed input. Like the other builders it returns *this, so a chain begun on a temporary
    // must be used within the same expression or copied, as auto does.
    Msg& raw(std::initializer_list<uint8_t> b) {
        bytes_.insert(bytes_.end(), b);
        return *this;
    }
    // Writes seven bits at a time, lowest first, with the top bit set on every byte but the last.
    // 300 becomes 0xAC 0x02: the low seven bits 0x2C plus the marker, then 300 >> 7 = 2. Zero
    // still writes one byte.
    Msg& varint(uint64_t v) {
        while (v >= 0x80) {
            bytes_.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        bytes_.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // The field number sits above three bits of wire type: field 4 with type 2 gives 0x22. The
    // number is widened before the shift so that no high bits are lost.
    Msg& key(uint32_t n, int wt) { return varint(uint64_t{n} << 3 | static_cast<uint64_t>(wt)); }
    // Writes the field even when v is 0, so tests can send an explicit zero and check that it
    // counts as present.
    Msg& u(uint32_t n, uint64_t v) { return key(n, 0).varint(v); }
    Msg& f32(uint32_t n, float f) {
        uint32_t b;
        std::memcpy(&b, &f, 4);
        key(n, 5);
        // Shifting out the bytes gives little-endian order on any host: 1.0f is written as 00 00
        // 80 3f.
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(b >> (8 * i)));
        return *this;
    }
    // The length prefix is the true size of s, so a case that needs a wrong length builds the
    // field from key, varint and raw instead.
    Msg& ld(uint32_t n, const std::string& s) {
        key(n, 2).varint(s.size());
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    // The inner message is complete by this point, so nesting calls gives correct lengths at each
    // level.
    Msg& ld(uint32_t n, const Msg& inner) { return ld(n, inner.str()); }
    // A packed run of varints.
    Msg& packed(uint32_t n, std::initializer_list<uint64_t> values) {
        // The values are collected first because the run's length in bytes precedes them.
        // packed(11, {3, 12}) gives 5A 02 03 0C; an empty list gives a key and length 0.
        Msg run;
        for (uint64_t v : values) run.varint(v);
        return ld(n, run);
    }
    std::string str() const { return {bytes_.begin(), bytes_.end()}; }
    // Returns a reference into this object, so it is valid only while the Msg lives.
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

constexpr uint64_t kMinusOne = ~uint64_t{0};  // the 10-byte varint of -1
// The byte 0xFF cannot occur anywhere in valid UTF-8, so one byte is enough to make a string field
// fail.
const std::string kBadUtf8 = "\xff";

// Decodes input that is expected to be valid. On failure it records the error and returns a
// default message, so the calling test carries on; the error text is read only in that case,
// because gtest evaluates the streamed part only when the check fails.
template <typename M>
M ok(const Msg& m) {
    auto r = decode_request<M>(m.bytes());
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? std::move(*r) : M{};
}

// The decode failure of the request message named `name`, or "" when it decodes.
std::string failure(std::string_view name, const Msg& m) {
    // Stays in place when the catalogue has no such name, so a misspelled message name shows up as
    // a mismatch instead of passing for a successful decode.
    std::string text = "<no such message>";
    with_request_type(name, [&]<typename M>() {
        auto r = decode_request<M>(m.bytes());
        text = r ? "" : r.error().text();
    });
    return text;
}

// Context is listed from the innermost field outwards: a bad rid in a batch item reads
// "TombstoneAtBatchItem.rid: TombstoneAtBatchRequest.items: ...". A repeated field names no index,
// even when an earlier element was fine.
TEST(RequestDecode, FailuresCarryEveryLevelOfContext) {
    const std::string kPrefix = "failed to decode Protobuf message: ";
    // An empty payload is enough to provoke this one, as the wire type in the key is already wrong
    // for a varint field.
    const std::string kWrongLd = "invalid wire type: LengthDelimited (expected Varint)";
    const std::string kUtf8 = "invalid string value: data is not UTF-8 encoded";
    // The message is given by name, since rows of one table cannot each carry a different decoder
    // type.
    struct Case {
        std::string message;
        Msg bytes;
        std::string text;  // after the prefix
    };
    // Length errors come in two kinds. A requested_caps of declared length 5 with two bytes left
    // is a buffer underflow; with length 1 and the bytes 08 01, the value of the inner field lies
    // beyond the declared end, so the delimited length is exceeded. BulkEmbeddingItem shows both
    // with a run of 6 bytes, one float and a half: the second float underflows at the end of the
    // frame, but exceeds the run when more bytes follow. A zero key belongs to no field, so it
    // adds no level of its own, and EmptyRequest reports it with no context at all.
    const Case cases[] = {
        {"RidRequest", Msg().ld(1, ""), "RidRequest.rid: " + kWrongLd},
        {"TombstoneAtBatchRequest", Msg().ld(1, Msg().u(1, 4)).ld(1, Msg().ld(1, "")),
         "TombstoneAtBatchItem.rid: TombstoneAtBatchRequest.items: " + kWrongLd},
        {"CreateRequest", Msg().key(1, 2).varint(10).raw({0x08, 0x01}), "CreateRequest.header: buffer underflow"},
        {"CreateRequest", Msg().ld(4, Msg().ld(1, kBadUtf8)), "Property.key: CreateRequest.properties: " + kUtf8},
        {"CountRecordsRequest", Msg().ld(3, Msg().ld(2, Msg().ld(2, ""))),
         "PropertyValue.v: CountFilter.property_value: CountRecordsRequest.filter: " + kWrongLd},
        {"AnnRequest", Msg().ld(4, Msg().ld(1, Msg().ld(1, kBadUtf8))),
         "KeyValue.key: MetadataFilter.equals: AnnRequest.metadata: " + kUtf8},
        {"AnnRequest", Msg().ld(4, Msg().ld(2, "")), "MetadataFilter.schema_ver: AnnRequest.metadata: " + kWrongLd},
        {"AnnRequest", Msg().ld(5, Msg().ld(2, kBadUtf8)), "GraphExpansion.edge_types: AnnRequest.expand: " + kUtf8},
        {"FindByPropertyRequest", Msg().ld(6, Msg().ld(2, Msg().ld(1, ""))),
         "TimeRange.from_micros: TimeRangeFilter.scope: FindByPropertyRequest.time_range: " + kWrongLd},
        {"FindByPropertyRequest", Msg().ld(6, Msg().ld(1, Msg().raw({0x00}))),
         "TimeRangeFilter.scope: FindByPropertyRequest.time_range: invalid tag value: 0"},
        {"FindByPropertyRequest", Msg().ld(6, Msg().ld(3, Msg().raw({0x00}))),
         "TimeRangeFilter.scope: FindByPropertyRequest.time_range: invalid tag value: 0"},
        {"FindByPropertyRequest", Msg().ld(7, Msg().ld(1, kBadUtf8)),
         "PropertyPredicate.name: FindByPropertyRequest.extra_predicates: " + kUtf8},
        {"TraversalRequest", Msg().ld(8, Msg().key(1, 5).raw({1, 0, 0, 0})),
         "Snapshot.horizon_episode_id: TraversalRequest.snapshot: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"NodeCreateRequest", Msg().ld(1, Msg().ld(6, "")),
         "RecordHeaderMsg.kind: NodeCreateRequest.header: " + kWrongLd},
        {"RecordCreateRequest", Msg().ld(3, Msg().ld(2, Msg().u(6, 1))),
         "PropertyValue.v: Property.value: RecordCreateRequest.properties: invalid wire type: Varint (expected "
         "LengthDelimited)"},
        {"EmptyRequest", Msg().raw({0x00}), "invalid tag value: 0"},
        {"DatabaseName", Msg().ld(1, kBadUtf8), "DatabaseName.name: " + kUtf8},
        {"RecordEpisodeRequest", Msg().ld(2, ""), "RecordEpisodeRequest.intent: " + kWrongLd},
        {"RecordEpisodeRequest", Msg().ld(33, "ok").ld(33, kBadUtf8),
         "RecordEpisodeRequest.touched_properties: " + kUtf8},
        {"QueryEpisodesRequest", Msg().u(4, 1),
         "QueryEpisodesRequest.time_range: invalid wire type: Varint (expected LengthDelimited)"},
        {"QueryEpisodesRequest", Msg().ld(2, Msg().ld(3, "")).ld(2, Msg().ld(40, kBadUtf8)),
         "Intent.touched_properties: QueryEpisodesRequest.intents: " + kUtf8},
        {"CoChangeRequest", Msg().u(5, 1),
         "CoChangeRequest.min_score: invalid wire type: Varint (expected ThirtyTwoBit)"},
        {"AcquireLeaseRequest", Msg().u(2, 1),
         "AcquireLeaseRequest.intent_kind: invalid wire type: Varint (expected LengthDelimited)"},
        {"RenewLeaseRequest", Msg().ld(2, Msg().ld(1, kBadUtf8)),
         "Intent.actor: RenewLeaseRequest.intent_kind: " + kUtf8},
        {"SessionHandshakeRequest", Msg().ld(3, Msg().ld(3, "")),
         "SessionCaps.lease: SessionHandshakeRequest.requested_caps: " + kWrongLd},
        {"SessionHandshakeRequest", Msg().key(3, 2).varint(1).raw({0x08, 0x01}),
         "SessionHandshakeRequest.requested_caps: delimited length exceeded"},
        {"SessionHandshakeRequest", Msg().key(3, 2).varint(5).raw({0x08, 0x01}),
         "SessionHandshakeRequest.requested_caps: buffer underflow"},
        {"Intent", Msg().ld(1, kBadUtf8), "Intent.actor: " + kUtf8},
        {"SubscribeRequest", Msg().ld(4, Msg().ld(1, "a")).ld(4, Msg().ld(1, kBadUtf8)),
         "Intent.actor: SubscribeRequest.intents: " + kUtf8},
        {"SubscribeRequest", Msg().key(1, 2).varint(1).raw({0x80, 0x01}),
         "SubscribeRequest.rids: delimited length exceeded"},
        {"SubscribeRequest", Msg().key(2, 2).varint(2).raw({0x01}), "SubscribeRequest.type_ids: buffer underflow"},
        {"YDocApplyUpdateRequest", Msg().ld(2, ""), "YDocApplyUpdateRequest.client_id: " + kWrongLd},
        {"YDocGetRequest", Msg().key(1, 2).varint(16).raw({1, 2}), "YDocGetRequest.doc_id: buffer underflow"},
        {"YDocSubscribeRequest", Msg().u(1, 16),
         "YDocSubscribeRequest.doc_id: invalid wire type: Varint (expected LengthDelimited)"},
        {"BulkEmbeddingItem", Msg().key(2, 2).varint(6).raw({0, 0, 0x80, 0x3f, 0, 0}),
         "BulkEmbeddingItem.vector: buffer underflow"},
        {"BulkEmbeddingItem", Msg().key(2, 2).varint(6).raw({0, 0, 0x80, 0x3f, 0, 0}).u(1, 1).u(1, 1),
         "BulkEmbeddingItem.vector: delimited length exceeded"},
        {"EdgeCreateRequest", Msg().ld(3, ""), "EdgeCreateRequest.stream_index: " + kWrongLd},
        {"GraphRecord", Msg().ld(3, Msg().ld(2, Msg().key(1, 1).raw({0, 0, 0, 0, 0, 0, 0, 0}))),
         "PropertyValue.v: Property.value: GraphRecord.properties: invalid wire type: SixtyFourBit (expected "
         "LengthDelimited)"},
    };
    // EXPECT lets the remaining rows run after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(failure(c.message, c.bytes), kPrefix + c.text) << c.message;
}

// Runs over the whole catalogue, so a message added there is covered without a change here.
TEST(RequestDecode, EmptyFrameGivesAbsentValues) {
    for_each_request_type([]<typename M>() {
        auto r = decode_request<M>(std::span<const uint8_t>());
        // Leaves the lambda only, so the other messages are still checked; it also keeps *r from
        // being read after a failed decode.
        ASSERT_TRUE(r.has_value()) << M::table().name();
        EXPECT_TRUE(*r == M{}) << M::table().name();
    });
}

TEST(RequestDecode, RecordRequests) {
    // Undeclared 3, 5 and 19 skipped; header absent without field 1, present and zero when empty.
    auto create = ok<CreateRequest>(Msg().ld(2, "body").u(3, 7).ld(5, "x").f32(19, 1.0f).u(22, 9));
    // Starts from a default message and sets only what was sent, so the comparison also shows that
    // the skipped fields left nothing behind.
    CreateRequest expected;
    expected.body = {'b', 'o', 'd', 'y'};
    expected.fencing_token = 9;
    EXPECT_EQ(create, expected);
    // An empty optional never equals a value, so this checks presence and contents together.
    EXPECT_EQ(ok<CreateRequest>(Msg().ld(1, "")).header, wire::RecordHeaderMsg{});
    // The same ten bytes are read by width: the 32-bit durability keeps the low 32 bits, all ones,
    // hence -1, while the 64-bit fencing_token keeps them all.
    auto wide = ok<CreateRequest>(Msg().u(20, kMinusOne).u(22, kMinusOne));
    EXPECT_EQ(wide.durability, -1);
    EXPECT_EQ(wide.fencing_token, kMinusOne);

    auto batch =
        ok<TombstoneAtBatchRequest>(Msg().ld(1, Msg().u(1, 1).u(2, 10)).ld(1, Msg().u(1, 2).u(1, 3)).ld(1, Msg()));
    // The second item sent rid twice and the last one wins, giving 3; the third was an empty
    // message and still counts as an element.
    EXPECT_EQ(batch.items, (std::vector<TombstoneAtBatchItem>{{1, 10}, {3, 0}, {0, 0}}));

    auto timeline = ok<GetTimelineRequest>(Msg().u(1, 5).u(2, 0));
    // Field 2 was sent as 0, so it is present; this would fail on an empty optional.
    EXPECT_EQ(timeline.from_micros, 0);
    EXPECT_FALSE(timeline.to_micros.has_value());

    // filter sent twice: one filter holding the key of the first and the value of the second.
    auto count = ok<CountRecordsRequest>(Msg().ld(3, Msg().ld(1, "k")).ld(3, Msg().ld(2, Msg().u(4, 1))));
    // Stops the test here, because the next lines dereference the filter.
    ASSERT_TRUE(count.filter.has_value());
    EXPECT_EQ(count.filter->property_key, "k");
    EXPECT_EQ(count.filter->property_value, wire::PropertyValue{true});

    // Any well-formed fields, groups included, are skipped by the field-less request.
    EXPECT_TRUE(ok<wire::EmptyRequest>(Msg().u(1, 5).ld(2, "x").key(3, 3).u(1, 1).key(3, 4).f32(4, 2.0f)) ==
                wire::EmptyRequest{});
}

// 4 MiB frames of empty elements, each two wire bytes: a Property costs ~80 bytes decoded and
// is refused at the budget of the frame (8 x 4 MiB + 1 MiB); a batch item costs 16, which fits.
TEST(RequestDecode, AmplifiedFramesStayWithinTheDecodeBudget) {
    // 2^21 elements of two bytes make the 4 MiB frame.
    const size_t n = size_t{1} << 21;
    // Repeats one key with length 0. The key has to fit in a single byte, which limits it to field
    // numbers up to 15.
    auto frame = [&](uint8_t key) {
        std::vector<uint8_t> bytes;
        bytes.reserve(2 * n);
        for (size_t i = 0; i < n; ++i) bytes.insert(bytes.end(), {key, 0});
        return bytes;
    };
    // 8 x 4194304 + 1048576 = 34603008. The figure is written out rather than computed, so a
    // change to the budget rule shows up here.
    const std::string refused = "decoded size exceeds 34603008 bytes";
    // 0x22 is field 4, length-delimited: the properties. At about 80 bytes each they would need
    // some 160 MiB.
    auto create = decode_request<CreateRequest>(frame(0x22));
    ASSERT_FALSE(create);
    EXPECT_EQ(create.error().text(), "failed to decode Protobuf message: CreateRequest.properties: " + refused);
    // Here the properties are field 3, hence the key 0x1A.
    auto item = decode_request<RecordCreateRequest>(frame(0x1A));  // one BulkCreateRecords stream item
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().text(), "failed to decode Protobuf message: RecordCreateRequest.properties: " + refused);

    // 0x0A is field 1, the items. 2^21 x 16 bytes = 33554432, just below the budget, so the frame
    // must be accepted.
    auto batch = decode_request<TombstoneAtBatchRequest>(frame(0x0A));
    ASSERT_TRUE(batch) << batch.error().text();
    EXPECT_EQ(batch->items.size(), n);
    // Ties the acceptance to the item's real size: if the struct grows beyond 16 bytes, this line
    // shows why the frame no longer fits.
    EXPECT_LE(n * sizeof(TombstoneAtBatchItem), wire::decode_budget(2 * n));
}

TEST(RequestDecode, SearchRequests) {
    // An empty time_range is present with no scope chosen, which differs from the absent one on
    // the next line.
    EXPECT_EQ(ok<FindByPropertyRequest>(Msg().ld(6, "")).time_range, TimeRangeFilter{});
    EXPECT_FALSE(ok<FindByPropertyRequest>(Msg().u(1, 1)).time_range.has_value());

    // Another member replaces the current one; the same member merges into it.
    auto replaced =
        ok<FindByPropertyRequest>(Msg().ld(6, Msg().ld(2, Msg().u(1, 5).u(2, 10))).ld(6, Msg().ld(3, Msg().u(7, 1))));
    // Field 3 displaced the overlap of the first occurrence; the unknown field 7 inside it is
    // skipped.
    EXPECT_TRUE(std::holds_alternative<AnyTimeScope>(replaced.time_range->scope));
    auto merged =
        ok<FindByPropertyRequest>(Msg().ld(6, Msg().ld(2, Msg().u(1, 5).u(2, 10))).ld(6, Msg().ld(2, Msg().u(2, 20))));
    // The second occurrence sent only to_micros, so from_micros keeps its 5 and 10 gives way to
    // 20.
    EXPECT_EQ(std::get<wire::TimeRange>(merged.time_range->scope), (wire::TimeRange{5, 20}));
    // Fields 4 and 5 are sent as 0 to show that an optional number is present even when it is
    // zero.
    auto as_of = ok<FindByPropertyRequest>(Msg().ld(6, Msg().ld(1, Msg().u(1, 3).ld(2, "skipped"))).u(4, 0).u(5, 0));
    EXPECT_TRUE(std::holds_alternative<AsOfScope>(as_of.time_range->scope));
    EXPECT_EQ(as_of.as_of_micros, 0);
    EXPECT_EQ(as_of.limit, 0u);

    // Packed runs and single elements mixed, in wire order; 32-bit elements keep the low bits.
    Msg floats;
    // The run header is written by hand because packed() writes varints; its length of 8 covers
    // the two floats added by the loop.
    floats.f32(1, 1.5f).raw({}).key(1, 2).varint(8);
    for (float f : {2.5f, -3.0f}) {
        uint32_t b;
        std::memcpy(&b, &f, 4);
        floats.raw({uint8_t(b), uint8_t(b >> 8), uint8_t(b >> 16), uint8_t(b >> 24)});
    }
    floats.f32(1, 4.0f);
    EXPECT_EQ(ok<AnnRequest>(floats).query, (std::vector<float>{1.5f, 2.5f, -3.0f, 4.0f}));
    auto traversal =
        ok<TraversalRequest>(Msg().packed(11, {3, 12}).u(11, (uint64_t{1} << 32) + 7).packed(11, {}).u(9, 7).ld(8, ""));
    // 2^32 + 7 is cut to its low 32 bits, 7, and the empty run adds no element.
    EXPECT_EQ(traversal.edge_kind_discriminants, (std::vector<uint32_t>{3, 12, 7}));
    // The field was sent as 7: a nonzero varint reads as true.
    EXPECT_TRUE(traversal.explain);
    EXPECT_EQ(traversal.snapshot, Snapshot{});

    auto ann = ok<AnnRequest>(
        Msg().ld(4, Msg().ld(1, Msg().ld(1, "a").ld(2, "1")).u(2, 3)).ld(4, Msg().ld(1, Msg().ld(1, "b")).u(2, 4)));
    // metadata is a single message sent twice, so the two merge: the repeated equals are appended,
    // while schema_ver takes the later value, 4. The pair sent without a value has an empty one.
    EXPECT_EQ(ann.metadata, (MetadataFilter{{{"a", "1"}, {"b", ""}}, 4u}));

    auto item = ok<wire::GraphRecord>(Msg().ld(2, "b").ld(4, "skipped"));
    EXPECT_EQ(item, (wire::GraphRecord{.header = std::nullopt, .body = {'b'}, .properties = {}}));
}

TEST(RequestDecode, EpisodeRequests) {
    auto base = Msg().ld(1, "me").u(2, 3).u(30, 2);
    // The same fields as base with undeclared 8, 29 and 34 placed between and after them, which
    // must not change the result.
    auto with_unknown = Msg().ld(1, "me").u(8, 1).u(2, 3).ld(29, "x").u(30, 2).u(34, 5);
    auto episode = ok<RecordEpisodeRequest>(with_unknown);
    EXPECT_EQ(episode, ok<RecordEpisodeRequest>(base));
    EXPECT_EQ(episode.durability, 2);

    EXPECT_EQ(ok<RecordEpisodeRequest>(Msg().packed(3, {1, 2}).u(3, 3)).subject_rids, (std::vector<uint64_t>{1, 2, 3}));

    // A repeated tag means different things by field: the two time_range messages merge into one,
    // while the two intents stay separate elements.
    auto query = ok<QueryEpisodesRequest>(Msg()
                                              .packed(3, {})
                                              .ld(4, Msg().u(1, 5).u(2, 10))
                                              .ld(4, Msg().u(2, 20))
                                              .ld(2, Msg().u(2, 1))
                                              .ld(2, Msg().u(2, 2))
                                              .u(5, kMinusOne));
    EXPECT_TRUE(query.touched_rids.empty());
    EXPECT_EQ(query.time_range, (wire::TimeRange{5, 20}));
    // Stops before intents[1] is read if the element is missing.
    ASSERT_EQ(query.intents.size(), 2u);
    EXPECT_EQ(query.intents[1].intent, 2u);
    // One unpacked element, cut from the ten-byte varint to 32 bits.
    EXPECT_EQ(query.conflict_classes, std::vector<int32_t>{-1});

    // An empty bytes field that was sent is present with no bytes; the next line sends only field
    // 3 and leaves it absent.
    EXPECT_EQ(ok<EpisodeChainRequest>(Msg().ld(2, "")).end_ulid, Bytes{});
    EXPECT_FALSE(ok<EpisodeChainRequest>(Msg().u(3, 1)).end_ulid.has_value());
    EXPECT_EQ(ok<CoChangeRequest>(Msg().u(4, 0)).until_micros, 0);
    EXPECT_EQ(ok<EpisodeFilter>(Msg().ld(6, "")).repo_id, "");
}

TEST(RequestDecode, CoordinationRequests) {
    // Tag 5 is not ReleaseLeaseRequest's session_id (tag 4 is).
    EXPECT_TRUE(ok<ReleaseLeaseRequest>(Msg().ld(5, "sess")).session_id.empty());
    EXPECT_EQ(ok<ReleaseLeaseRequest>(Msg().ld(4, "s")).session_id, Bytes{'s'});
    EXPECT_FALSE(ok<AcquireLeaseRequest>(Msg().u(1, 9)).intent_kind.has_value());

    auto renew =
        ok<RenewLeaseRequest>(Msg().ld(2, Msg().ld(1, "first").u(2, 1).packed(3, {1})).ld(2, Msg().u(2, 4).u(3, 2)));
    // Merging goes field by field: the actor stays "first" because the second message has none,
    // intent 4 replaces 1, and rid 2 is appended to the packed 1.
    EXPECT_EQ(renew.intent_kind, (wire::Intent{"first", 4, {1, 2}, {}}));

    EXPECT_EQ(ok<SessionHandshakeRequest>(Msg().ld(3, "")).requested_caps, wire::SessionCaps{});
    EXPECT_FALSE(ok<SessionHandshakeRequest>(Msg().u(4, 1)).requested_caps.has_value());
    // Field 4 inside the caps is unknown and skipped; field 3 after it is still read as lease.
    EXPECT_EQ(ok<SessionHandshakeRequest>(Msg().ld(3, Msg().u(4, 1).u(3, 1))).requested_caps,
              (wire::SessionCaps{.lease = true}));

    auto intent = ok<wire::Intent>(Msg().ld(1, "a").u(2, 2).u(3, 7).ld(4, "nope").ld(40, "p"));
    // Field 4 is not touched_properties, which is field 40, so "nope" must not appear in the list.
    EXPECT_EQ(intent, (wire::Intent{"a", 2, {7}, {"p"}}));
}

TEST(RequestDecode, DocumentAndSubscribeRequests) {
    // The length 10 is passed because the literal contains a zero byte, at which a plain
    // conversion would stop. The 0xFF must be accepted, since update is bytes and not text.
    auto update =
        ok<YDocApplyUpdateRequest>(Msg().ld(1, "old").ld(1, "new").ld(3, std::string("\xff\x00not-crdt", 10)));
    // A bytes field sent twice keeps the last value; the two are not joined.
    EXPECT_EQ(update.doc_id, (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(update.update.size(), 10u);

    auto sub = ok<SubscribeRequest>(Msg()
                                        .packed(1, {1, 2})
                                        .u(1, 3)
                                        .u(1, 4)
                                        .packed(1, {})
                                        .ld(4, Msg().ld(1, "a"))
                                        .ld(4, Msg().ld(1, "a"))
                                        .u(8, 1)
                                        .ld(9, "x")
                                        .u(7, (uint64_t{1} << 32) + 16));
    // Packed runs and single elements of one field add to one list in wire order.
    EXPECT_EQ(sub.rids, (std::vector<uint64_t>{1, 2, 3, 4}));
    // Equal intents are both kept: repeated elements are not deduplicated.
    EXPECT_EQ(sub.intents.size(), 2u);
    // 2^32 + 16 keeps its low 32 bits, 16.
    EXPECT_EQ(sub.channel_capacity, 16u);
}

}  // namespace
}  // namespace orvanel::api
