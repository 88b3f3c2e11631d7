// Query-shape statistics: each successful read is observed in one histogram series named by
// what was asked, how far back in time it looked and how large the answer was.
#pragma once

#include <cstdint>
#include <string_view>

#include "layers/metric_registry.h"
#include "rpc/metric_labels.h"

namespace orvanel::layers {

using rpc::QueryShapeKind;

enum class AsOfBucket : uint8_t { Now, Le1m, Le1h, Le1d, Le7d, Le30d, Le365d, Gt365d };
enum class ResultSizeBucket : uint8_t { Zero, One, Le10, Le100, Le1k, Le10k, Le100k, Gt100k };
inline constexpr size_t kAsOfBuckets = 8;
inline constexpr size_t kResultSizeBuckets = 8;

std::string_view label_text(QueryShapeKind kind);      // "lookup_by_rid", ...
std::string_view label_text(AsOfBucket bucket);        // "now", "le_1m", ...
std::string_view label_text(ResultSizeBucket bucket);  // "zero", "one", "le_10", ...

// as_of 0 and the largest signed 64-bit value both mean the latest state. Otherwise the age
// in whole seconds (truncated toward zero) decides; a read less than a second away, either
// way, is "now", and one a second or more in the future is "le_1m". The age is computed
// wider than 64 bits: a client may send an as_of near the smallest 64-bit value, which is
// simply far past ("gt_365d").
AsOfBucket classify_as_of(int64_t as_of_micros, int64_t now_micros);
ResultSizeBucket classify_result_size(uint64_t result_count);  // bounds inclusive

// orvanel_query_shape_latency_seconds{kind, as_of_bucket, result_size_bucket}
HistogramVec& orvanel_query_shape_latency_seconds();
const std::vector<double>& query_shape_buckets();

// One observation of a successful read, against the wall clock read now.
void observe_query_shape(QueryShapeKind kind, int64_t as_of_micros, uint64_t result_count, double latency_seconds);
// The same against a given clock.
void observe_query_shape_at(QueryShapeKind kind, int64_t as_of_micros, uint64_t result_count, double latency_seconds,
                            int64_t now_micros);

// One observation of 0 seconds on ("lookup_by_rid", "now", "one"); the last step of metrics_init.
void query_shape_init();

}  // namespace orvanel::layers
