// The updates that running code makes to the metric set, one per metric that moves while the
// server serves. Callers name a series by enums, never by metric names or label texts; each
// series is made at its first use and then found again without a lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/conflict_class.h"
#include "core/storage_metrics.h"
#include "layers/metric_registry.h"
#include "layers/query_shape.h"
#include "rpc/method_table.h"
#include "rpc/metric_labels.h"

namespace orvanel::layers {

// vestrion_grpc_requests_total{rpc}: once per call that passed its checks, right before the
// engine. InsertStream counts each item as CreateRecord; a multi-hop Traverse as TraverseWalk.
void count_request(rpc::RequestLabel label);

// vestrion_raft_fence_rejections_total{rpc, reason}: a write refused by the leader-term fence,
// labelled with its method's name (InsertStream included).
enum class FenceRejection : uint8_t { TermStale, NoTerm, Suspended };
void count_fence_rejection(rpc::Method method, FenceRejection reason);

// orvanel_grpc_rate_limited_total{principal, rpc="rpc"}: a call refused by the rate limiter,
// under the limiter's label of its key (never token bytes). Keys come from callers before they
// are authenticated, so distinct labels are bounded: past kRateLimitedKeys of them, refusals of
// further keys count under the principal "_other".
inline constexpr size_t kRateLimitedKeys = 1024;
void count_rate_limited(std::string_view principal);

// orvanel_create_record_duration_seconds{durability="barrier"}: started right before the engine
// operation, observed when it ends, failed or not.
DurationTimer time_create_record();
// orvanel_record_episode_duration_seconds: also always "barrier", whatever tier the request names.
DurationTimer time_record_episode();

// vestrion_intents_published_total{status="pending"}: a PublishIntent that passed its checks.
void count_intent_published();
// vestrion_episodes_recorded_total{conflict_class}: "none", "A", "B" or "C" as the engine reports.
void count_episode_recorded(ConflictClass conflict);

// orvanel_lease_acquired_total{intent_class}: "exclusive", or "append" for any other lease.
enum class LeaseIntentClass : uint8_t { Exclusive, Append };
void count_lease_acquired(LeaseIntentClass intent);
// orvanel_lease_rejected_total{reason}
enum class LeaseRejection : uint8_t { Conflict, TtlOutOfRange, SessionUnknown, StateStale };
void count_lease_rejected(LeaseRejection reason);
// orvanel_lease_released_total{trigger="explicit"}: a ReleaseLease.
void count_lease_released();
// orvanel_lease_released_total{trigger="expiry"} and orvanel_lease_expired_total: leases the
// sweep removed after their grace.
void count_leases_expired(uint64_t count);
// The storage counters (vestrion_wal_tx_commits_total, vestrion_wal_bytes_written_total,
// vestrion_db_pages_read_total, vestrion_db_pages_written_total and the three
// vestrion_cache_*_total): what the page and WAL layers raise, each counter as its help text
// says. Start-up installs it into core/storage_metrics.h.
void count_storage(storage_metrics::Counter counter, uint64_t by);
// orvanel_lease_fencing_rejected_total{path}: a stale fencing token.
enum class FencingPath : uint8_t { CreateRecord, RecordEpisode, RenewLease };
void count_fencing_rejected(FencingPath path);

// orvanel_subscribe_dropped_total{reason}: an event dropped or a subscriber lost.
enum class SubscribeDrop : uint8_t { Lagged, ChannelFull, Disconnected };
void count_subscribe_dropped(SubscribeDrop reason);

// orvanel_query_shape_latency_seconds: observe_query_shape, in layers/query_shape.h.

}  // namespace orvanel::layers
