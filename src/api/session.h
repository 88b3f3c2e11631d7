// Requests and replies of the session RPCs (SessionHandshake, Heartbeat, FleetStatus) and the
// rules that fill the replies. FleetStatus takes wire::EmptyRequest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/common.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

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

// ---- filling rules ---------------------------------------------------------------------

inline constexpr uint32_t kSessionProtocolMajor = 2;
inline constexpr uint64_t kHeartbeatIntervalMicros = 30'000'000;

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

}  // namespace orvanel::api
