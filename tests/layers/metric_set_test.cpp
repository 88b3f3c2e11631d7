// The metric set in the process-wide registry, walked through start-up in one test: the
// registry is shared, so the steps run in order, in a child process that starts with the
// registry as a fresh server has it.
#include <gtest/gtest.h>

#include <algorithm>

#include "layers/metric_set.h"
#include "layers/metric_text.h"
#include "layers/query_shape.h"
#include "layers/query_shape_snapshot.h"
#include "support/fresh_child.h"

namespace orvanel::layers {
namespace {

// The counts of every histogram series in the registry.
std::vector<uint64_t> histogram_counts() {
    std::vector<uint64_t> counts;
    // Other kinds of series are passed over. The result follows the order of gathering and carries
    // no names, so it only suits checks that expect the same count everywhere.
    for (const auto& family : default_registry().gather())
        for (const auto& series : family.series)
            if (const auto* h = std::get_if<HistogramReading>(&series.value)) counts.push_back(h->count);
    return counts;
}

// Builds the JSON expected after two calls of metrics_init: a single bucket with 2 observations of
// zero seconds. Zero is within every bound, so each of the eleven pairs shows 2. The capture time
// is 0 because the test clears it before comparing.
std::string expected_startup_snapshot() {
    std::string pairs;
    for (const char* bound :
         {"0.0001", "0.0005", "0.001", "0.005", "0.01", "0.05", "0.1", "0.5", "1.0", "5.0", "10.0"}) {
        // The separator goes in front of every pair but the first, which leaves no comma before
        // the closing bracket.
        if (!pairs.empty()) pairs += ",\n";
        pairs += std::string("        [\n          ") + bound + ",\n          2\n        ]";
    }
    return "{\n"
           "  \"schema_version\": 1,\n"
           "  \"captured_at_unix_seconds\": 0,\n"
           "  \"buckets\": [\n"
           "    {\n"
           "      \"kind\": \"lookup_by_rid\",\n"
           "      \"as_of_bucket\": \"now\",\n"
           "      \"result_size_bucket\": \"one\",\n"
           "      \"count\": 2,\n"
           "      \"sum_seconds\": 0.0,\n"
           "      \"le_buckets\": [\n" +
           pairs +
           "\n"
           "      ]\n"
           "    }\n"
           "  ],\n"
           "  \"total_observations\": 2\n"
           "}";
}

TEST(MetricSet, StartUpTwiceThenReads) {
    // Later steps build on earlier ones: the values of 2 in the rendered text and the snapshot
    // come from the two metrics_init calls, and the total of 3 from the one observation near the
    // end.
    orvanel::testing::run_in_child([] {
        EXPECT_TRUE(build_query_shape_snapshot().buckets.empty()) << "nothing before the first metrics_init";

        metrics_init();
        auto counts = histogram_counts();
        // 3 times 2 write histograms and the four others make 10. It is an ASSERT because the loop
        // below would pass on an empty list without checking a thing.
        ASSERT_EQ(counts.size(), 10u) << "3 tiers x 2 write histograms, commit, search, request latency, query shape";
        for (uint64_t c : counts) EXPECT_EQ(c, 1u);

        // A second start-up is allowed, but not without effect: every histogram gets one more
        // observation, so its count goes from 1 to 2.
        metrics_init();
        for (uint64_t c : histogram_counts()) EXPECT_EQ(c, 2u);

        auto families = default_registry().gather();
        // Taken after the second start-up, so it also shows that no family was added twice.
        EXPECT_EQ(families.size(), 33u);
        EXPECT_TRUE(std::is_sorted(families.begin(), families.end(),
                                   [](const auto& a, const auto& b) { return a.name < b.name; }));
        size_t shown = 0;
        for (const auto& family : families) {
            if (family.name == "shadow_divergence_total") {
                EXPECT_TRUE(family.series.empty());
            }
            if (!family.series.empty()) ++shown;
        }
        // All families but shadow_divergence_total have a series from the start, so 33 gathered
        // families leave 32 that have something to show.
        EXPECT_EQ(shown, 32u);

        std::string text = render_metrics_text();
        // A sample of each sort: help texts, counters that already read 0 before any event, and
        // histogram lines that read 2 after two start-ups.
        for (const char* line : {
                 "# HELP orvanel_create_record_duration_seconds CreateRecord server-side latency, by durability tier "
                 "(spec-2 \u00a74.5)\n",
                 "# HELP orvanel_lease_expired_total Leases that reached `expires_at` without explicit release\n",
                 "orvanel_lease_expired_total 0\n",
                 "vestrion_grpc_requests_total{rpc=\"init\"} 0\n",
                 "orvanel_tenant_quota_denied_total{db=\"_init\",quota_kind=\"_init\"} 0\n",
                 "orvanel_ydoc_uncompacted_bytes{doc_id=\"_init\"} 0\n",
                 "vestrion_hnsw_search_latency_seconds_bucket{k=\"0\",similarity=\"cosine\",le=\"0.005\"} 2\n",
                 "orvanel_record_episode_duration_seconds_bucket{durability=\"strict\",le=\"0.0002\"} 2\n",
                 "orvanel_query_shape_latency_seconds_count{kind=\"lookup_by_rid\",as_of_bucket=\"now\","
                 "result_size_bucket=\"one\"} 2\n",
             })
            EXPECT_NE(text.find(line), std::string::npos) << line;
        EXPECT_EQ(text.find("shadow_divergence_total"), std::string::npos);

        auto snapshot = build_query_shape_snapshot();
        // The capture time comes from the clock and differs on each run, so it is only checked to
        // be a plausible time in seconds, then set to 0 for the exact comparison.
        EXPECT_GT(snapshot.captured_at_unix_seconds, 1'700'000'000u);
        snapshot.captured_at_unix_seconds = 0;
        EXPECT_EQ(query_shape_json(snapshot), expected_startup_snapshot());

        // Above the last bound: in the count and the sum, in no pair.
        observe_query_shape(QueryShapeKind::GetNodeState, 0, 1, 12.0);
        snapshot = build_query_shape_snapshot();
        // An ASSERT, because the next line takes a reference to the first bucket.
        ASSERT_EQ(snapshot.buckets.size(), 2u);
        const auto& slow = snapshot.buckets[0];  // "get_node_state" sorts before "lookup_by_rid"
        EXPECT_EQ(slow.kind, "get_node_state");
        EXPECT_EQ(slow.count, 1u);
        EXPECT_EQ(slow.sum_seconds, 12.0);
        // Even the last pair, up to 10 seconds, stays at 0 for an observation of 12; count and sum
        // alone show that it happened.
        EXPECT_EQ(slow.le_buckets.back(), (std::pair<double, uint64_t>{10.0, 0}));
        EXPECT_EQ(snapshot.total_observations, 3u);
    });
}

}  // namespace
}  // namespace orvanel::layers
