/*
 * Raises the counters and starts the timers of the metric set. Where the labels form a closed set,
 * a hook turns its enum into an index and a function-local static cache turns the index into a
 * series; only a miss goes to the family, under its mutex. Label texts and enums are tied by
 * position alone, so they must change together. The rate-limit hook has no cache, since its label
 * is open text.
 */
#include "layers/metric_hooks.h"

#include <array>

#include "layers/metric_set.h"

namespace orvanel::layers {

namespace {

// A one-label counter family over a closed set of label values, each series found once.
template <size_t N>
class CounterByLabel {
public:
    // Takes the family's accessor, not the family, so that the family is first asked for when a
    // series is missing from the cache. The texts are views and must outlive the object, as string
    // literals do.
    CounterByLabel(CounterVec& (*family)(), std::array<std::string_view, N> texts) : family_(family), texts_(texts) {}
    CounterSeries& at(size_t index) {
        return cache_.get(index, [&]() -> CounterSeries& { return family_().with_labels({texts_[index]}); });
    }

private:
    CounterVec& (*family_)();
    std::array<std::string_view, N> texts_;
    SeriesCache<CounterSeries, N> cache_;
};

// Nothing checks the range: the value must be below the size of the cache it indexes.
template <typename E>
size_t index_of(E e) {
    return static_cast<size_t>(e);
}

}  // namespace

void count_request(rpc::RequestLabel label) {
    static SeriesCache<CounterSeries, rpc::kRequestLabelCount> cache;
    cache
        .get(index_of(label),
             [&]() -> CounterSeries& {
                 return vestrion_grpc_requests_total().with_labels({rpc::request_label_text(label)});
             })
        .inc();
}

void count_fence_rejection(rpc::Method method, FenceRejection reason) {
    static constexpr std::string_view reasons[] = {"term_stale", "no_term", "suspended"};
    static constexpr size_t kReasons = std::size(reasons);
    static SeriesCache<CounterSeries, rpc::kMethodCount * kReasons> cache;
    // Each method has a row of three reasons: method index 2 with Suspended (2) gives 2 * 3 + 2 =
    // 8, a slot no other pair shares.
    cache
        .get(index_of(method) * kReasons + index_of(reason),
             [&]() -> CounterSeries& {
                 return vestrion_raft_fence_rejections_total().with_labels(
                     {rpc::method_info(method).name, reasons[index_of(reason)]});
             })
        .inc();
}

void count_rate_limited(std::string_view principal) {
    // With start-up's series and 1024 keys the count is 1025, past the bound, so a new key becomes
    // "_other" while a known one keeps its series.
    CounterVec& family = orvanel_grpc_rate_limited_total();
    // The family also holds start-up's ("init", "init"); a race past the bound adds a few more.
    if (family.series_count() > kRateLimitedKeys && !family.has_series({principal, "rpc"})) principal = "_other";
    family.with_labels({principal, "rpc"}).inc();
}

DurationTimer time_create_record() {
    static SeriesCache<HistogramSeries, 1> cache;
    // The series is found before the timer takes its start time, so the look-up is not measured.
    // The caller must hold the timer while the operation runs, since dropping it observes.
    return DurationTimer(cache.get(
        0, []() -> HistogramSeries& { return orvanel_create_record_duration_seconds().with_labels({"barrier"}); }));
}

DurationTimer time_record_episode() {
    static SeriesCache<HistogramSeries, 1> cache;
    return DurationTimer(cache.get(
        0, []() -> HistogramSeries& { return orvanel_record_episode_duration_seconds().with_labels({"barrier"}); }));
}

void count_intent_published() {
    static CounterByLabel<1> series(vestrion_intents_published_total, {"pending"});
    series.at(0).inc();
}

void count_episode_recorded(ConflictClass conflict) {
    // Relies on ConflictClass numbering none, A, B and C from 0 to 3.
    static CounterByLabel<4> series(vestrion_episodes_recorded_total, {"none", "A", "B", "C"});
    series.at(index_of(conflict)).inc();
}

void count_lease_acquired(LeaseIntentClass intent) {
    static CounterByLabel<2> series(orvanel_lease_acquired_total, {"exclusive", "append"});
    series.at(index_of(intent)).inc();
}

void count_lease_rejected(LeaseRejection reason) {
    static CounterByLabel<4> series(orvanel_lease_rejected_total,
                                    {"conflict", "ttl_out_of_range", "session_unknown", "state_stale"});
    series.at(index_of(reason)).inc();
}

void count_lease_released() {
    static CounterByLabel<1> series(orvanel_lease_released_total, {"explicit"});
    series.at(0).inc();
}

void count_storage(storage_metrics::Counter counter, uint64_t by) {
    using C = storage_metrics::Counter;
    // Without a default, a compiler that checks switches over enums can point at an enumerator
    // that has no case and would count nothing.
    switch (counter) {
        case C::WalTxCommits:
            return vestrion_wal_tx_commits_total().inc(by);
        case C::WalBytesWritten:
            return vestrion_wal_bytes_written_total().inc(by);
        case C::PagesRead:
            return vestrion_db_pages_read_total().inc(by);
        case C::PagesWritten:
            return vestrion_db_pages_written_total().inc(by);
        case C::CacheHits:
            return vestrion_cache_hits_total().inc(by);
        case C::CacheMisses:
            return vestrion_cache_misses_total().inc(by);
        case C::CacheEvictions:
            return vestrion_cache_evictions_total().inc(by);
    }
}

void count_leases_expired(uint64_t count) {
    static CounterByLabel<1> series(orvanel_lease_released_total, {"expiry"});
    // Shares its family with count_lease_released, under another trigger. A count of 0 adds
    // nothing but still makes the series exist.
    series.at(0).inc(count);
    orvanel_lease_expired_total().inc(count);
}

void count_fencing_rejected(FencingPath path) {
    static CounterByLabel<3> series(orvanel_lease_fencing_rejected_total,
                                    {"create_record", "record_episode", "renew_lease"});
    series.at(index_of(path)).inc();
}

void count_subscribe_dropped(SubscribeDrop reason) {
    static CounterByLabel<3> series(orvanel_subscribe_dropped_total, {"lagged", "channel_full", "disconnected"});
    series.at(index_of(reason)).inc();
}

}  // namespace orvanel::layers
