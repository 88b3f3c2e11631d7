/*
 * Copies the latency histogram out of the default registry into plain structs and renders them as
 * JSON. build_query_shape_snapshot gathers the family by name, turns each series into a bucket and
 * stamps the time after gathering. query_shape_json works on that struct alone and never touches
 * the registry; write_query_shape_json runs the two in turn.
 */
#include "layers/query_shape_snapshot.h"

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "layers/metric_registry.h"

namespace orvanel::layers {

namespace {

std::string label_or_unknown(const FamilyReading& family, const SeriesReading& series, std::string_view name) {
    // label_names and label_values run in parallel, so the position of the name picks the value.
    // Searching by name keeps the snapshot independent of the label order.
    for (size_t i = 0; i < family.label_names.size(); ++i)
        if (family.label_names[i] == name) return series.label_values[i];
    return "?";
}

}  // namespace

QueryShapeSnapshot build_query_shape_snapshot() {
    QueryShapeSnapshot snapshot;
    // Read without forcing the metric into being: before metrics_init there is nothing to show.
    if (auto family = default_registry().gather_one("orvanel_query_shape_latency_seconds")) {
        for (const auto& series : family->series) {
            QueryShapeBucket bucket;
            bucket.kind = label_or_unknown(*family, series, "kind");
            bucket.as_of_bucket = label_or_unknown(*family, series, "as_of_bucket");
            bucket.result_size_bucket = label_or_unknown(*family, series, "result_size_bucket");
            // A series holding another type of value still gets an entry, with count and sum 0 and
            // no bounds.
            if (const auto* h = std::get_if<HistogramReading>(&series.value)) {
                bucket.count = h->count;
                bucket.sum_seconds = h->sum;
                // cumulative must hold at least one entry per bound. An observation above the last
                // bound shows in count only: with bounds ending at 10, a 12 s read raises no pair.
                for (size_t i = 0; i < family->bounds.size(); ++i)
                    bucket.le_buckets.emplace_back(family->bounds[i], h->cumulative[i]);
            }
            snapshot.total_observations += bucket.count;
            snapshot.buckets.push_back(std::move(bucket));
        }
    }
    snapshot.captured_at_unix_seconds = static_cast<uint64_t>(unix_micros_now() / 1'000'000);
    return snapshot;
}

std::string query_shape_json(const QueryShapeSnapshot& snapshot) {
    try {
        // ordered_json keeps insertion order, so the order of the assignments below is the order
        // of the output.
        nlohmann::ordered_json buckets = nlohmann::ordered_json::array();
        for (const auto& b : snapshot.buckets) {
            nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
            for (const auto& [bound, count] : b.le_buckets)
                pairs.push_back(nlohmann::ordered_json::array({bound, count}));
            nlohmann::ordered_json entry;
            entry["kind"] = b.kind;
            entry["as_of_bucket"] = b.as_of_bucket;
            entry["result_size_bucket"] = b.result_size_bucket;
            entry["count"] = b.count;
            entry["sum_seconds"] = b.sum_seconds;
            entry["le_buckets"] = std::move(pairs);
            buckets.push_back(std::move(entry));
        }
        nlohmann::ordered_json doc;
        doc["schema_version"] = snapshot.schema_version;
        doc["captured_at_unix_seconds"] = snapshot.captured_at_unix_seconds;
        doc["buckets"] = std::move(buckets);
        doc["total_observations"] = snapshot.total_observations;
        // Label values come from the registry and are ASCII; replace rather than throw on
        // anything else.
        return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (...) {
        return "{}";
    }
}

std::string write_query_shape_json() {
    return query_shape_json(build_query_shape_snapshot());
}

}  // namespace orvanel::layers
