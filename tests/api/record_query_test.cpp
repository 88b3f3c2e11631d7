// FindByProperty and GetTimeline: the find conversion (refusal texts and their order) and the
// timeline digest, checked against b3sum.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "api/record_query.h"
#include "convert_cases.h"
#include "support/temp_dir.h"
#include "wire/hex.h"

namespace orvanel::api {
namespace {

using wire::testing::to_hex;

// Checks how a property search request becomes a query, and how a timeline entry and its window
// are filled in. The conversion tests the record kind first, then the property name, then the time
// range, and its refusals quote the offending numbers. The timeline part hashes a body and
// compares the digest with the output of the b3sum program, so that program must be installed.
TEST(Convert, FindByPropertyRequest) {
    // The predicate and the projection are the same in every request, and query expects them
    // unchanged, so an accepted case also proves that they are carried over.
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
        return FindByPropertyQuery{scope,      "n",   bytes("v"), {{"p", bytes("1")}},
                                   {"a", "b"}, as_of, limit,      RecordKind::Node};
    };
    auto overlap = [](int64_t from, int64_t to) { return TimeRangeFilter{wire::TimeRange{from, to}}; };
    using K = TimeScope::Kind;
    // The range picks the scope and leaves the time alone: any_time still keeps 5 in the query. An
    // absent limit and a limit of 0 both arrive as 0. An overlap may be a single instant, as with
    // 5 to 5, and its ends are compared as signed numbers; unsigned, -7 to 3 would look reversed.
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

TEST(ReplyFill, TimelineDigestMatchesB3sum) {
    testing::TempDir dir;
    std::vector<uint8_t> body = {'b', 'o', 'd', 'y', 0, 0xFF};
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // b3sum reads the file. Binary mode keeps the body's bytes unaltered.
    std::ofstream(dir / "body", std::ios::binary).write(reinterpret_cast<const char*>(body.data()), body.size());
    std::string expected = testing::run_command("b3sum --no-names " + (dir / "body").string());
    // A digest is 32 bytes, or 64 hex digits. The check comes first because an empty output would
    // otherwise be compared as if it were a digest.
    ASSERT_GE(expected.size(), 64u) << "b3sum is missing";

    RecordHeader h{Rid(1), 10, kOpenInvalidAt, 4, 0, RecordKind::Node, 0};
    TimelineEntry e = timeline_entry(h, body);
    std::string got = to_hex(e.body_digest);
    // to_hex writes upper-case pairs with spaces, b3sum lower-case digits in one run and a line
    // end, hence the cleanup here and the cut to 64 below.
    std::erase(got, ' ');
    std::transform(got.begin(), got.end(), got.begin(), ::tolower);
    EXPECT_EQ(got, expected.substr(0, 64));
    EXPECT_EQ(e.valid_at, 10);
    EXPECT_EQ(e.invalid_at, kOpenInvalidAt);
    EXPECT_EQ(e.kind, 1u);
    EXPECT_EQ(e.episode_id, 4u);

    // Missing bounds open the window to the limits of int64. A bound of 0 stays 0 and does not
    // stand for the latest state, as it does in a search.
    EXPECT_EQ(timeline_window(std::nullopt, std::nullopt), std::make_pair(INT64_MIN, INT64_MAX));
    EXPECT_EQ(timeline_window(-5, 0), std::make_pair(int64_t{-5}, INT64_MAX));
    EXPECT_EQ(timeline_window(0, 9), std::make_pair(int64_t{0}, int64_t{9}));
}

}  // namespace
}  // namespace orvanel::api
