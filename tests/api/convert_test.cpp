// The request conversions: one table of cases per conversion, with the refusal texts and the
// order in which the checks rank.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/messages.h"
#include "engine/property_match.h"

namespace orvanel::api {
namespace {

// Runs each request conversion over a table of named cases and compares the outcome with an
// expected value or refusal text. Small lambdas build a request from the few fields a table varies
// and fill the others with fixed values, so a field that gets lost or swapped shows up as an
// inequality. Where a request has two faults at once, the expected text tells which check must
// come first. The later tests cover property values, text matching and stored records, including
// the way from a record to its wire form and back.
template <typename T, typename F>
T make(F fill) {
    T t{};
    fill(t);
    return t;
}

// Text for failure messages only. A converted value is not printed, so the result types need no
// stream operator; a refusal is quoted in full.
template <typename T>
std::string show(const Converted<T>& r) {
    return r ? std::string("a value") : "refusal \"" + r.error() + "\"";
}

// One table row. Since expected is a Converted, accepted and refused requests can stand in the
// same table.
template <typename R, typename T>
struct Case {
    std::string name;
    R request;
    Converted<T> expected;
};

// Compares value or refusal as a whole and carries on after a mismatch, so one run reports every
// failing row by its name.
template <typename R, typename T, typename F>
void run(const std::vector<Case<R, T>>& cases, F convert) {
    for (const auto& c : cases) {
        Converted<T> got = convert(c.request);
        // EXPECT_TRUE over == leaves the wording to show, where EXPECT_EQ would print the operands
        // itself.
        EXPECT_TRUE(got == c.expected) << c.name << ": got " << show(got) << ", expected " << show(c.expected);
    }
}

// Converts to Converted<T> for whatever T the table has, so rows need not spell out the type.
std::unexpected<std::string> refused(std::string text) { return std::unexpected(std::move(text)); }
// A plain literal ends at its first NUL. Data with a NUL inside has to come as a string_view with
// an explicit length, as in the PropertyValues cases.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

wire::PropertyValue pv(wire::PropertyValue::Value v) { return wire::PropertyValue{std::move(v)}; }
// The value is optional so that a property without any value can be built, which is a different
// fault from a value whose oneof is unset.
wire::Property prop(std::string key, std::optional<wire::PropertyValue> value) { return {std::move(key), std::move(value)}; }

TEST(Convert, CountRecordsRequest) {
    auto req = [](uint32_t kind, int64_t as_of, std::optional<CountFilter> filter) {
        return make<CountRecordsRequest>([&](auto& r) { r.kind = kind; r.as_of_micros = as_of; r.filter = filter; });
    };
    auto filter = [](std::string key, std::optional<wire::PropertyValue> v) {
        return make<CountFilter>([&](auto& f) { f.property_key = key; f.property_value = v; });
    };
    // Checks rank kind, then filter key, then filter value. Valid kinds are 1 to 5, and a bad one
    // is printed unsigned. An as_of of 0 is passed on as 0 here, while the traversal and find
    // conversions turn it into kLatestAsOf.
    std::vector<Case<CountRecordsRequest, CountQuery>> cases = {
        {"kind 0", req(0, 0, {}), refused("bad kind 0")},
        {"kind 6", req(6, 0, {}), refused("bad kind 6")},
        {"kind as unsigned", req(0xFFFFFFFF, 0, {}), refused("bad kind 4294967295")},
        {"bad kind beats bad filter", req(0, 0, filter("", {})), refused("bad kind 0")},
        {"empty key beats missing value", req(1, 0, filter("", {})), refused("CountFilter.property_key must not be empty")},
        {"missing value", req(1, 0, filter("k", {})), refused("CountFilter.property_value is required")},
        {"value without member", req(1, 0, filter("k", wire::PropertyValue{})),
         refused("PropertyValue.v oneof was not set on the wire")},
        {"as_of 0 stays 0", req(1, 0, {}), CountQuery{std::nullopt, 0, RecordKind::Node}},
        {"filter and negative as_of", req(5, -7, filter("k", pv(int64_t{-3}))),
         CountQuery{PropertyFilter{"k", TypedValue(int64_t{-3})}, -7, RecordKind::VectorBlob}},
    };
    run(cases, [](const CountRecordsRequest& r) { return convert_count_records_request(r); });
}

TEST(Convert, DeleteByPropertyRequest) {
    auto req = [](uint32_t kind, std::string name, std::string value) {
        return make<DeleteByPropertyRequest>([&](auto& r) { r.kind = kind; r.property_name = name; r.property_value = value; });
    };
    // An empty value must be accepted: it is the text that null and empty string properties match,
    // as PropertyMatchesText shows. An empty name is refused, but only after the kind has been
    // checked.
    std::vector<Case<DeleteByPropertyRequest, DeleteByPropertyQuery>> cases = {
        {"kind 0", req(0, "n", "v"), refused("bad kind 0")},
        {"bad kind beats empty name", req(9, "", ""), refused("bad kind 9")},
        {"empty name", req(2, "", "v"), refused("property_name must not be empty")},
        {"empty value accepted", req(3, "n", ""), DeleteByPropertyQuery{"n", "", RecordKind::EdgeSegment}},
        {"value carried", req(4, "n", "42"), DeleteByPropertyQuery{"n", "42", RecordKind::Episode}},
    };
    run(cases, [](const DeleteByPropertyRequest& r) { return convert_delete_by_property_request(r); });
}

TEST(Convert, TraversalRequest) {
    // limit, min_hops, max_hops and chunk_size get the distinct values 1 to 4, so a mix-up between
    // them cannot go unnoticed.
    auto req = [](std::vector<uint32_t> discriminants, int32_t direction, int64_t as_of) {
        return make<TraversalRequest>([&](auto& r) {
            r.start_rid = 77;
            r.edge_types = {"x"};
            r.edge_kind_discriminants = discriminants;
            r.direction = direction;
            r.as_of_micros = as_of;
            r.limit = 1;
            r.min_hops = 2;
            r.max_hops = 3;
            r.chunk_size = 4;
            r.explain = true;
        });
    };
    auto query = [](std::vector<std::string> types, std::vector<uint32_t> discriminants, Direction d, int64_t as_of) {
        return make<TraversalQuery>([&](auto& q) {
            q.edge_types = types;
            q.edge_kind_discriminants = discriminants;
            q.start_rid = Rid(77);
            q.as_of = as_of;
            q.limit = 1;
            q.min_hops = 2;
            q.max_hops = 3;
            q.chunk_size = 4;
            q.explain = true;
            q.direction = d;
        });
    };
    // When discriminants are given, their decimal texts take the place of the requested edge
    // types, so x disappears and 3 and 12 appear. Directions 1 and 2 mean incoming and both; every
    // other number tried here, negative ones included, walks outgoing instead of being refused.
    // Only an as_of of 0 becomes kLatestAsOf; -1 is a real time and stays.
    std::vector<Case<TraversalRequest, TraversalQuery>> cases = {
        {"discriminants replace edge types", req({3, 12}, 0, 5), query({"3", "12"}, {3, 12}, Direction::Outgoing, 5)},
        {"largest discriminant", req({4294967295u}, 0, 5), query({"4294967295"}, {4294967295u}, Direction::Outgoing, 5)},
        {"no discriminants", req({}, 0, 5), query({"x"}, {}, Direction::Outgoing, 5)},
        {"as_of 0 is the latest state", req({}, 1, 0), query({"x"}, {}, Direction::Incoming, kLatestAsOf)},
        {"negative as_of kept", req({}, 2, -1), query({"x"}, {}, Direction::Both, -1)},
        {"direction 7 walks outgoing", req({}, 7, 5), query({"x"}, {}, Direction::Outgoing, 5)},
        {"negative direction walks outgoing", req({}, -1, 5), query({"x"}, {}, Direction::Outgoing, 5)},
    };
    // This conversion cannot refuse and returns a bare TraversalQuery. The declared return type
    // wraps it into the Converted that run expects.
    run(cases, [](const TraversalRequest& r) -> Converted<TraversalQuery> { return convert_traversal_request(r); });

    // Snapshot 0 is a snapshot in its own right and must not be taken for an absent one.
    auto with_snapshot = req({}, 0, 0);
    with_snapshot.snapshot = Snapshot{0};
    EXPECT_EQ(convert_traversal_request(with_snapshot).snapshot, 0u);
    EXPECT_FALSE(convert_traversal_request(req({}, 0, 0)).snapshot.has_value());
}

TEST(Convert, RecordEpisodeRequest) {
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
    auto input = [](uint8_t intent, U128 parent) {
        // Durability, session id and fencing token are filled in by the request builder but named
        // nowhere in this expected input.
        return EpisodeInput{parent, "agent", {Rid(1), Rid(2)}, {Rid(3)}, bytes("p"), {"t"}, true, intent};
    };
    // The parent id is little-endian, and U128 lists its low word first. Byte 0 therefore lands in
    // the lowest bits, giving {1, 0}, while byte 15 is the top byte of the high word: (15 - 8) * 8
    // = 56, giving {0, 1 << 56}.
    Bytes low_one(16, 0), high_one(16, 0);
    low_one[0] = 1;
    high_one[15] = 1;
    // Intents 1 and 9 pass, 0 and 10 do not, and the intent is checked before the parent. An empty
    // parent means id 0, but any other length than 16 bytes is refused with the length it had.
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
    // Starts from 16 zero bytes and sets only the listed positions, then goes through
    // episode_id_from_wire, so byte order and text form are tested together.
    auto from_bytes = [](std::initializer_list<std::pair<size_t, uint8_t>> set) {
        Bytes b(16, 0);
        for (auto [at, v] : set) b[at] = v;
        return episode_id_text(episode_id_from_wire(b).value());
    };
    EXPECT_EQ(episode_id_text(U128{}), "0");
    EXPECT_EQ(from_bytes({{0, 1}}), "1");
    // The top byte alone is set. Its hex form would be 01 and 30 zeros; the leading zero is
    // dropped, which leaves 31 digits.
    EXPECT_EQ(from_bytes({{15, 1}}), "1" + std::string(30, '0'));
    // Byte 8 is the lowest byte of the high word. Once that word is non-zero, the low word must be
    // padded to 16 digits; without padding this id would read cab.
    EXPECT_EQ(from_bytes({{0, 0xab}, {8, 0x0c}}), "c00000000000000ab");
    EXPECT_EQ(episode_id_text(U128{~uint64_t{0}, ~uint64_t{0}}), std::string(32, 'f'));
}

TEST(Convert, EpisodeChainRequest) {
    auto req = [](Bytes start, std::optional<Bytes> end) {
        return make<EpisodeChainRequest>([&](auto& r) { r.start_ulid = start; r.end_ulid = end; r.limit = 4; });
    };
    Bytes id(16, 0);
    id[8] = 2;
    // The start is checked before the end. An absent end stays absent, whereas an end that is
    // present but empty becomes id 0, so the two must not be merged. An empty start is id 0 as
    // well.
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

TEST(Convert, CreateRequest) {
    auto header = [](uint32_t kind) {
        wire::RecordHeaderMsg h;
        h.rid = (uint64_t{1} << 48) | 5;
        h.valid_at = -10;
        h.invalid_at = 20;
        h.episode_id = 0xFFFFFFFF;
        // Too wide on purpose, like the flags below: 65537 is 0x10001 and keeps its low 16 bits,
        // 1; 511 is 0x1ff and keeps its low 8 bits, 255. Neither is refused.
        h.schema_ver = 65537;
        h.kind = kind;
        h.flags = 511;
        return h;
    };
    auto req = [](std::optional<wire::RecordHeaderMsg> h, std::vector<wire::Property> props) {
        return make<CreateRequest>([&](auto& r) {
            r.header = h;
            r.body = bytes("body");
            r.properties = props;
            r.durability = 1;
            r.session_id = bytes("s");
            r.fencing_token = 42;
        });
    };
    const auto good = prop("a", pv(std::string("x")));
    // Lacks both key and value, so its refusal text shows that the key is checked first.
    const auto no_key = prop("", std::nullopt);
    const auto no_value = prop("b", std::nullopt);
    const auto no_member = prop("c", wire::PropertyValue{});
    // The fencing token is carried into the input, while durability and session id from the
    // request are not listed here.
    CreateRecordInput converted{
        bytes("body"),
        {TypedProperty{"a", TypedValue(std::string("x"))}},
        RecordHeader{Rid((uint64_t{1} << 48) | 5), -10, 20, 0xFFFFFFFF, 1, RecordKind::Edge, 255},
        42,
    };
    // The header comes first: without one, or with a bad kind, the properties are not reported on.
    // Properties are then checked in list order and the first fault wins, so a missing oneof
    // member in second place hides the empty key in third.
    std::vector<Case<CreateRequest, CreateRecordInput>> cases = {
        {"no header whatever the properties", req(std::nullopt, {no_key}), refused("header required")},
        {"kind 0", req(header(0), {good}), refused("bad kind 0")},
        {"bad kind beats bad property", req(header(6), {no_key}), refused("bad kind 6")},
        {"empty key, no value", req(header(2), {good, no_key}), refused("property key must not be empty")},
        {"no value", req(header(2), {no_value}), refused("Property.value field is required")},
        {"no member", req(header(2), {no_member}), refused("PropertyValue.v oneof was not set on the wire")},
        {"first refusal in list order", req(header(2), {good, no_member, no_key}),
         refused("PropertyValue.v oneof was not set on the wire")},
        {"narrowed schema_ver and flags", req(header(2), {good}), converted},
    };
    run(cases, [](const CreateRequest& r) { return convert_create_request(r); });
}

TEST(Convert, PropertyValues) {
    const double neg_zero = -0.0;
    const double nan = std::bit_cast<double>(uint64_t{0x7FF8000000000123});
    using V = wire::PropertyValue::Value;
    struct ValueCase {
        V wire;
        TypedValue typed;
    };
    // One row for each kind of value, plus the smallest int64. The byte string has a NUL in front
    // to show that its length does not depend on a terminator.
    const ValueCase cases[] = {
        {V(std::in_place_index<1>, "text"), TypedValue(std::string("text"))},
        {V(int64_t{-5}), TypedValue(int64_t{-5})},
        {V(std::numeric_limits<int64_t>::min()), TypedValue(std::numeric_limits<int64_t>::min())},
        {V(neg_zero), TypedValue(neg_zero)},
        {V(false), TypedValue(false)},
        {V(bytes(std::string_view("\x00\xff", 2))), TypedValue(bytes(std::string_view("\x00\xff", 2)))},
        {V(wire::PropertyNull{}), TypedValue(NullValue{})},
    };
    for (const auto& c : cases) {
        auto got = convert_property_value(pv(c.wire));
        // Has to be an ASSERT, because the next line dereferences got.
        ASSERT_TRUE(got.has_value()) << c.wire.index();
        EXPECT_EQ(*got, c.typed) << c.wire.index();
    }
    // A float keeps its exact bits (NaN payload and sign of zero included).
    auto n = convert_property_value(pv(V(nan)));
    // A NaN never equals itself, so the comparison is made on the bits; the low bits 0x123 would
    // be lost if the NaN were replaced by a standard one.
    EXPECT_EQ(std::bit_cast<uint64_t>(std::get<double>(*n)), uint64_t{0x7FF8000000000123});
    // The table cannot prove this, since -0.0 and 0.0 compare equal as doubles.
    EXPECT_TRUE(std::signbit(std::get<double>(*convert_property_value(pv(V(neg_zero))))));
    EXPECT_EQ(convert_property_value(wire::PropertyValue{}).error(), "PropertyValue.v oneof was not set on the wire");

    EXPECT_EQ(convert_properties({}).value(), std::vector<TypedProperty>{});
    // The keys are out of alphabetical order on purpose: the conversion must neither sort them nor
    // drop the null.
    auto list = convert_properties({prop("b", pv(int64_t{1})), prop("a", pv(wire::PropertyNull{}))});
    EXPECT_EQ(list.value(), (std::vector<TypedProperty>{{"b", TypedValue(int64_t{1})}, {"a", TypedValue(NullValue{})}}));
}

TEST(Convert, AnnRequest) {
    auto req = make<AnnRequest>([](auto& r) {
        r.query = {1.5f, -2.0f};
        r.k = 8;
    });
    // With only a query and k set, the as_of of 0 becomes kLatestAsOf, and both optional parts
    // stay absent rather than becoming empty filters.
    AnnQuery plain = convert_ann_request(req).value();
    EXPECT_EQ(plain.query, req.query);
    EXPECT_EQ(plain.k, 8u);
    EXPECT_EQ(plain.as_of, kLatestAsOf);
    EXPECT_FALSE(plain.metadata || plain.expansion);

    req.as_of_micros = -4;
    req.metadata = MetadataFilter{{{"k1", "v1"}, {"k2", ""}}, 65537u};
    req.expand = make<GraphExpansion>([](auto& e) {
        e.direction = 2;
        e.edge_types = {"e"};
        e.per_hit_limit = 3;
    });
    AnnQuery full = convert_ann_request(req).value();
    EXPECT_EQ(full.as_of, -4);
    // The schema version is narrowed to 16 bits, 65537 to 1, and the empty value of k2 is kept as
    // a condition.
    EXPECT_EQ(full.metadata, (AnnMetadataFilter{{{"k1", "v1"}, {"k2", ""}}, uint16_t{1}}));
    // The expansion has its own as_of. Left at 0, it becomes kLatestAsOf and does not inherit the
    // -4 of the request around it.
    EXPECT_EQ(full.expansion, (AnnExpansion{{"e"}, kLatestAsOf, 3, Direction::Both}));

    // The same request is changed and converted again: an absent schema version must stay absent
    // rather than become 0, and direction 3 falls back to outgoing.
    req.metadata->schema_ver.reset();
    req.expand->as_of_micros = 9;
    req.expand->direction = 3;
    AnnQuery other = convert_ann_request(req).value();
    EXPECT_FALSE(other.metadata->schema_ver.has_value());
    EXPECT_EQ(other.expansion->as_of, 9);
    EXPECT_EQ(other.expansion->direction, Direction::Outgoing);
}

// A NaN or infinite component would score NaN against every stored vector: the first one is
// named; the largest finite values and an empty query pass.
TEST(Convert, AnnQueryWithANonFiniteComponentIsRefused) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A row without a refusal text is expected to convert.
    struct Row {
        const char* name;
        std::vector<float> query;
        std::optional<std::string> refusal;
    } rows[] = {
        {"empty", {}, std::nullopt},
        {"finite extremes", {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                             std::numeric_limits<float>::denorm_min()}, std::nullopt},
        {"nan first", {nan, 1}, "vector component 0 is not finite"},
        {"infinity", {1, 2, inf}, "vector component 2 is not finite"},
        {"negative infinity before nan", {1, -inf, nan}, "vector component 1 is not finite"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto req = make<AnnRequest>([&](auto& r) { r.query = row.query; });
        auto converted = convert_ann_request(req);
        if (row.refusal) {
            // ASSERT, because error() may be read only when there is no value.
            ASSERT_FALSE(converted.has_value());
            EXPECT_EQ(converted.error(), *row.refusal);
        } else {
            EXPECT_TRUE(converted.has_value());
        }
    }
}

TEST(Convert, Intent) {
    auto intent = [](uint32_t kind) { return wire::Intent{"a", kind, {4, 5}, {"touched"}}; };
    // The intent numbers 0 and 10 lie just outside the accepted range, and 9 is its upper end. The
    // touched properties of the message have no counterpart in the result.
    std::vector<Case<wire::Intent, IntentInput>> cases = {
        {"intent 0", intent(0), refused("bad intent 0")},
        {"intent 10", intent(10), refused("bad intent 10")},
        {"touched properties dropped", intent(9), IntentInput{"a", {Rid(4), Rid(5)}, 9}},
    };
    run(cases, [](const wire::Intent& r) { return convert_intent(r); });
}

TEST(Convert, FindByPropertyRequest) {
    // Optional arguments let a row tell an absent field from one that is present and 0; the table
    // shows that for as_of both end as kLatestAsOf.
    auto req = [](uint32_t kind, std::string name, std::optional<int64_t> as_of, std::optional<uint32_t> limit,
                  std::optional<TimeRangeFilter> range) {
        return make<FindByPropertyRequest>([&](auto& r) {
            r.record_kind = kind;
            r.property_name = name;
            r.property_value = bytes("v");
            r.as_of_micros = as_of;
            r.limit = limit;
            r.time_range = range;
            r.extra_predicates = {PropertyPredicate{"p", bytes("1")}};
            r.projection = {"a", "b"};
        });
    };
    auto query = [](TimeScope scope, int64_t as_of, uint32_t limit) {
        return FindByPropertyQuery{scope, "n", bytes("v"), {{"p", bytes("1")}}, {"a", "b"}, as_of, limit, RecordKind::Node};
    };
    auto overlap = [](int64_t from, int64_t to) { return TimeRangeFilter{wire::TimeRange{from, to}}; };
    using K = TimeScope::Kind;
    // Kind is checked before name. A time range with no member set behaves like the as_of member,
    // and an absent limit becomes 0. The as_of value is carried along even when the scope is
    // AllTime or Overlap. Overlap bounds may be equal, and they are compared as signed numbers: -7
    // to 3 is valid, although -7 read as unsigned would be far above 3.
    std::vector<Case<FindByPropertyRequest, FindByPropertyQuery>> cases = {
        {"bad kind beats empty name", req(9, "", {}, {}, {}), refused("bad kind 9")},
        {"empty name", req(1, "", {}, {}, {}), refused("property_name must not be empty")},
        {"absent as_of, limit and range", req(1, "n", {}, {}, {}), query({K::AsOf}, kLatestAsOf, 0)},
        {"as_of 0 is the latest state", req(1, "n", 0, 7, {}), query({K::AsOf}, kLatestAsOf, 7)},
        {"as_of kept", req(1, "n", -3, 0, {}), query({K::AsOf}, -3, 0)},
        {"range without member", req(1, "n", 5, {}, TimeRangeFilter{}), query({K::AsOf}, 5, 0)},
        {"as_of member", req(1, "n", 5, {}, TimeRangeFilter{AsOfScope{}}), query({K::AsOf}, 5, 0)},
        {"any_time member", req(1, "n", 5, {}, TimeRangeFilter{AnyTimeScope{}}), query({K::AllTime}, 5, 0)},
        {"overlap of one instant", req(1, "n", 5, {}, overlap(5, 5)), query({K::Overlap, 5, 5}, 5, 0)},
        {"overlap reversed", req(1, "n", 5, {}, overlap(6, 5)),
         refused("TimeRangeFilter.overlap: from_micros (6) must be <= to_micros (5)")},
        {"overlap reversed, negative", req(1, "n", 5, {}, overlap(-3, -7)),
         refused("TimeRangeFilter.overlap: from_micros (-3) must be <= to_micros (-7)")},
        {"overlap compared signed", req(1, "n", 5, {}, overlap(-7, 3)), query({K::Overlap, -7, 3}, 5, 0)},
    };
    run(cases, [](const FindByPropertyRequest& r) { return convert_find_by_property_request(r); });
}

TEST(Convert, QueryEpisodesFilters) {
    // Actor and rid are filled with values that must have no effect, as a filter uses only the
    // kind of each intent.
    auto intents = [](std::vector<uint32_t> kinds) {
        std::vector<wire::Intent> out;
        for (uint32_t k : kinds) out.push_back(wire::Intent{"ignored", k, {1}, {}});
        return out;
    };
    // Parsing stops at the first bad entry: 3 passes, 4294967295 is named, and the 0 behind it is
    // never reported. The wording differs from the bad intent text of convert_intent.
    std::vector<Case<std::vector<wire::Intent>, std::vector<uint8_t>>> intent_cases = {
        {"none", intents({}), std::vector<uint8_t>{}},
        {"1 and 9", intents({1, 9}), std::vector<uint8_t>{1, 9}},
        {"0", intents({0}), refused("unknown intent discriminant 0")},
        {"first refusal", intents({3, 4294967295u, 0}), refused("unknown intent discriminant 4294967295")},
    };
    run(intent_cases, [](const std::vector<wire::Intent>& l) { return parse_intent_filters(l); });

    using CC = ConflictClass;
    // Unlike intents, classes are signed on the wire, so -2 is shown as -2 and not as a large
    // unsigned number. Here 0 is valid and stands for None.
    std::vector<Case<std::vector<int32_t>, std::vector<CC>>> class_cases = {
        {"all four", {0, 1, 2, 3}, std::vector<CC>{CC::None, CC::A, CC::B, CC::C}},
        {"4", {0, 4}, refused("unknown conflict class 4")},
        {"negative shown signed", {-2}, refused("unknown conflict class -2")},
        {"smallest", {std::numeric_limits<int32_t>::min()}, refused("unknown conflict class -2147483648")},
    };
    run(class_cases, [](const std::vector<int32_t>& l) { return parse_conflict_classes(l); });
}

TEST(Convert, PropertyMatchesText) {
    auto one = [](TypedValue v) { return std::vector<TypedProperty>{{"k", std::move(v)}}; };
    struct MatchCase {
        std::vector<TypedProperty> properties;
        std::string key;
        std::string text;
        bool matches;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The stored value is turned into one fixed text and compared exactly, so -05 does not find -5
    // and 1 does not find true. Floats are written without an exponent, 1e20 with all its digits,
    // and keep the sign of zero. Bytes match raw, even where they are not valid UTF-8.
    const MatchCase cases[] = {
        {one(int64_t{-5}), "k", "-5", true},
        {one(int64_t{-5}), "k", "-05", false},
        {one(1.0), "k", "1", true},
        {one(1.0), "k", "1.0", false},
        {one(0.1), "k", "0.1", true},
        {one(1e20), "k", "100000000000000000000", true},
        {one(1e-7), "k", "0.0000001", true},
        {one(-0.0), "k", "-0", true},
        {one(std::nan("")), "k", "NaN", true},
        {one(inf), "k", "inf", true},
        {one(-inf), "k", "-inf", true},
        {one(true), "k", "true", true},
        {one(true), "k", "1", false},
        {one(NullValue{}), "k", "", true},
        {one(NullValue{}), "k", "null", false},
        {one(std::string("")), "k", "", true},
        {one(bytes("\x01\xff")), "k", "\x01\xff", true},
        {one(std::string("v")), "other", "v", false},
        {{{"k", TypedValue(int64_t{1})}, {"k", TypedValue(int64_t{2})}}, "k", "2", true},
        {{{"a", TypedValue(std::string("2"))}, {"k", TypedValue(int64_t{3})}}, "k", "2", false},
        {{}, "k", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine::property_matches_text(c.properties, c.key, c.text), c.matches) << c.key << " / " << c.text;
}

TEST(Convert, RecordToProto) {
    // Rid and fields are chosen to differ from each other, and 65535 is the largest 16-bit schema
    // version, so it must widen without turning negative.
    RecordHeader h{Rid((uint64_t{5} << 48) | 9), 100, kOpenInvalidAt, 7, 65535, RecordKind::VectorBlob, 0x07};
    std::vector<TypedProperty> props = {{"n", TypedValue(int64_t{-1})}, {"z", TypedValue(NullValue{})}};
    wire::GraphRecord rec = record_to_proto(h, bytes("body"), props);
    EXPECT_EQ(rec.header, (wire::RecordHeaderMsg{(uint64_t{5} << 48) | 9, 100, kOpenInvalidAt, 7, 65535, 5, 7}));
    EXPECT_EQ(rec.body, bytes("body"));
    EXPECT_EQ(rec.properties, (std::vector<wire::Property>{prop("n", pv(int64_t{-1})), prop("z", pv(wire::PropertyNull{}))}));
    // The way back is the way in.
    std::vector<wire::Property> wire_props = rec.properties;
    // Guards the pairing of both directions: a null property must come back as a null, not vanish
    // or turn into an empty string.
    EXPECT_EQ(convert_properties(wire_props).value(), props);
}

}  // namespace
}  // namespace orvanel::api
