// The lease manager: exclusive leases (one per record, intent kinds 1 to 8), shared leases
// (any number per record, kind 9), fencing tokens, and the expiry wheel with its sweep.
//
// Expiry is lazy within a grace: a lease whose time has passed stays stored, and can still be
// renewed, released or taken over, until it has been expired for the grace (the longest TTL).
// Then the sweep removes it. Memory holds the live leases, the expired ones within their grace,
// and a wheel entry per grant until the granted lease's expiry.
//
// Lock order: an `exclusive` shard before a fencing-counter shard; the wheel's slot locks are
// taken only after every table lock is released. The manager reads no clock: callers pass
// `now` in wall-clock microseconds.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "coord/fencing_token.h"
#include "coord/lease.h"
#include "coord/wheel.h"
#include "core/sharded_map.h"

namespace orvanel::coord {

struct LeaseManagerOptions {
    int64_t wheel_tick_micros = 1'000'000;     // also the sweep period
    int64_t expiry_grace_micros = 60'000'000;  // the longest TTL
    // Events go here when set; without a sink none is built.
    std::shared_ptr<LeaseEventSink> events;
};

class LeaseManager {
public:
    explicit LeaseManager(LeaseManagerOptions options = {});

    FencingToken next_fencing_token(uint64_t rid) { return fencing_.next(rid); }
    // The last token issued for the record, 0 when none: it outlives the lease itself.
    FencingToken current_token(uint64_t rid) const { return fencing_.current(rid); }

    // `expected_generation`: node-state generations are never stored, so any value is stale.
    std::expected<Lease, LeaseError> acquire_exclusive(int64_t now, uint64_t rid, const SessionId& session,
                                                       uint8_t intent_kind, LeaseDuration ttl, bool renewable,
                                                       std::optional<U128> parent_intent,
                                                       std::optional<uint64_t> expected_generation);
    std::expected<Lease, LeaseError> acquire_shared(int64_t now, uint64_t rid, const SessionId& session,
                                                    uint8_t intent_kind, LeaseDuration ttl, bool renewable,
                                                    std::optional<U128> parent_intent);
    // Sets the lease's expiry to now + extension, live or expired alike; the new expires_at.
    std::expected<int64_t, RenewError> renew(int64_t now, uint64_t rid, uint8_t intent_kind, const SessionId& session,
                                             FencingToken presented, LeaseDuration extension);
    // Token 0 takes any lease of the table that `intent_kind` selects; the session is not
    // compared. The removed lease, if any.
    std::optional<Lease> release(uint64_t rid, uint8_t intent_kind, FencingToken token,
                                 ReleaseTrigger trigger = ReleaseTrigger::Explicit);

    // Removes the leases expired for the grace at `now`, found through the wheel, and re-files
    // the others that are due (renewed, or within the grace); the number removed, also counted
    // as expiries.
    size_t sweep(int64_t now);

    // Exclusive entries, live or expired (FleetStatus's lease count).
    size_t exclusive_count() const { return exclusive_.size(); }
    // Records with at least one shared lease stored.
    size_t shared_record_count() const { return shared_.size(); }
    // Shared leases stored on one record.
    size_t shared_count(uint64_t rid) const;
    std::optional<Lease> exclusive_lease(uint64_t rid) const { return exclusive_.find(rid); }
    const ExpiryWheel& wheel() const { return wheel_; }
    int64_t sweep_period_micros() const { return wheel_.tick(); }

private:
    using SharedList = absl::InlinedVector<Lease, 4>;
    struct SweepOutcome {
        std::vector<Lease> removed;
        std::vector<std::pair<int64_t, LeaseHandle>> refiles;  // new deadline, lease
    };

    void filed(const Lease& lease, bool shared);
    void emit(const LeaseEvent& event);
    void settle(const Lease& lease, bool shared, int64_t now, SweepOutcome& out) const;
    void settle_exclusive(const LeaseHandle& handle, int64_t now, SweepOutcome& out);
    void settle_shared(uint64_t rid, std::span<const FencingToken> tokens, int64_t now, SweepOutcome& out);

    ShardedMap<uint64_t, Lease> exclusive_;  // the holder byte of the key is always 0
    ShardedMap<uint64_t, SharedList> shared_;
    FencingCounters fencing_;
    ShardedMap<uint64_t, uint64_t> generations_;  // read only: nothing writes a generation
    ExpiryWheel wheel_;
    const int64_t grace_;
    std::shared_ptr<LeaseEventSink> events_;
};

}  // namespace orvanel::coord
