// The server's metric set in the default registry: one accessor per metric, which builds and
// registers it on first use, and `metrics_init`, which makes the registry complete and
// creates the series that dashboards expect before the first request. Handlers do not update
// these directly: they call the typed hooks of layers/metric_hooks.h.
#pragma once

#include <string>
#include <vector>

#include "layers/metric_registry.h"

namespace orvanel::layers {

// Build a metric and register it in the default registry. A failure of either step is a
// programming error (a bad name, a name taken twice, bounds out of order) and aborts with
// the failing step and the reason.
Counter& register_int_counter(std::string name, std::string help);
CounterVec& register_int_counter_vec(std::string name, std::string help, std::vector<std::string> label_names);
GaugeVec& register_int_gauge_vec(std::string name, std::string help, std::vector<std::string> label_names);
HistogramVec& register_histogram_vec(std::string name, std::string help, std::vector<std::string> label_names,
                                     std::vector<double> bounds);

// Bucket lists, upper bounds in seconds.
const std::vector<double>& default_buckets();
const std::vector<double>& write_tier_buckets();

HistogramVec& orvanel_create_record_duration_seconds();
HistogramVec& orvanel_record_episode_duration_seconds();
HistogramVec& vestrion_grpc_request_latency_seconds();
HistogramVec& vestrion_hnsw_search_latency_seconds();
HistogramVec& vestrion_wal_tx_commit_latency_seconds();
// orvanel_query_shape_latency_seconds: layers/query_shape.h

CounterVec& orvanel_grpc_rate_limited_total();
CounterVec& orvanel_lease_acquired_total();
Counter& orvanel_lease_expired_total();
CounterVec& orvanel_lease_fencing_rejected_total();
CounterVec& orvanel_lease_rejected_total();
CounterVec& orvanel_lease_released_total();
CounterVec& orvanel_subscribe_dropped_total();
CounterVec& orvanel_tenant_quota_denied_total();
CounterVec& orvanel_tenant_rps_exceeded_total();
GaugeVec& orvanel_tenant_rss_bytes();
CounterVec& orvanel_tenant_rss_exceeded_total();
CounterVec& orvanel_touched_properties_mismatch_total();
GaugeVec& orvanel_ydoc_uncompacted_bytes();
CounterVec& shadow_divergence_total();
Counter& vestrion_cache_evictions_total();
Counter& vestrion_cache_hits_total();
Counter& vestrion_cache_misses_total();
Counter& vestrion_db_pages_read_total();
Counter& vestrion_db_pages_written_total();
CounterVec& vestrion_episodes_recorded_total();
CounterVec& vestrion_grpc_requests_total();
CounterVec& vestrion_intents_published_total();
Counter& vestrion_lsm_bytes_compacted_total();
Counter& vestrion_lsm_compactions_total();
CounterVec& vestrion_raft_fence_rejections_total();
Counter& vestrion_wal_bytes_written_total();
Counter& vestrion_wal_tx_commits_total();

// Forces every metric into the registry and creates the pre-declared series: counters at 0,
// gauges set to 0, one observation of 0 seconds on each pre-declared histogram series. Not
// idempotent: start-up calls it twice, and the histogram series then count 2.
void metrics_init();

}  // namespace orvanel::layers
