// Tables and filling rules of the session RPCs.
#include "api/session.h"

#include "core/bytes.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

// Holds the wire tables of the session messages and builds the replies to them. For a handshake,
// mint_session_id reads the clock and takes the next counter value, session_id_bytes packs both
// into 16 bytes, and session_handshake_reply puts that id into the response with the granted caps.
// The heartbeat and fleet replies are filled from values the caller passes in, so those functions
// keep no state. The state that outlasts a call is the one minter in mint_session_id, besides the
// tables, which are built once.
const MessageTable& SessionHandshakeRequest::table() {
    static const MessageTable t("SessionHandshakeRequest", field<&SessionHandshakeRequest::agent_name>(1, "agent_name"),
                                field<&SessionHandshakeRequest::engineer_id>(2, "engineer_id"),
                                field<&SessionHandshakeRequest::requested_caps>(3, "requested_caps"),
                                field<&SessionHandshakeRequest::client_protocol_major>(4, "client_protocol_major"),
                                field<&SessionHandshakeRequest::client_protocol_minor>(5, "client_protocol_minor"));
    return t;
}

const MessageTable& HeartbeatRequest::table() {
    static const MessageTable t("HeartbeatRequest", field<&HeartbeatRequest::session_id>(1, "session_id"));
    return t;
}

const MessageTable& SessionHandshakeResponse::table() {
    static const MessageTable t(
        "SessionHandshakeResponse", field<&SessionHandshakeResponse::session_id>(1, "session_id"),
        field<&SessionHandshakeResponse::granted_caps>(2, "granted_caps"),
        field<&SessionHandshakeResponse::server_protocol_major>(3, "server_protocol_major"),
        field<&SessionHandshakeResponse::server_protocol_minor>(4, "server_protocol_minor"),
        field<&SessionHandshakeResponse::heartbeat_interval_micros>(5, "heartbeat_interval_micros"));
    return t;
}

const MessageTable& HeartbeatResponse::table() {
    static const MessageTable t("HeartbeatResponse",
                                field<&HeartbeatResponse::heartbeat_interval_micros>(1, "heartbeat_interval_micros"),
                                field<&HeartbeatResponse::last_heartbeat_micros>(2, "last_heartbeat_micros"),
                                field<&HeartbeatResponse::session_ttl_micros>(3, "session_ttl_micros"));
    return t;
}

// These entries still matter although nothing fills the members: the table describes the element
// type of FleetStatusResponse::sessions.
const MessageTable& FleetSessionEntry::table() {
    static const MessageTable t(
        "FleetSessionEntry", field<&FleetSessionEntry::reserved_1>(1, "reserved_1"),
        field<&FleetSessionEntry::reserved_2>(2, "reserved_2"), field<&FleetSessionEntry::reserved_3>(3, "reserved_3"),
        field<&FleetSessionEntry::reserved_4>(4, "reserved_4"), field<&FleetSessionEntry::reserved_5>(5, "reserved_5"),
        field<&FleetSessionEntry::reserved_6>(6, "reserved_6"), field<&FleetSessionEntry::reserved_7>(7, "reserved_7"));
    return t;
}

const MessageTable& FleetStatusResponse::table() {
    static const MessageTable t("FleetStatusResponse", field<&FleetStatusResponse::sessions>(1, "sessions"),
                                field<&FleetStatusResponse::lease_count>(2, "lease_count"),
                                field<&FleetStatusResponse::reserved_3>(3, "reserved_3"),
                                field<&FleetStatusResponse::reserved_4>(4, "reserved_4"),
                                field<&FleetStatusResponse::reserved_5>(5, "reserved_5"));
    return t;
}

// Both halves are fixed at 8 bytes, so they fill the id exactly. With wall_nanos 1 and counter 2,
// byte 0 is 01, byte 8 is 02 and the rest are 00.
Id16 session_id_bytes(uint64_t wall_nanos, uint64_t counter) {
    Id16 id{};
    store_le(id.data(), wall_nanos);
    store_le(id.data() + 8, counter);
    return id;
}

Id16 mint_session_id() {
    // One minter for the whole process: two calls that read the same nanosecond still get
    // different ids through the counter. A minter per call would restart at 1 and lose that.
    static SessionIdMinter minter;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number; it becomes 0 instead and the counter still separates the ids.
    return minter.mint(ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

SessionHandshakeResponse session_handshake_reply(const Id16& session_id,
                                                 std::optional<wire::SessionCaps> requested_caps) {
    SessionHandshakeResponse r;
    r.session_id = id_bytes(session_id);
    // value_or replaces only an absent message. Caps sent as all false are granted as all false,
    // not widened to the default.
    r.granted_caps = requested_caps.value_or(wire::SessionCaps{true, true, true});
    // server_protocol_minor isn't assigned and so keeps its default of 0.
    r.server_protocol_major = kSessionProtocolMajor;
    r.heartbeat_interval_micros = kHeartbeatIntervalMicros;
    return r;
}

HeartbeatResponse heartbeat_reply(uint64_t last_heartbeat_micros, std::chrono::nanoseconds session_ttl) {
    // Filled by position, and all three members are uint64_t, so reordering them in
    // HeartbeatResponse would swap values without a compile error.
    return HeartbeatResponse{kHeartbeatIntervalMicros, last_heartbeat_micros, elapsed_micros(session_ttl)};
}

FleetStatusResponse fleet_status_reply(size_t session_count, uint64_t lease_count) {
    FleetStatusResponse r;
    // resize value-initialises the new entries, so 3 sessions give three entries with empty
    // strings and zeros; the count is what the list conveys.
    r.sessions.resize(session_count);
    r.lease_count = lease_count;
    return r;
}

}  // namespace orvanel::api
