// Requests of the lease, session and node-state RPCs. PublishIntent's request is wire::Intent
// itself and FleetStatus' is wire::EmptyRequest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wire/messages.h"

namespace orvanel::api {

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

struct SessionHandshakeRequest {
    std::string agent_name;
    std::string engineer_id;
    std::optional<wire::SessionCaps> requested_caps;  // absent differs from all-false
    uint32_t client_protocol_major = 0;
    uint32_t client_protocol_minor = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const SessionHandshakeRequest&, const SessionHandshakeRequest&) = default;
};

struct HeartbeatRequest {
    Bytes session_id;
    static const wire::MessageTable& table();
    friend bool operator==(const HeartbeatRequest&, const HeartbeatRequest&) = default;
};

// GetNodeState's request.
struct NodeStateRequest {
    uint64_t rid = 0;
    bool include_blast_radius_summary = false;
    Bytes session_id;
    static const wire::MessageTable& table();
    friend bool operator==(const NodeStateRequest&, const NodeStateRequest&) = default;
};

}  // namespace orvanel::api
