/*
 * Builds the server's metric families and holds them in the default registry for the life of the
 * process. Each accessor initialises a static reference through a `register_*` function, and these
 * all go through one template that builds a family, validates it and hands it to the registry.
 * `metrics_init` runs at start-up: it calls the accessors to force registration, then
 * `with_labels` to create the first series. A family that fails to build or register ends the
 * process, so code that uses an accessor has no error to handle.
 */
#include "layers/metric_set.h"

#include "core/check.h"
#include "layers/query_shape.h"

namespace orvanel::layers {

namespace {

// `__FILE__` and `__LINE__` expand here, so the location passed on is the same for each failure;
// the message itself has to say which function and which step failed.
[[noreturn]] void fatal(std::string message) {
    check_failed(message.c_str(), __FILE__, __LINE__);
}

// `place` names the registration function in the fatal message; the accessors keep the
// reference for the life of the process (nothing is ever unregistered).
template <typename F, typename... A>
F& build_and_register(const char* place, A&&... args) {
    // The family is held by a shared pointer because the registry takes ownership of it below.
    auto family = std::make_shared<F>(std::forward<A>(args)...);
    // Validation comes before `add`, so a family that reports a reason never reaches the registry.
    // A bad counter name gives "metrics: register_int_counter: building: " and then that reason.
    if (auto why = family->invalid()) fatal(std::string("metrics: ") + place + ": building: " + *why);
    // Taken before the move below, which leaves `family` empty; dereferencing `family` after `add`
    // would be a null access.
    F& ref = *family;
    if (auto why = default_registry().add(std::move(family)))
        fatal(std::string("metrics: ") + place + ": registering: " + *why);
    // Reached only when `add` gave no reason, since `fatal` does not return.
    return ref;
}

}  // namespace

// Takes no label names, so the accessor returns the counter itself and `metrics_init` has no
// `with_labels` step for it.
Counter& register_int_counter(std::string name, std::string help) {
    return build_and_register<Counter>("register_int_counter", std::move(name), std::move(help));
}

// The order of `label_names` is part of the contract: `with_labels` takes its values by position,
// and the text encoder pairs name i with value i. Swapping two names here means changing each call
// that passes values.
CounterVec& register_int_counter_vec(std::string name, std::string help, std::vector<std::string> label_names) {
    return build_and_register<CounterVec>("register_int_counter_vec", std::move(name), std::move(help),
                                          std::move(label_names));
}

GaugeVec& register_int_gauge_vec(std::string name, std::string help, std::vector<std::string> label_names) {
    return build_and_register<GaugeVec>("register_int_gauge_vec", std::move(name), std::move(help),
                                        std::move(label_names));
}

// `bounds` must be in ascending order or the build step aborts. The "+Inf" bucket is not listed,
// because the text encoder adds it from the total count.
HistogramVec& register_histogram_vec(std::string name, std::string help, std::vector<std::string> label_names,
                                     std::vector<double> bounds) {
    return build_and_register<HistogramVec>("register_histogram_vec", std::move(name), std::move(help),
                                            std::move(label_names), std::move(bounds));
}

// Built once on the first call. The registration function takes its bounds by value, so each
// histogram gets its own copy of the list. These 11 bounds give 12 `_bucket` lines per series with
// "+Inf"; a 3 s request is first counted at `le="5"`.
const std::vector<double>& default_buckets() {
    static const std::vector<double> bounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    return bounds;
}

// Finer at the low end than the default list and ending at 1 s. A write of 0.0003 s is first
// counted at 0.0005, where the default list would put it at 0.005; a write of 1.5 s shows only in
// "+Inf".
const std::vector<double>& write_tier_buckets() {
    static const std::vector<double> bounds{0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1};
    return bounds;
}

// One accessor per metric; the static reference makes the first use register it, once, with
// concurrent first users waiting for it.
#define ORVANEL_METRIC(type, name, ...)    \
    type& name() {                         \
        static type& metric = __VA_ARGS__; \
        return metric;                     \
    }

// In each entry the name stands twice, as the function and as the registered string, and nothing
// checks that the two agree. A new metric also needs its declaration in the header, and a call in
// `metrics_init` if it must be registered before its first use.
ORVANEL_METRIC(HistogramVec, orvanel_create_record_duration_seconds,
               register_histogram_vec("orvanel_create_record_duration_seconds",
                                      "CreateRecord server-side latency, by durability tier (spec-2 §4.5)",
                                      {"durability"}, write_tier_buckets()))
ORVANEL_METRIC(CounterVec, orvanel_grpc_rate_limited_total,
               register_int_counter_vec("orvanel_grpc_rate_limited_total", "gRPC requests rejected by the rate limiter",
                                        {"principal", "rpc"}))
ORVANEL_METRIC(CounterVec, orvanel_lease_acquired_total,
               register_int_counter_vec("orvanel_lease_acquired_total",
                                        "Lease acquisitions granted, by intent class (exclusive | shared)",
                                        {"intent_class"}))
ORVANEL_METRIC(Counter, orvanel_lease_expired_total,
               register_int_counter("orvanel_lease_expired_total",
                                    "Leases that reached `expires_at` without explicit release"))
ORVANEL_METRIC(CounterVec, orvanel_lease_fencing_rejected_total,
               register_int_counter_vec("orvanel_lease_fencing_rejected_total",
                                        "Write-path requests rejected for stale fencing token, by handler path",
                                        {"path"}))
ORVANEL_METRIC(
    CounterVec, orvanel_lease_rejected_total,
    register_int_counter_vec(
        "orvanel_lease_rejected_total",
        "Lease acquisitions rejected, by reason (conflict | ttl_out_of_range | session_unknown | state_stale)",
        {"reason"}))
ORVANEL_METRIC(CounterVec, orvanel_lease_released_total,
               register_int_counter_vec("orvanel_lease_released_total",
                                        "Leases released, by trigger (explicit | expiry | session_close)", {"trigger"}))
ORVANEL_METRIC(HistogramVec, orvanel_record_episode_duration_seconds,
               register_histogram_vec("orvanel_record_episode_duration_seconds",
                                      "RecordEpisode server-side latency, by durability tier (spec-2 §4.5)",
                                      {"durability"}, write_tier_buckets()))
ORVANEL_METRIC(CounterVec, orvanel_subscribe_dropped_total,
               register_int_counter_vec("orvanel_subscribe_dropped_total",
                                        "Subscriber events dropped due to backpressure or disconnect", {"reason"}))
ORVANEL_METRIC(CounterVec, orvanel_tenant_quota_denied_total,
               register_int_counter_vec("orvanel_tenant_quota_denied_total",
                                        "RPCs rejected because a per-tenant quota was breached", {"db", "quota_kind"}))
ORVANEL_METRIC(CounterVec, orvanel_tenant_rps_exceeded_total,
               register_int_counter_vec("orvanel_tenant_rps_exceeded_total",
                                        "Writes rejected because the per-tenant RPS cap was reached", {"db"}))
ORVANEL_METRIC(GaugeVec, orvanel_tenant_rss_bytes,
               register_int_gauge_vec("orvanel_tenant_rss_bytes",
                                      "Resident bytes attributed to a tenant by DatabaseRegistry", {"db"}))
ORVANEL_METRIC(CounterVec, orvanel_tenant_rss_exceeded_total,
               register_int_counter_vec("orvanel_tenant_rss_exceeded_total",
                                        "Writes rejected because the per-tenant RSS cap was reached", {"db"}))
ORVANEL_METRIC(CounterVec, orvanel_touched_properties_mismatch_total,
               register_int_counter_vec("orvanel_touched_properties_mismatch_total",
                                        "touched_properties declarations that didn't match the actual episode diff",
                                        {"direction"}))
ORVANEL_METRIC(GaugeVec, orvanel_ydoc_uncompacted_bytes,
               register_int_gauge_vec("orvanel_ydoc_uncompacted_bytes",
                                      "Uncompacted Y-CRDT update bytes per ydoc (spec-2 §4.3 / OB-S2-6)", {"doc_id"}))
ORVANEL_METRIC(CounterVec, shadow_divergence_total,
               register_int_counter_vec("shadow_divergence_total",
                                        "Shadow-replay divergences between Orvanel and the Vestrion baseline",
                                        {"op", "cause"}))
ORVANEL_METRIC(Counter, vestrion_cache_evictions_total,
               register_int_counter("vestrion_cache_evictions_total", "Page cache evictions"))
ORVANEL_METRIC(Counter, vestrion_cache_hits_total, register_int_counter("vestrion_cache_hits_total", "Page cache hits"))
ORVANEL_METRIC(Counter, vestrion_cache_misses_total,
               register_int_counter("vestrion_cache_misses_total", "Page cache misses"))
ORVANEL_METRIC(Counter, vestrion_db_pages_read_total,
               register_int_counter("vestrion_db_pages_read_total", "Pages read"))
ORVANEL_METRIC(Counter, vestrion_db_pages_written_total,
               register_int_counter("vestrion_db_pages_written_total", "Pages written"))
ORVANEL_METRIC(CounterVec, vestrion_episodes_recorded_total,
               register_int_counter_vec("vestrion_episodes_recorded_total", "Episodes recorded, by conflict class",
                                        {"conflict_class"}))
ORVANEL_METRIC(HistogramVec, vestrion_grpc_request_latency_seconds,
               register_histogram_vec("vestrion_grpc_request_latency_seconds", "gRPC request latency", {"rpc"},
                                      default_buckets()))
ORVANEL_METRIC(CounterVec, vestrion_grpc_requests_total,
               register_int_counter_vec("vestrion_grpc_requests_total", "gRPC requests by RPC name", {"rpc"}))
ORVANEL_METRIC(HistogramVec, vestrion_hnsw_search_latency_seconds,
               register_histogram_vec("vestrion_hnsw_search_latency_seconds", "HNSW search latency",
                                      {"k", "similarity"}, default_buckets()))
ORVANEL_METRIC(CounterVec, vestrion_intents_published_total,
               register_int_counter_vec("vestrion_intents_published_total", "Intents published, by status", {"status"}))
ORVANEL_METRIC(Counter, vestrion_lsm_bytes_compacted_total,
               register_int_counter("vestrion_lsm_bytes_compacted_total", "LSM bytes compacted"))
ORVANEL_METRIC(Counter, vestrion_lsm_compactions_total,
               register_int_counter("vestrion_lsm_compactions_total", "LSM compactions"))
ORVANEL_METRIC(CounterVec, vestrion_raft_fence_rejections_total,
               register_int_counter_vec("vestrion_raft_fence_rejections_total",
                                        "gRPC mutating requests rejected by the raft leader fence", {"rpc", "reason"}))
ORVANEL_METRIC(Counter, vestrion_wal_bytes_written_total,
               register_int_counter("vestrion_wal_bytes_written_total", "WAL bytes written"))
ORVANEL_METRIC(HistogramVec, vestrion_wal_tx_commit_latency_seconds,
               register_histogram_vec("vestrion_wal_tx_commit_latency_seconds", "WAL commit latency", {"result"},
                                      default_buckets()))
ORVANEL_METRIC(Counter, vestrion_wal_tx_commits_total,
               register_int_counter("vestrion_wal_tx_commits_total", "WAL committed transactions"))

#undef ORVANEL_METRIC

void metrics_init() {
    // Metrics that no series step below reaches, in this order.
    vestrion_db_pages_read_total();
    // The returned reference is dropped on purpose: the call alone runs the static initialiser and
    // registers the family. A second run of `metrics_init` finds the statics already set and
    // registers nothing again.
    vestrion_db_pages_written_total();
    vestrion_wal_bytes_written_total();
    vestrion_wal_tx_commits_total();
    vestrion_cache_evictions_total();
    vestrion_cache_hits_total();
    vestrion_cache_misses_total();
    vestrion_lsm_compactions_total();
    vestrion_lsm_bytes_compacted_total();
    // The text encoder leaves out a family without series, so this name is missing from the
    // output, HELP and TYPE lines included, until its first `op` and `cause` pair is used.
    shadow_divergence_total();  // registered, but no series until a divergence is counted
    // From here to the fencing counter the calls only register. The labelled families among them
    // get their series further down; `orvanel_lease_expired_total` has no labels and needs no such
    // step.
    orvanel_tenant_rps_exceeded_total();
    orvanel_tenant_rss_exceeded_total();
    orvanel_tenant_quota_denied_total();
    orvanel_tenant_rss_bytes();
    orvanel_ydoc_uncompacted_bytes();
    orvanel_touched_properties_mismatch_total();
    orvanel_lease_acquired_total();
    orvanel_lease_rejected_total();
    orvanel_lease_expired_total();
    orvanel_lease_released_total();
    orvanel_lease_fencing_rejected_total();

    // `_init` stands in for a document id that is not known at start-up, so that the family has a
    // series and is written out. Setting 0 again on a second run changes nothing.
    orvanel_ydoc_uncompacted_bytes().with_labels({"_init"}).set(0);
    // A lookup without an increment is enough to create the counter series at 0, so running this
    // twice adds nothing to the count.
    orvanel_touched_properties_mismatch_total().with_labels({"match"});
    // The label values in these loops are written by hand and not derived from an enum. A value
    // left out still works, but its series is absent until it is first used.
    for (auto c : {"exclusive", "shared"}) orvanel_lease_acquired_total().with_labels({c});
    // The same four reasons are spelled out in the metric's help text; change both together.
    for (auto r : {"conflict", "ttl_out_of_range", "session_unknown", "state_stale"})
        orvanel_lease_rejected_total().with_labels({r});
    for (auto t : {"explicit", "expiry", "session_close"}) orvanel_lease_released_total().with_labels({t});
    for (auto p : {"record_episode", "create_record"}) orvanel_lease_fencing_rejected_total().with_labels({p});
    // This family is not in the list above, so the first pass of the loop also registers it; the
    // other two passes only add series.
    for (auto r : {"lagged", "channel_full", "disconnected"}) orvanel_subscribe_dropped_total().with_labels({r});
    // Three tiers on two histograms make six series. With 12 bounds each one takes 15 lines of
    // output: 13 buckets, `_sum` and `_count`.
    for (auto tier : {"async", "barrier", "strict"}) {
        // An observation of 0 lies below the lowest bound, 0.0002, so it raises all the cumulative
        // buckets and `_count` by one and leaves `_sum` as it was. Averages feel it: after two
        // start-up runs, one real write of 0.004 s reads as 0.004 / 3.
        orvanel_record_episode_duration_seconds().with_labels({tier}).observe(0.0);
        orvanel_create_record_duration_seconds().with_labels({tier}).observe(0.0);
    }
    orvanel_tenant_rps_exceeded_total().with_labels({"_init"});
    orvanel_tenant_rss_exceeded_total().with_labels({"_init"});
    // Two values because the family has two label names, `db` and then `quota_kind`.
    orvanel_tenant_quota_denied_total().with_labels({"_init", "_init"});
    orvanel_tenant_rss_bytes().with_labels({"_init"}).set(0);
    // This histogram and the families below that the first list does not name are registered by
    // this first use, so removing such a line also drops the family from the registry until a
    // request touches it.
    vestrion_wal_tx_commit_latency_seconds().with_labels({"ok"}).observe(0.0);
    // Values follow the order `k`, `similarity`; `k` is passed as text like any other label value.
    vestrion_hnsw_search_latency_seconds().with_labels({"0", "cosine"}).observe(0.0);
    vestrion_episodes_recorded_total().with_labels({"none"});
    vestrion_intents_published_total().with_labels({"pending"});
    // From here on the placeholder is `init`, without the underscore used above. A query that
    // hides placeholder series has to match both spellings.
    vestrion_grpc_requests_total().with_labels({"init"});
    vestrion_grpc_request_latency_seconds().with_labels({"init"}).observe(0.0);
    orvanel_grpc_rate_limited_total().with_labels({"init", "init"});
    vestrion_raft_fence_rejections_total().with_labels({"init", "init"});
    // `orvanel_query_shape_latency_seconds` belongs to layers/query_shape.h and has no accessor
    // here, so its set-up is a separate call.
    query_shape_init();
}

}  // namespace orvanel::layers
