// The values of the lease manager: a granted lease, its duration, the refusals of acquisition
// and renewal, and the events that report grants, renewals and releases.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "core/u128.h"

namespace orvanel::coord {

using SessionId = std::array<uint8_t, 16>;
using FencingToken = uint64_t;

// Intent kinds 1 to 8 take exclusive leases, 9 shared ones.
inline constexpr uint8_t kSharedIntentKind = 9;
inline bool is_exclusive_kind(uint8_t intent_kind) {
    return intent_kind <= 8;
}

// A duration as whole seconds and a fraction in nanoseconds, so that "60 s and 1 ns" stays
// distinguishable from 60 s whatever the caller sent.
struct LeaseDuration {
    uint64_t seconds = 0;
    uint32_t nanos = 0;  // below 1,000,000,000

    static LeaseDuration from_micros(uint64_t micros) {
        return {micros / 1'000'000, static_cast<uint32_t>(micros % 1'000'000) * 1000};
    }
    friend bool operator==(const LeaseDuration&, const LeaseDuration&) = default;
};

inline constexpr LeaseDuration kMinLeaseTtl{1, 0};
inline constexpr LeaseDuration kMaxLeaseTtl{60, 0};

// 1 s to 60 s, both included: 60 s with any fraction is too long.
bool ttl_in_range(LeaseDuration ttl);
// now + seconds x 10^6 + nanos / 1000, saturating instead of overflowing.
int64_t expiry_after(int64_t now, LeaseDuration duration);

struct Lease {
    SessionId session_id{};
    uint64_t subject_rid = 0;
    uint8_t intent_kind = 0;
    int64_t acquired_at = 0;  // wall-clock microseconds
    int64_t expires_at = 0;   // live while now < expires_at
    FencingToken fencing_token = 0;
    bool renewable = false;  // stored and reported, never enforced
    std::optional<U128> parent_intent_ulid;
    friend bool operator==(const Lease&, const Lease&) = default;
};

// ---- refusals ------------------------------------------------------------------------

struct LeaseConflict {
    Lease holder;  // the live exclusive lease in the way
};
struct TtlOutOfRange {
    LeaseDuration requested;
    LeaseDuration minimum = kMinLeaseTtl;
    LeaseDuration maximum = kMaxLeaseTtl;
};
struct StateStale {
    uint64_t expected = 0;
    uint64_t actual = 0;
};
using LeaseError = std::variant<LeaseConflict, TtlOutOfRange, StateStale>;

struct RenewNotFound {
    uint8_t intent_kind = 0;
    uint64_t subject_rid = 0;
};
struct RenewStaleToken {
    FencingToken expected = 0;  // the lease's token
    FencingToken presented = 0;
};
struct RenewSessionMismatch {};
using RenewError = std::variant<RenewNotFound, RenewStaleToken, RenewSessionMismatch>;

// ---- events --------------------------------------------------------------------------

enum class ReleaseTrigger : uint8_t { Explicit = 0, Expiry = 1, SessionClose = 2 };

struct LeaseAcquired {
    Lease lease;
};
struct LeaseRenewed {
    uint64_t subject_rid = 0;
    FencingToken fencing_token = 0;
    int64_t expires_at = 0;
    uint8_t intent_kind = 0;
};
struct LeaseReleased {
    Lease lease;  // the removed lease
    ReleaseTrigger trigger = ReleaseTrigger::Explicit;
};
using LeaseEvent = std::variant<LeaseAcquired, LeaseRenewed, LeaseReleased>;

// Receives the manager's events; called with table locks held (renewals), so it must not
// block or call back into the manager.
class LeaseEventSink {
public:
    virtual ~LeaseEventSink() = default;
    virtual void on_event(const LeaseEvent& event) = 0;
};

}  // namespace orvanel::coord
