/*
 * A read's as-of time and result count are each reduced to one of eight buckets; together with the
 * kind they pick one series of a latency histogram, which then observes the latency. The series is
 * reached through a SeriesCache slot computed from the three enum values, and the histogram is
 * built and registered on first use. The enum values also index the label tables, so enumerators
 * and label texts must be kept in the same order.
 */
#include "layers/query_shape.h"

#include <limits>
#include <memory>

#include "core/check.h"
#include "core/clock.h"

namespace orvanel::layers {

std::string_view label_text(QueryShapeKind kind) {
    // Entry i must name enumerator i. With the size fixed, a surplus text fails to compile, but a
    // missing one leaves an empty label.
    static constexpr std::string_view texts[rpc::kQueryShapeKindCount] = {
        "lookup_by_rid",  "traverse",     "ann_search", "query_episodes",
        "get_node_state", "get_timeline", "count",      "find_by_property"};
    return texts[static_cast<size_t>(kind)];
}

std::string_view label_text(AsOfBucket bucket) {
    static constexpr std::string_view texts[kAsOfBuckets] = {"now",   "le_1m",  "le_1h",   "le_1d",
                                                             "le_7d", "le_30d", "le_365d", "gt_365d"};
    return texts[static_cast<size_t>(bucket)];
}

std::string_view label_text(ResultSizeBucket bucket) {
    static constexpr std::string_view texts[kResultSizeBuckets] = {"zero",  "one",    "le_10",   "le_100",
                                                                   "le_1k", "le_10k", "le_100k", "gt_100k"};
    return texts[static_cast<size_t>(bucket)];
}

namespace {

bool reads_latest(int64_t as_of_micros) {
    return as_of_micros == 0 || as_of_micros == std::numeric_limits<int64_t>::max();
}

}  // namespace

AsOfBucket classify_as_of(int64_t as_of_micros, int64_t now_micros) {
    if (reads_latest(as_of_micros)) return AsOfBucket::Now;
    // Division drops the fraction: an age of 60.9 s becomes 60 and is Le1m, while 61 s is Le1h. A
    // future as_of gives a negative age, which passes the first limit below.
    __int128 age_seconds = (static_cast<__int128>(now_micros) - as_of_micros) / 1'000'000;
    if (age_seconds == 0) return AsOfBucket::Now;
    constexpr int64_t day = 86'400;
    if (age_seconds <= 60) return AsOfBucket::Le1m;
    if (age_seconds <= 3'600) return AsOfBucket::Le1h;
    if (age_seconds <= day) return AsOfBucket::Le1d;
    if (age_seconds <= 7 * day) return AsOfBucket::Le7d;
    if (age_seconds <= 30 * day) return AsOfBucket::Le30d;
    if (age_seconds <= 365 * day) return AsOfBucket::Le365d;
    return AsOfBucket::Gt365d;
}

ResultSizeBucket classify_result_size(uint64_t n) {
    if (n == 0) return ResultSizeBucket::Zero;
    if (n == 1) return ResultSizeBucket::One;
    if (n <= 10) return ResultSizeBucket::Le10;
    if (n <= 100) return ResultSizeBucket::Le100;
    if (n <= 1'000) return ResultSizeBucket::Le1k;
    if (n <= 10'000) return ResultSizeBucket::Le10k;
    if (n <= 100'000) return ResultSizeBucket::Le100k;
    return ResultSizeBucket::Gt100k;
}

const std::vector<double>& query_shape_buckets() {
    static const std::vector<double> bounds{0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10};
    return bounds;
}

HistogramVec& orvanel_query_shape_latency_seconds() {
    // The static's initialiser runs once even with concurrent first callers, so the family is
    // added to the registry a single time.
    static HistogramVec& metric = []() -> HistogramVec& {
        auto family = std::make_shared<HistogramVec>(
            "orvanel_query_shape_latency_seconds",
            "Read-path latency partitioned by (kind, as_of_bucket, result_size_bucket)",
            std::vector<std::string>{"kind", "as_of_bucket", "result_size_bucket"}, query_shape_buckets());
        ORVANEL_CHECK(!family->invalid(), "query_shape histogram construction");
        // Taken before the pointer is moved away; it stays valid for as long as the registry keeps
        // the family.
        HistogramVec& ref = *family;
        ORVANEL_CHECK(!default_registry().add(std::move(family)), "query_shape histogram registration");
        return ref;
    }();
    return metric;
}

namespace {

constexpr size_t kShapes = rpc::kQueryShapeKindCount * kAsOfBuckets * kResultSizeBuckets;

HistogramSeries& shape_series(QueryShapeKind kind, AsOfBucket as_of, ResultSizeBucket size) {
    static SeriesCache<HistogramSeries, kShapes> cache;
    // Distinct for each triple: kind 1 with Le1m (1) and Le10 (2) gives (1 * 8 + 1) * 8 + 2 = 74.
    size_t index = (static_cast<size_t>(kind) * kAsOfBuckets + static_cast<size_t>(as_of)) * kResultSizeBuckets +
                   static_cast<size_t>(size);
    return cache.get(index, [&]() -> HistogramSeries& {
        // The values follow the order of the label names given at construction.
        return orvanel_query_shape_latency_seconds().with_labels(
            {label_text(kind), label_text(as_of), label_text(size)});
    });
}

}  // namespace

void observe_query_shape_at(QueryShapeKind kind, int64_t as_of_micros, uint64_t result_count, double latency_seconds,
                            int64_t now_micros) {
    shape_series(kind, classify_as_of(as_of_micros, now_micros), classify_result_size(result_count))
        .observe(latency_seconds);
}

void observe_query_shape(QueryShapeKind kind, int64_t as_of_micros, uint64_t result_count, double latency_seconds) {
    // Most reads are of the latest state, which needs no clock.
    int64_t now = reads_latest(as_of_micros) ? 0 : unix_micros_now();
    observe_query_shape_at(kind, as_of_micros, result_count, latency_seconds, now);
}

// Makes the family and this series exist, so a snapshot taken before the first read has an entry
// to show. The observation also counts as one in total_observations.
void query_shape_init() {
    shape_series(QueryShapeKind::LookupByRid, AsOfBucket::Now, ResultSizeBucket::One).observe(0.0);
}

}  // namespace orvanel::layers
