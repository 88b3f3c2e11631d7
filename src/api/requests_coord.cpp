// Field tables of the lease, session and node-state requests.
#include "api/requests_coord.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

// Binds the members of the lease, session and node-state requests to wire tags and field names,
// one table per message. Each table() builds its table on the first call and returns the same
// object afterwards, so the reference stays valid for later callers and concurrent first calls are
// safe. The number in a field entry is the tag and the string its name; the member pointer ties
// both to the struct, so reordering struct members leaves the tags alone.
const MessageTable& AcquireLeaseRequest::table() {
    static const MessageTable t("AcquireLeaseRequest",
        field<&AcquireLeaseRequest::subject_rid>(1, "subject_rid"),
        field<&AcquireLeaseRequest::intent_kind>(2, "intent_kind"),
        field<&AcquireLeaseRequest::ttl_micros>(3, "ttl_micros"),
        field<&AcquireLeaseRequest::renewable>(4, "renewable"),
        field<&AcquireLeaseRequest::session_id>(5, "session_id"),
        field<&AcquireLeaseRequest::parent_intent_ulid>(6, "parent_intent_ulid"),
        field<&AcquireLeaseRequest::expected_node_state_generation>(7, "expected_node_state_generation"));
    return t;
}

// Tags are local to a message: 3 is fencing_token here but ttl_micros in AcquireLeaseRequest, so
// entries can't be copied between lease tables without checking the numbers.
const MessageTable& RenewLeaseRequest::table() {
    static const MessageTable t("RenewLeaseRequest",
        field<&RenewLeaseRequest::subject_rid>(1, "subject_rid"),
        field<&RenewLeaseRequest::intent_kind>(2, "intent_kind"),
        field<&RenewLeaseRequest::fencing_token>(3, "fencing_token"),
        field<&RenewLeaseRequest::extend_micros>(4, "extend_micros"),
        field<&RenewLeaseRequest::session_id>(5, "session_id"));
    return t;
}

const MessageTable& ReleaseLeaseRequest::table() {
    static const MessageTable t("ReleaseLeaseRequest",
        field<&ReleaseLeaseRequest::subject_rid>(1, "subject_rid"),
        field<&ReleaseLeaseRequest::intent_kind>(2, "intent_kind"),
        field<&ReleaseLeaseRequest::fencing_token>(3, "fencing_token"),
        field<&ReleaseLeaseRequest::session_id>(4, "session_id"));
    return t;
}

// requested_caps is a nested optional message under tag 3, which lets a request without it stay
// distinct from one that sends every cap as false.
const MessageTable& SessionHandshakeRequest::table() {
    static const MessageTable t("SessionHandshakeRequest",
        field<&SessionHandshakeRequest::agent_name>(1, "agent_name"),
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

const MessageTable& NodeStateRequest::table() {
    static const MessageTable t("NodeStateRequest",
        field<&NodeStateRequest::rid>(1, "rid"),
        field<&NodeStateRequest::include_blast_radius_summary>(2, "include_blast_radius_summary"),
        field<&NodeStateRequest::session_id>(3, "session_id"));
    return t;
}

}  // namespace orvanel::api
