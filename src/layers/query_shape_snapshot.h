// The query-shape histogram as a JSON snapshot, built from the registry at the moment of the
// request.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvanel::layers {

struct QueryShapeBucket {
    std::string kind;
    std::string as_of_bucket;
    std::string result_size_bucket;
    uint64_t count = 0;
    double sum_seconds = 0.0;
    std::vector<std::pair<double, uint64_t>> le_buckets;  // (upper bound, cumulative count); no +Inf
};

struct QueryShapeSnapshot {
    uint32_t schema_version = 1;
    uint64_t captured_at_unix_seconds = 0;
    std::vector<QueryShapeBucket> buckets;  // one per series, in the registry's order
    uint64_t total_observations = 0;
};

QueryShapeSnapshot build_query_shape_snapshot();

// Pretty-printed with two spaces per level, members in declaration order; whole floats keep
// ".0", a float that is not finite is null. "{}" should writing fail.
std::string query_shape_json(const QueryShapeSnapshot& snapshot);
std::string write_query_shape_json();

}  // namespace orvanel::layers
