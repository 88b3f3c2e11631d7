// The record RPCs: the CountRecords and CreateRecord conversions (refusal texts and their
// order) and LookupByRid's visibility.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/record.h"
#include "convert_cases.h"

namespace orvanel::api {
namespace {

// Checks the conversions for counting and creating records, and which records a lookup by rid may
// show. Both conversions stop at the first refusal, so cases with two faults fix the order of the
// checks: record kind before filter or properties, key before value, and value before its member.
// The lookup works on a stored record and a time, and answers with either a reply or a text naming
// the rid that was asked for.
TEST(Convert, CountRecordsRequest) {
    auto req = [](uint32_t kind, int64_t as_of, std::optional<CountFilter> filter) {
        return make<CountRecordsRequest>([&](auto& r) {
            r.kind = kind;
            r.as_of_micros = as_of;
            r.filter = filter;
        });
    };
    auto filter = [](std::string key, std::optional<wire::PropertyValue> v) {
        return make<CountFilter>([&](auto& f) {
            f.property_key = key;
            f.property_value = v;
        });
    };
    // Time 0 is passed on as 0 here, where the search and traversal conversions replace it with
    // the latest time. Kinds 1 to 5 are valid, tested at both ends, and the number in a refusal is
    // printed unsigned, so 0xFFFFFFFF reads 4294967295 and not -1.
    std::vector<Case<CountRecordsRequest, CountQuery>> cases = {
        {"kind 0", req(0, 0, {}), refused("bad kind 0")},
        {"kind 6", req(6, 0, {}), refused("bad kind 6")},
        {"kind as unsigned", req(0xFFFFFFFF, 0, {}), refused("bad kind 4294967295")},
        {"bad kind beats bad filter", req(0, 0, filter("", {})), refused("bad kind 0")},
        {"empty key beats missing value", req(1, 0, filter("", {})),
         refused("CountFilter.property_key must not be empty")},
        {"missing value", req(1, 0, filter("k", {})), refused("CountFilter.property_value is required")},
        {"value without member", req(1, 0, filter("k", wire::PropertyValue{})),
         refused("PropertyValue.v oneof was not set on the wire")},
        {"as_of 0 stays 0", req(1, 0, {}), CountQuery{std::nullopt, 0, RecordKind::Node}},
        {"filter and negative as_of", req(5, -7, filter("k", pv(int64_t{-3}))),
         CountQuery{PropertyFilter{"k", TypedValue(int64_t{-3})}, -7, RecordKind::VectorBlob}},
    };
    run(cases, [](const CountRecordsRequest& r) { return convert_count_records_request(r); });
}

TEST(Convert, CreateRequest) {
    // The values are chosen to overflow narrower fields. Schema version 65537 keeps its low 16
    // bits and becomes 1; flags 511 keep their low 8 bits and become 255. The episode id has all
    // 32 bits set and must come through whole.
    auto header = [](uint32_t kind) {
        wire::RecordHeaderMsg h;
        h.rid = (uint64_t{1} << 48) | 5;
        h.valid_at = -10;
        h.invalid_at = 20;
        h.episode_id = 0xFFFFFFFF;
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
            // The durability and the session id do not show up in the expected input below, while
            // the fencing token does.
            r.durability = 1;
            r.session_id = bytes("s");
            r.fencing_token = 42;
        });
    };
    const auto good = prop("a", pv(std::string("x")));
    // This property lacks a value as well as a key, so the refusal it gets shows that the key is
    // looked at first.
    const auto no_key = prop("", std::nullopt);
    const auto no_value = prop("b", std::nullopt);
    const auto no_member = prop("c", wire::PropertyValue{});
    CreateRecordInput converted{
        bytes("body"),
        {TypedProperty{"a", TypedValue(std::string("x"))}},
        RecordHeader{Rid((uint64_t{1} << 48) | 5), -10, 20, 0xFFFFFFFF, 1, RecordKind::Edge, 255},
        42,
    };
    // Properties are checked one after the other, not rule by rule: with no_member before no_key
    // the missing member is reported, although an empty key comes first within a single property.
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

TEST(ReplyFill, LookupVisibility) {
    StoredRecord rec;
    rec.header = RecordHeader{Rid::make(2, 9), 100, 200, 7, 300, RecordKind::Edge, 0x04};
    rec.body = {1, 2};
    rec.properties = {{"s", TypedValue(std::string("v"))}, {"n", TypedValue(NullValue{})}};

    struct Case {
        int64_t as_of;
        bool visible;
    };
    // A record is visible from valid_at up to but not including invalid_at, so with 100 and 200
    // the times 100 and 199 find it and 200 does not. Time 0 asks for the latest state, in which
    // this closed record is gone.
    for (const Case& c : std::vector<Case>{{0, false}, {99, false}, {100, true}, {199, true}, {200, false}}) {
        auto r = lookup_by_rid_reply(55, c.as_of, &rec);
        EXPECT_EQ(r.has_value(), c.visible) << c.as_of;
        if (!r) {
            // The refusal names the rid passed in, 55, and not the one in the stored header.
            EXPECT_EQ(r.error(), "rid 55");
        }
    }
    // With the end left open the same time 0 finds the record, though 0 lies before valid_at. This
    // tells "latest" apart from a literal time.
    rec.header.invalid_at = kOpenInvalidAt;
    auto latest = lookup_by_rid_reply(55, 0, &rec);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->header, (wire::RecordHeaderMsg{Rid::make(2, 9).raw(), 100, kOpenInvalidAt, 7, 300, 2, 4}));
    EXPECT_EQ(latest->body, rec.body);
    ASSERT_EQ(latest->properties.size(), 2u);
    EXPECT_EQ(latest->properties[0].key, "s");
    // A null property still has a value with a member set, at variant index 6; it must not be sent
    // as a value without a member.
    EXPECT_EQ(latest->properties[1].value->v.index(), 6u);

    // A null record pointer gives the same kind of refusal as an invisible record, with the rid
    // printed unsigned.
    EXPECT_EQ(lookup_by_rid_reply(UINT64_MAX, 0, nullptr).error(), "rid 18446744073709551615");
}

}  // namespace
}  // namespace orvanel::api
