// Replies of the coordination RPCs (leases, sessions, fleet status, intents, node state), the
// lease description that they and three change-feed events carry, and their filling rules.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/replies_bytes.h"
#include "coord/lease.h"
#include "coord/node_state.h"
#include "core/conflict_class.h"
#include "core/ids.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

struct LeaseInfo {
    Bytes session_id;
    uint64_t subject_rid = 0;
    uint32_t intent_kind = 0;
    uint64_t acquired_at_micros = 0;
    uint64_t expires_at_micros = 0;
    uint64_t fencing_token = 0;
    bool renewable = false;
    Bytes parent_intent_ulid;
    static const wire::MessageTable& table();
    size_t encoded_len() const { return wire::encoded_len(*this); }
    // Appends the lease as LEN field `number`: key, encoded_len(), fields.
    void encode(uint32_t number, std::vector<uint8_t>& out) const { wire::encode_field(number, *this, out); }
    friend bool operator==(const LeaseInfo&, const LeaseInfo&) = default;
};

struct LeaseGranted {
    uint64_t fencing_token = 0;
    uint64_t expires_at_micros = 0;
    uint64_t reserved_3 = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const LeaseGranted&, const LeaseGranted&) = default;
};

enum class LeaseRejectReason : int32_t { Conflict = 0, TtlOutOfRange = 1, SessionUnknown = 2, StateStale = 3 };

struct LeaseRejected {
    int32_t reason = 0;  // a LeaseRejectReason
    std::optional<LeaseInfo> holder;
    int32_t detail_code = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const LeaseRejected&, const LeaseRejected&) = default;
};

// Oneof `outcome`: 1 granted, 2 rejected; unset encodes as nothing.
struct LeaseResponse {
    std::variant<std::monostate, LeaseGranted, LeaseRejected> outcome;
    static const wire::MessageTable& table();
    friend bool operator==(const LeaseResponse&, const LeaseResponse&) = default;
};

struct SessionHandshakeResponse {
    Bytes session_id;
    std::optional<wire::SessionCaps> granted_caps;  // always present in a reply
    uint32_t server_protocol_major = 0;
    uint32_t server_protocol_minor = 0;
    uint64_t heartbeat_interval_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const SessionHandshakeResponse&, const SessionHandshakeResponse&) = default;
};

struct HeartbeatResponse {
    uint64_t heartbeat_interval_micros = 0;
    uint64_t last_heartbeat_micros = 0;
    uint64_t session_ttl_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const HeartbeatResponse&, const HeartbeatResponse&) = default;
};

// Seven fields that this system never fills.
struct FleetSessionEntry {
    Bytes reserved_1;
    std::string reserved_2;
    std::string reserved_3;
    uint64_t reserved_4 = 0;
    uint64_t reserved_5 = 0;
    uint32_t reserved_6 = 0;
    uint32_t reserved_7 = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const FleetSessionEntry&, const FleetSessionEntry&) = default;
};

struct FleetStatusResponse {
    std::vector<FleetSessionEntry> sessions;
    uint64_t lease_count = 0;
    uint64_t reserved_3 = 0;
    uint64_t reserved_4 = 0;
    uint64_t reserved_5 = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const FleetStatusResponse&, const FleetStatusResponse&) = default;
};

struct PublishIntentResponse {
    uint64_t intent_id = 0;
    uint32_t conflict_class = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const PublishIntentResponse&, const PublishIntentResponse&) = default;
};

struct NodeStateMarker {
    Bytes marker_id;
    uint32_t marker_value = 0;
    uint64_t reserved_3 = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const NodeStateMarker&, const NodeStateMarker&) = default;
};

struct NodeStateSummary {
    uint32_t summary_kind = 0;
    float summary_score = 0;
    uint32_t summary_count_a = 0;
    uint32_t summary_count_b = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const NodeStateSummary&, const NodeStateSummary&) = default;
};

struct NodeStateResponse {
    std::optional<LeaseInfo> current_lease;  // always present in a reply
    std::vector<wire::Intent> intents;
    std::optional<NodeStateMarker> marker;  // always present in a reply
    uint64_t value_a = 0;
    int32_t kind_code = 0;
    uint64_t value_b = 0;
    std::vector<Bytes> event_ids;
    uint64_t reserved_8 = 0;
    uint64_t reserved_9 = 0;
    std::optional<NodeStateSummary> summary;
    static const wire::MessageTable& table();
    friend bool operator==(const NodeStateResponse&, const NodeStateResponse&) = default;
};

// ---- filling rules ---------------------------------------------------------------------

inline constexpr uint32_t kSessionProtocolMajor = 2;
inline constexpr uint64_t kHeartbeatIntervalMicros = 30'000'000;
inline constexpr uint64_t kLeaseMinMicros = 1'000'000;
inline constexpr uint64_t kLeaseMaxMicros = 60'000'000;

LeaseInfo lease_reply_from_lease(const coord::Lease& lease);

LeaseResponse lease_granted_reply(uint64_t fencing_token, uint64_t expires_at_micros);
// CONFLICT with the blocking lease as holder and detail code 2.
LeaseResponse lease_conflict_reply(const coord::Lease& holder);
// A refusal without holder (detail code 2 only for Conflict).
LeaseResponse lease_rejected_reply(LeaseRejectReason reason);
// ttl_micros of AcquireLease and extend_micros of RenewLease: 1 to 60 seconds, both included.
bool lease_duration_in_range(uint64_t micros);
// "conflict", "ttl_out_of_range", "session_unknown", "state_stale": the metric label values.
std::string_view lease_reject_label(LeaseRejectReason reason);

// Session ids: wall-clock nanoseconds since the Unix epoch, then a counter (from 1), both as
// little-endian u64. Each minter hands every counter value out once, also across threads.
Id16 session_id_bytes(uint64_t wall_nanos, uint64_t counter);
class SessionIdMinter {
public:
    Id16 mint(uint64_t wall_nanos) { return session_id_bytes(wall_nanos, next_.fetch_add(1)); }

private:
    std::atomic<uint64_t> next_{1};
};
// The process-wide minter and the wall clock (0 before 1970): what SessionHandshake calls.
Id16 mint_session_id();

// Granted caps: the requested ones when the request carried them, else all three.
SessionHandshakeResponse session_handshake_reply(const Id16& session_id,
                                                 std::optional<wire::SessionCaps> requested_caps);
// The session registry's duration in microseconds, truncated.
HeartbeatResponse heartbeat_reply(uint64_t last_heartbeat_micros, std::chrono::nanoseconds session_ttl);
// One empty entry per registered session.
FleetStatusResponse fleet_status_reply(size_t session_count, uint64_t lease_count);
PublishIntentResponse publish_intent_reply(uint64_t intent_id, ConflictClass conflict_class);

// The kind table from a snapshot kind index 0..9 to the wire intent kind; other bytes pass.
uint32_t node_state_wire_kind(uint8_t snapshot_kind);
// Without a snapshot: an empty lease and an empty marker, nothing else.
NodeStateResponse node_state_reply(uint64_t rid, const coord::NodeStateSnapshot* snapshot);

}  // namespace orvanel::api
