// Requests, replies and conversions of the lease RPCs (AcquireLease, RenewLease,
// ReleaseLease), with the rules that fill the replies. The lease description they carry is the
// shared LeaseInfo; ReleaseLease answers with the shared WriteAck.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "api/common.h"
#include "coord/lease.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

struct AcquireLeaseRequest {
    uint64_t subject_rid = 0;
    std::optional<wire::Intent> intent_kind;  // required by the handler, not the decoder
    uint64_t ttl_micros = 0;
    bool renewable = false;
    Bytes session_id;
    Bytes parent_intent_ulid;
    uint64_t expected_node_state_generation = 0;  // 0: no expectation
    static const wire::MessageTable& table();
    friend bool operator==(const AcquireLeaseRequest&, const AcquireLeaseRequest&) = default;
};

struct RenewLeaseRequest {
    uint64_t subject_rid = 0;
    std::optional<wire::Intent> intent_kind;
    uint64_t fencing_token = 0;
    uint64_t extend_micros = 0;
    Bytes session_id;
    static const wire::MessageTable& table();
    friend bool operator==(const RenewLeaseRequest&, const RenewLeaseRequest&) = default;
};

// session_id is tag 4 here, tag 5 in the other two lease requests.
struct ReleaseLeaseRequest {
    uint64_t subject_rid = 0;
    std::optional<wire::Intent> intent_kind;
    uint64_t fencing_token = 0;
    Bytes session_id;
    static const wire::MessageTable& table();
    friend bool operator==(const ReleaseLeaseRequest&, const ReleaseLeaseRequest&) = default;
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

// ---- conversions -----------------------------------------------------------------------

// The nested Intent's number (absent counts as 0): "intent_kind required" without the message,
// "unknown intent discriminant <n>" (unsigned) outside 1 to 9.
Converted<uint8_t> lease_intent_kind(const std::optional<wire::Intent>& intent_kind);
// Empty is none; 16 bytes are read most significant byte first (the order leases echo it in);
// else "parent_intent_ulid must be 16 bytes".
Converted<std::optional<U128>> parent_intent_from_wire(const Bytes& bytes);

// ---- filling rules ---------------------------------------------------------------------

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

}  // namespace orvanel::api
