// The typed hooks against the process-wide registry (a program of its own): each moves
// exactly its own series, by exactly its own amount, named with the label texts that
// dashboards read.
#include <gtest/gtest.h>

#include <map>

#include "layers/metric_hooks.h"
#include "layers/metric_set.h"
#include "support/fresh_child.h"
#include "support/moved_series.h"

namespace orvanel::layers {
namespace {

// Runs the hooks between a baseline and one comparison of the whole map of moved series. A hook
// that touches a second series, misses its own or adds the wrong amount breaks the equality, so a
// new call here needs its own entry in the expected map.
TEST(MetricHooks, EachHookMovesItsOwnSeries) {
    metrics_init();
    // Taken after metrics_init, since start-up itself puts an observation into each histogram;
    // with the baseline earlier, those would appear among the moved series.
    testing::MovedSeries series;

    count_request(rpc::RequestLabel::CreateRecord);
    count_request(rpc::RequestLabel::CreateRecord);
    count_request(rpc::RequestLabel::TraverseWalk);
    count_fence_rejection(rpc::Method::DropDatabase, FenceRejection::NoTerm);
    count_fence_rejection(rpc::Method::InsertStream, FenceRejection::Suspended);
    // The key becomes the principal label as it is, while the rpc label is the fixed text "rpc"
    // and not the name of a method.
    count_rate_limited("abcdefghijkl");
    { auto timer = time_create_record(); }
    // Stopped by hand here, while the timer above records when its scope ends. Both ways must
    // leave a count of 1, so the destructor that runs after stop() may not record a second time.
    time_record_episode().stop();
    count_intent_published();
    count_episode_recorded(ConflictClass::None);
    count_episode_recorded(ConflictClass::B);
    count_lease_acquired(LeaseIntentClass::Append);
    count_lease_rejected(LeaseRejection::TtlOutOfRange);
    count_lease_released();
    // One call moves two series by 3: the expired total, and the released total under trigger
    // "expiry". The explicit release above goes to the same released family under its own trigger.
    count_leases_expired(3);
    using Storage = storage_metrics::Counter;
    // The seven amounts all differ, so two counters wired the wrong way round cannot cancel out.
    // Only the first pair spells out its type; the braced ones after it take theirs from it.
    for (auto [counter, by] : {std::pair{Storage::WalTxCommits, 1},
                               {Storage::WalBytesWritten, 4096},
                               {Storage::PagesRead, 2},
                               {Storage::PagesWritten, 3},
                               {Storage::CacheHits, 4},
                               {Storage::CacheMisses, 5},
                               {Storage::CacheEvictions, 6}}) {
        count_storage(counter, by);
    }
    count_fencing_rejected(FencingPath::RenewLease);
    count_subscribe_dropped(SubscribeDrop::ChannelFull);
    // An as_of of 0 stands for "now" and 5 results fall in "le_10", which gives the labels
    // expected for this series below.
    observe_query_shape(QueryShapeKind::Traverse, 0, 5, 0.001);

    EXPECT_EQ(series.moved(),
              (std::map<std::string, double>{
                  {"vestrion_grpc_requests_total{rpc=\"CreateRecord\"}", 2},
                  {"vestrion_grpc_requests_total{rpc=\"TraverseWalk\"}", 1},
                  {"vestrion_raft_fence_rejections_total{rpc=\"DropDatabase\",reason=\"no_term\"}", 1},
                  {"vestrion_raft_fence_rejections_total{rpc=\"InsertStream\",reason=\"suspended\"}", 1},
                  {"orvanel_grpc_rate_limited_total{principal=\"abcdefghijkl\",rpc=\"rpc\"}", 1},
                  {"orvanel_create_record_duration_seconds_count{durability=\"barrier\"}", 1},
                  {"orvanel_record_episode_duration_seconds_count{durability=\"barrier\"}", 1},
                  {"vestrion_intents_published_total{status=\"pending\"}", 1},
                  {"vestrion_episodes_recorded_total{conflict_class=\"none\"}", 1},
                  {"vestrion_episodes_recorded_total{conflict_class=\"B\"}", 1},
                  {"orvanel_lease_acquired_total{intent_class=\"append\"}", 1},
                  {"orvanel_lease_rejected_total{reason=\"ttl_out_of_range\"}", 1},
                  {"orvanel_lease_released_total{trigger=\"explicit\"}", 1},
                  {"orvanel_lease_released_total{trigger=\"expiry\"}", 3},
                  {"orvanel_lease_expired_total", 3},
                  {"vestrion_wal_tx_commits_total", 1},
                  {"vestrion_wal_bytes_written_total", 4096},
                  {"vestrion_db_pages_read_total", 2},
                  {"vestrion_db_pages_written_total", 3},
                  {"vestrion_cache_hits_total", 4},
                  {"vestrion_cache_misses_total", 5},
                  {"vestrion_cache_evictions_total", 6},
                  {"orvanel_lease_fencing_rejected_total{path=\"renew_lease\"}", 1},
                  {"orvanel_subscribe_dropped_total{reason=\"channel_full\"}", 1},
                  {"orvanel_query_shape_latency_seconds_count{kind=\"traverse\",as_of_bucket=\"now\","
                   "result_size_bucket=\"le_10\"}",
                   1},
              }));
}

// Filling the family is for good (series are never removed): done in a child, so the other
// tests, and this one when repeated, find room for their keys.
TEST(MetricHooks, RateLimitKeysAreBounded) {
    testing::run_in_child([] {
        auto& family = orvanel_grpc_rate_limited_total();
        size_t start = family.series_count();
        // Keeps the subtraction for own from wrapping, as size_t is unsigned, and makes own at
        // least 1, so that "k0" is sure to have its own series.
        ASSERT_LE(start, kRateLimitedKeys);
        size_t keys = kRateLimitedKeys + 10;
        for (size_t i = 0; i < keys; ++i) count_rate_limited("k" + std::to_string(i));
        // A new key gets a series as long as the family holds at most kRateLimitedKeys of them.
        // With start at 1, own equals kRateLimitedKeys and the last 10 keys are counted under
        // "_other".
        size_t own = kRateLimitedKeys + 1 - start;  // keys that still got a series of their own
        EXPECT_EQ(family.with_labels({"_other", "rpc"}).value(), keys - own);
        // The start series plus own make kRateLimitedKeys + 1, and "_other" adds one more.
        EXPECT_EQ(family.series_count(), kRateLimitedKeys + 2);
        count_rate_limited("k0");  // a key that has its series keeps it
        EXPECT_EQ(family.with_labels({"k0", "rpc"}).value(), 2u);
    });
}

}  // namespace
}  // namespace orvanel::layers
