// Tables, conversions and filling rules of the lease RPCs.
#include "api/lease.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;
using wire::oneof;

// Maps the lease messages to wire tags, validates the parts of a request that need decoding, and
// builds the granted and rejected answers. lease_intent_kind and parent_intent_from_wire return
// either a value or an error text, while lease_duration_in_range gives a plain yes or no. An
// outcome is then wrapped by one of the three reply builders, each of which sets exactly one
// alternative of LeaseResponse. lease_reply_from_lease supplies the lease description, also when a
// conflict names its holder. None of these functions changes a lease.
const MessageTable& AcquireLeaseRequest::table() {
    static const MessageTable t(
        "AcquireLeaseRequest", field<&AcquireLeaseRequest::subject_rid>(1, "subject_rid"),
        field<&AcquireLeaseRequest::intent_kind>(2, "intent_kind"),
        field<&AcquireLeaseRequest::ttl_micros>(3, "ttl_micros"),
        field<&AcquireLeaseRequest::renewable>(4, "renewable"),
        field<&AcquireLeaseRequest::session_id>(5, "session_id"),
        field<&AcquireLeaseRequest::parent_intent_ulid>(6, "parent_intent_ulid"),
        field<&AcquireLeaseRequest::expected_node_state_generation>(7, "expected_node_state_generation"));
    return t;
}

const MessageTable& RenewLeaseRequest::table() {
    static const MessageTable t("RenewLeaseRequest", field<&RenewLeaseRequest::subject_rid>(1, "subject_rid"),
                                field<&RenewLeaseRequest::intent_kind>(2, "intent_kind"),
                                field<&RenewLeaseRequest::fencing_token>(3, "fencing_token"),
                                field<&RenewLeaseRequest::extend_micros>(4, "extend_micros"),
                                field<&RenewLeaseRequest::session_id>(5, "session_id"));
    return t;
}

const MessageTable& ReleaseLeaseRequest::table() {
    static const MessageTable t("ReleaseLeaseRequest", field<&ReleaseLeaseRequest::subject_rid>(1, "subject_rid"),
                                field<&ReleaseLeaseRequest::intent_kind>(2, "intent_kind"),
                                field<&ReleaseLeaseRequest::fencing_token>(3, "fencing_token"),
                                field<&ReleaseLeaseRequest::session_id>(4, "session_id"));
    return t;
}

const MessageTable& LeaseGranted::table() {
    static const MessageTable t("LeaseGranted", field<&LeaseGranted::fencing_token>(1, "fencing_token"),
                                field<&LeaseGranted::expires_at_micros>(2, "expires_at_micros"),
                                field<&LeaseGranted::reserved_3>(3, "reserved_3"));
    return t;
}

const MessageTable& LeaseRejected::table() {
    static const MessageTable t("LeaseRejected", field<&LeaseRejected::reason>(1, "reason"),
                                field<&LeaseRejected::holder>(2, "holder"),
                                field<&LeaseRejected::detail_code>(3, "detail_code"));
    return t;
}

const MessageTable& LeaseResponse::table() {
    // Both entries point at the same variant; the template number picks the alternative and here
    // equals the tag. Index 0 is the monostate and has no entry, so the order of the variant's
    // types must not change.
    static const MessageTable t("LeaseResponse", oneof<&LeaseResponse::outcome, 1>(1, "outcome"),
                                oneof<&LeaseResponse::outcome, 2>(2, "outcome"));
    return t;
}

Converted<uint8_t> lease_intent_kind(const std::optional<wire::Intent>& intent_kind) {
    // Must come first, because the next step dereferences the optional.
    if (!intent_kind) return std::unexpected("intent_kind required");
    // Views the single intent as a list of one, without copying it, so that the filter parser's
    // rules and error texts apply here too.
    auto kinds = parse_intent_filters(std::span(&*intent_kind, 1));
    if (!kinds) return std::unexpected(std::move(kinds).error());
    return kinds->front();
}

Converted<std::optional<U128>> parent_intent_from_wire(const Bytes& bytes) {
    // An empty field means no parent. Sixteen zero bytes are different: they give a parent that is
    // present and whose value is zero.
    if (bytes.empty()) return std::optional<U128>();
    // Also keeps the loop in bounds, since it reads up to index 15.
    if (bytes.size() != 16) return std::unexpected("parent_intent_ulid must be 16 bytes");
    U128 id;
    // Fills both halves in one pass, bytes 0 to 7 into high and 8 to 15 into low. If the first
    // eight bytes are six zeros, then 1 and 2, high ends as 1 * 256 + 2 = 258.
    for (size_t i = 0; i < 8; ++i) {
        id.high = (id.high << 8) | bytes[i];
        id.low = (id.low << 8) | bytes[8 + i];
    }
    return std::optional<U128>(id);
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
    // Without a parent the field stays empty, which parent_intent_from_wire reads back as none.
    if (lease.parent_intent_ulid) info.parent_intent_ulid = u128_be_bytes(*lease.parent_intent_ulid);
    return info;
}

LeaseResponse lease_granted_reply(uint64_t fencing_token, uint64_t expires_at_micros) {
    return LeaseResponse{LeaseGranted{fencing_token, expires_at_micros, 0}};
}

// The reason Conflict is number 0, the same as the field's default, so detail code 2 and the
// holder are what set this answer apart from an unfilled rejection.
LeaseResponse lease_conflict_reply(const coord::Lease& holder) {
    return LeaseResponse{
        LeaseRejected{static_cast<int32_t>(LeaseRejectReason::Conflict), lease_reply_from_lease(holder), 2}};
}

// Use lease_conflict_reply when the blocking lease is known; this one never names a holder.
// StateStale gives reason 3 with detail 0, and Conflict gives reason 0 with detail 2.
LeaseResponse lease_rejected_reply(LeaseRejectReason reason) {
    int32_t detail = reason == LeaseRejectReason::Conflict ? 2 : 0;
    return LeaseResponse{LeaseRejected{static_cast<int32_t>(reason), std::nullopt, detail}};
}

// 1,000,000 and 60,000,000 pass; 0, 999,999 and 60,000,001 do not. The value is unsigned, so a
// negative number cast to it becomes huge and fails the upper bound.
bool lease_duration_in_range(uint64_t micros) {
    return micros >= kLeaseMinMicros && micros <= kLeaseMaxMicros;
}

}  // namespace orvanel::api
