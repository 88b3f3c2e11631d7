/*
 * Checks how a query is sorted into label values and how a snapshot of those buckets is written as
 * JSON. classify_as_of and classify_result_size turn raw numbers into buckets, and label_text
 * gives the text that ends up in the metric labels. The tables hold values on both sides of the
 * bucket edges, since an edge moved by one would shift queries between series without any other
 * sign. The JSON test fills a snapshot by hand, so it needs neither the registry nor a clock.
 */
#include <gtest/gtest.h>

#include <limits>

#include "layers/query_shape.h"
#include "layers/query_shape_snapshot.h"

namespace orvanel::layers {
namespace {

TEST(QueryShape, AsOfBucketsAtTheirEdges) {
    constexpr int64_t now = 1'765'000'000'000'000;  // a December 2025 instant, in microseconds
    constexpr int64_t s = 1'000'000;
    struct Case {
        int64_t as_of;
        const char* bucket;
    };
    // Ages count in whole seconds, with the fraction dropped. An age of 0.999999 s is 0 and still
    // "now", and 1 s is "le_1m"; 60.999999 s is 60 and within the minute, and 61 s goes on to
    // "le_1h". The later edges follow the same pattern, one second past the hour, day, 30 days and
    // year. Only 0 and the largest int64 stand for "now" by themselves: 1 and -1 are ordinary
    // instants, far in the past.
    std::vector<Case> cases = {
        {0, "now"},
        {std::numeric_limits<int64_t>::max(), "now"},
        {now, "now"},
        {now - s / 2, "now"},
        {now + s / 2, "now"},
        {now - (s - 1), "now"},
        {now - s, "le_1m"},
        {now + 2 * s, "le_1m"},  // a second or more in the future
        {now - (61 * s - 1), "le_1m"},
        {now - 61 * s, "le_1h"},
        {now - (3'601 * s - 1), "le_1h"},
        {now - 3'601 * s, "le_1d"},
        {now - (86'401 * s - 1), "le_1d"},
        {now - 86'401 * s, "le_7d"},
        {now - 604'801 * s, "le_30d"},
        {now - (2'592'001 * s - 1), "le_30d"},
        {now - 2'592'001 * s, "le_365d"},
        {now - (31'536'001 * s - 1), "le_365d"},
        {now - 31'536'001 * s, "gt_365d"},
        {1, "gt_365d"},
        {-1, "gt_365d"},
        // now - as_of does not fit in 64 bits: far past, without overflow.
        {std::numeric_limits<int64_t>::min(), "gt_365d"},
        {std::numeric_limits<int64_t>::max() - 1, "le_1m"},
    };
    for (const auto& c : cases) EXPECT_EQ(label_text(classify_as_of(c.as_of, now)), c.bucket) << c.as_of;
    // With now at 0, subtracting the smallest int64 would give 2^63, one more than the type can
    // hold, so the overflow must be handled for this clock value too.
    EXPECT_EQ(label_text(classify_as_of(std::numeric_limits<int64_t>::min(), 0)), "gt_365d");
    EXPECT_EQ(label_text(classify_as_of(std::numeric_limits<int64_t>::max() - 1, 0)), "le_1m");
}

TEST(QueryShape, ResultSizeBoundsAreInclusive) {
    struct Case {
        uint64_t n;
        const char* bucket;
    };
    // Each bound stands next to the number after it: 10 is still "le_10" and 11 is "le_100". The
    // largest uint64 shows that the last bucket has no upper end.
    std::vector<Case> cases = {
        {0, "zero"},         {1, "one"},           {2, "le_10"},         {10, "le_10"},          {11, "le_100"},
        {100, "le_100"},     {101, "le_1k"},       {1'000, "le_1k"},     {1'001, "le_10k"},      {10'000, "le_10k"},
        {10'001, "le_100k"}, {100'000, "le_100k"}, {100'001, "gt_100k"}, {UINT64_MAX, "gt_100k"}};
    for (const auto& c : cases) EXPECT_EQ(label_text(classify_result_size(c.n)), c.bucket) << c.n;
}

// The position in this list is the expected number of the enumerator, so the order matters: a kind
// added in the middle of the enum, or two swapped, fails even if the texts are right.
TEST(QueryShape, KindsKeepTheirValuesAndTexts) {
    std::vector<std::pair<QueryShapeKind, const char*>> kinds = {{QueryShapeKind::LookupByRid, "lookup_by_rid"},
                                                                 {QueryShapeKind::Traverse, "traverse"},
                                                                 {QueryShapeKind::AnnSearch, "ann_search"},
                                                                 {QueryShapeKind::QueryEpisodes, "query_episodes"},
                                                                 {QueryShapeKind::GetNodeState, "get_node_state"},
                                                                 {QueryShapeKind::GetTimeline, "get_timeline"},
                                                                 {QueryShapeKind::Count, "count"},
                                                                 {QueryShapeKind::FindByProperty, "find_by_property"}};
    for (size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(static_cast<size_t>(kinds[i].first), i);
        EXPECT_EQ(label_text(kinds[i].first), kinds[i].second);
    }
}

TEST(QueryShapeJson, LayoutOfNumbersAndEmptyLists) {
    QueryShapeSnapshot s;
    s.captured_at_unix_seconds = 1'765'000'000;
    // The pairs are cumulative and end at 10.0 with 2 of the 3 observations; the third took longer
    // than the last bound.
    s.buckets.push_back({"traverse", "le_1h", "le_10", 3, 12.5, {{0.0001, 0}, {10.0, 2}}});
    // The two special cases of the layout: a NaN sum, for which JSON has no number, is written as
    // null, and an empty list stays on one line as [].
    s.buckets.push_back({"count", "now", "zero", 0, std::numeric_limits<double>::quiet_NaN(), {}});
    s.total_observations = 3;
    // Doubles keep a decimal point even when whole, as 10.0 does, while counts are written as
    // integers. The text ends at the closing brace, without a newline.
    EXPECT_EQ(query_shape_json(s),
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"captured_at_unix_seconds\": 1765000000,\n"
              "  \"buckets\": [\n"
              "    {\n"
              "      \"kind\": \"traverse\",\n"
              "      \"as_of_bucket\": \"le_1h\",\n"
              "      \"result_size_bucket\": \"le_10\",\n"
              "      \"count\": 3,\n"
              "      \"sum_seconds\": 12.5,\n"
              "      \"le_buckets\": [\n"
              "        [\n"
              "          0.0001,\n"
              "          0\n"
              "        ],\n"
              "        [\n"
              "          10.0,\n"
              "          2\n"
              "        ]\n"
              "      ]\n"
              "    },\n"
              "    {\n"
              "      \"kind\": \"count\",\n"
              "      \"as_of_bucket\": \"now\",\n"
              "      \"result_size_bucket\": \"zero\",\n"
              "      \"count\": 0,\n"
              "      \"sum_seconds\": null,\n"
              "      \"le_buckets\": []\n"
              "    }\n"
              "  ],\n"
              "  \"total_observations\": 3\n"
              "}");
}

}  // namespace
}  // namespace orvanel::layers
