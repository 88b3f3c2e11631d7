// Tables and filling rules of the coordination replies.
#include "api/lease.h"

#include "core/bytes.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;
using wire::oneof;

const MessageTable& LeaseInfo::table() {
    static const MessageTable t("LeaseInfo",
        field<&LeaseInfo::session_id>(1, "session_id"),
        field<&LeaseInfo::subject_rid>(2, "subject_rid"),
        field<&LeaseInfo::intent_kind>(3, "intent_kind"),
        field<&LeaseInfo::acquired_at_micros>(4, "acquired_at_micros"),
        field<&LeaseInfo::expires_at_micros>(5, "expires_at_micros"),
        field<&LeaseInfo::fencing_token>(6, "fencing_token"),
        field<&LeaseInfo::renewable>(7, "renewable"),
        field<&LeaseInfo::parent_intent_ulid>(8, "parent_intent_ulid"));
    return t;
}

const MessageTable& LeaseGranted::table() {
    static const MessageTable t("LeaseGranted",
        field<&LeaseGranted::fencing_token>(1, "fencing_token"),
        field<&LeaseGranted::expires_at_micros>(2, "expires_at_micros"),
        field<&LeaseGranted::reserved_3>(3, "reserved_3"));
    return t;
}

const MessageTable& LeaseRejected::table() {
    static const MessageTable t("LeaseRejected",
        field<&LeaseRejected::reason>(1, "reason"),
        field<&LeaseRejected::holder>(2, "holder"),
        field<&LeaseRejected::detail_code>(3, "detail_code"));
    return t;
}

const MessageTable& LeaseResponse::table() {
    static const MessageTable t("LeaseResponse",
        oneof<&LeaseResponse::outcome, 1>(1, "outcome"),
        oneof<&LeaseResponse::outcome, 2>(2, "outcome"));
    return t;
}

const MessageTable& SessionHandshakeResponse::table() {
    static const MessageTable t("SessionHandshakeResponse",
        field<&SessionHandshakeResponse::session_id>(1, "session_id"),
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

const MessageTable& FleetSessionEntry::table() {
    static const MessageTable t("FleetSessionEntry",
        field<&FleetSessionEntry::reserved_1>(1, "reserved_1"),
        field<&FleetSessionEntry::reserved_2>(2, "reserved_2"),
        field<&FleetSessionEntry::reserved_3>(3, "reserved_3"),
        field<&FleetSessionEntry::reserved_4>(4, "reserved_4"),
        field<&FleetSessionEntry::reserved_5>(5, "reserved_5"),
        field<&FleetSessionEntry::reserved_6>(6, "reserved_6"),
        field<&FleetSessionEntry::reserved_7>(7, "reserved_7"));
    return t;
}

const MessageTable& FleetStatusResponse::table() {
    static const MessageTable t("FleetStatusResponse",
        field<&FleetStatusResponse::sessions>(1, "sessions"),
        field<&FleetStatusResponse::lease_count>(2, "lease_count"),
        field<&FleetStatusResponse::reserved_3>(3, "reserved_3"),
        field<&FleetStatusResponse::reserved_4>(4, "reserved_4"),
        field<&FleetStatusResponse::reserved_5>(5, "reserved_5"));
    return t;
}

const MessageTable& PublishIntentResponse::table() {
    static const MessageTable t("PublishIntentResponse",
        field<&PublishIntentResponse::intent_id>(1, "intent_id"),
        field<&PublishIntentResponse::conflict_class>(2, "conflict_class"));
    return t;
}

const MessageTable& NodeStateMarker::table() {
    static const MessageTable t("NodeStateMarker",
        field<&NodeStateMarker::marker_id>(1, "marker_id"),
        field<&NodeStateMarker::marker_value>(2, "marker_value"),
        field<&NodeStateMarker::reserved_3>(3, "reserved_3"));
    return t;
}

const MessageTable& NodeStateSummary::table() {
    static const MessageTable t("NodeStateSummary",
        field<&NodeStateSummary::summary_kind>(1, "summary_kind"),
        field<&NodeStateSummary::summary_score>(2, "summary_score"),
        field<&NodeStateSummary::summary_count_a>(3, "summary_count_a"),
        field<&NodeStateSummary::summary_count_b>(4, "summary_count_b"));
    return t;
}

const MessageTable& NodeStateResponse::table() {
    static const MessageTable t("NodeStateResponse",
        field<&NodeStateResponse::current_lease>(1, "current_lease"),
        field<&NodeStateResponse::intents>(2, "intents"),
        field<&NodeStateResponse::marker>(3, "marker"),
        field<&NodeStateResponse::value_a>(4, "value_a"),
        field<&NodeStateResponse::kind_code>(5, "kind_code"),
        field<&NodeStateResponse::value_b>(6, "value_b"),
        field<&NodeStateResponse::event_ids>(7, "event_ids"),
        field<&NodeStateResponse::reserved_8>(8, "reserved_8"),
        field<&NodeStateResponse::reserved_9>(9, "reserved_9"),
        field<&NodeStateResponse::summary>(10, "summary"));
    return t;
}

LeaseInfo lease_reply_from_lease(const coord::Lease& lease) {
    LeaseInfo info;
    info.session_id = id_bytes(lease.session_id);
    info.subject_rid = lease.subject_rid;
    info.intent_kind = lease.intent_kind;
    // Lease times come from the wall clock, never before 1970.
    info.acquired_at_micros = static_cast<uint64_t>(lease.acquired_at);
    info.expires_at_micros = static_cast<uint64_t>(lease.expires_at);
    info.fencing_token = lease.fencing_token;
    info.renewable = lease.renewable;
    if (lease.parent_intent_ulid) info.parent_intent_ulid = u128_be_bytes(*lease.parent_intent_ulid);
    return info;
}

LeaseResponse lease_granted_reply(uint64_t fencing_token, uint64_t expires_at_micros) {
    return LeaseResponse{LeaseGranted{fencing_token, expires_at_micros, 0}};
}

LeaseResponse lease_conflict_reply(const coord::Lease& holder) {
    return LeaseResponse{LeaseRejected{static_cast<int32_t>(LeaseRejectReason::Conflict),
                                       lease_reply_from_lease(holder), 2}};
}

LeaseResponse lease_rejected_reply(LeaseRejectReason reason) {
    int32_t detail = reason == LeaseRejectReason::Conflict ? 2 : 0;
    return LeaseResponse{LeaseRejected{static_cast<int32_t>(reason), std::nullopt, detail}};
}

bool lease_duration_in_range(uint64_t micros) { return micros >= kLeaseMinMicros && micros <= kLeaseMaxMicros; }

std::string_view lease_reject_label(LeaseRejectReason reason) {
    switch (reason) {
        case LeaseRejectReason::Conflict: return "conflict";
        case LeaseRejectReason::TtlOutOfRange: return "ttl_out_of_range";
        case LeaseRejectReason::SessionUnknown: return "session_unknown";
        case LeaseRejectReason::StateStale: return "state_stale";
    }
    return "unknown";
}

Id16 session_id_bytes(uint64_t wall_nanos, uint64_t counter) {
    Id16 id{};
    store_le(id.data(), wall_nanos);
    store_le(id.data() + 8, counter);
    return id;
}

Id16 mint_session_id() {
    static SessionIdMinter minter;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return minter.mint(ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

SessionHandshakeResponse session_handshake_reply(const Id16& session_id,
                                                 std::optional<wire::SessionCaps> requested_caps) {
    SessionHandshakeResponse r;
    r.session_id = id_bytes(session_id);
    r.granted_caps = requested_caps.value_or(wire::SessionCaps{true, true, true});
    r.server_protocol_major = kSessionProtocolMajor;
    r.heartbeat_interval_micros = kHeartbeatIntervalMicros;
    return r;
}

HeartbeatResponse heartbeat_reply(uint64_t last_heartbeat_micros, std::chrono::nanoseconds session_ttl) {
    return HeartbeatResponse{kHeartbeatIntervalMicros, last_heartbeat_micros, elapsed_micros(session_ttl)};
}

FleetStatusResponse fleet_status_reply(size_t session_count, uint64_t lease_count) {
    FleetStatusResponse r;
    r.sessions.resize(session_count);
    r.lease_count = lease_count;
    return r;
}

PublishIntentResponse publish_intent_reply(uint64_t intent_id, ConflictClass conflict_class) {
    return PublishIntentResponse{intent_id, static_cast<uint32_t>(conflict_class)};
}

uint32_t node_state_wire_kind(uint8_t snapshot_kind) {
    static constexpr uint8_t table[10] = {2, 1, 3, 5, 4, 6, 7, 0, 8, 9};
    return snapshot_kind < 10 ? table[snapshot_kind] : snapshot_kind;
}

NodeStateResponse node_state_reply(uint64_t rid, const coord::NodeStateSnapshot* snapshot) {
    NodeStateResponse r;
    r.current_lease.emplace();
    r.marker.emplace();
    if (!snapshot) return r;
    const coord::NodeStateSnapshot& s = *snapshot;
    if (s.lease) {
        LeaseInfo& lease = *r.current_lease;
        lease.session_id = id_bytes(s.lease->session_id);
        lease.subject_rid = rid;
        lease.intent_kind = node_state_wire_kind(s.lease->kind);
        lease.expires_at_micros = s.lease->expires_at_micros;
        lease.fencing_token = s.lease->fencing_token;
    }
    r.intents.reserve(s.intents.size());
    for (const auto& rec : s.intents) {
        wire::Intent intent;
        intent.actor = rec.actor;
        intent.intent = node_state_wire_kind(rec.kind);
        intent.touched_properties = rec.touched_properties;
        r.intents.push_back(std::move(intent));
    }
    if (s.anchor) {
        r.marker->marker_id = id_bytes(s.anchor->anchor_id);
        r.marker->marker_value = s.anchor->anchor_number;
    }
    r.value_a = s.word_a;
    r.kind_code = s.code;
    r.value_b = s.word_b;
    for (const auto& id : s.ids) r.event_ids.push_back(id_bytes(id));
    if (s.summary) r.summary = NodeStateSummary{s.summary->kind, s.summary->score, s.summary->count_a, s.summary->count_b};
    return r;
}

}  // namespace orvanel::api
