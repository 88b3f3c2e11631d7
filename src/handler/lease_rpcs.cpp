// AcquireLease, RenewLease and ReleaseLease: the lease manager in clients' hands. What the lease
// rules refuse (conflict, TTL, unknown session, stale generation) is an OK reply carrying the
// reason; malformed requests, missing components and failed renewals are statuses.
#include "api/lease.h"
#include "coord/lease_manager.h"
#include "coord/sessions.h"
#include "handler/frame.h"
#include "handler/handler.h"

namespace orvanel::handler {

namespace {

using LeaseOutcome = rpc::Outcome<api::LeaseResponse>;
using layers::LeaseRejection;

LeaseOutcome rejected(LeaseRejection counted_as, api::LeaseRejectReason reason) {
    layers::count_lease_rejected(counted_as);
    return rpc::reply(api::lease_rejected_reply(reason));
}

// What AcquireLease and RenewLease have checked before the lease rules decide.
struct CheckedLeaseCall {
    coord::LeaseManager* leases = nullptr;
    coord::SessionId session{};
    uint8_t intent_kind = 0;
};

// The steps the two share after the counter: both components ("<operation>: <slot> not
// configured"), the session id (16 bytes), the session's presence (unknown: a counted
// "session_unknown" refusal, before the intent is read) and the intent.
std::expected<CheckedLeaseCall, LeaseOutcome> check_lease_call(const Dependencies& components,
                                                               std::string_view operation, const api::Bytes& session,
                                                               const std::optional<wire::Intent>& intent) {
    if (!components.lease_manager) return std::unexpected(frame::not_configured(operation, "lease_manager"));
    if (!components.session_registry) return std::unexpected(frame::not_configured(operation, "session_registry"));
    auto id = api::session_id_from_wire(session);
    if (!id) return std::unexpected(frame::invalid_argument(std::move(id).error()));
    if (!components.session_registry->find(*id))
        return std::unexpected(rejected(LeaseRejection::SessionUnknown, api::LeaseRejectReason::SessionUnknown));
    auto kind = api::lease_intent_kind(intent);
    if (!kind) return std::unexpected(frame::invalid_argument(std::move(kind).error()));
    return CheckedLeaseCall{components.lease_manager.get(), *id, *kind};
}

LeaseOutcome refusal(const coord::LeaseError& error) {
    if (const auto* conflict = std::get_if<coord::LeaseConflict>(&error)) {
        layers::count_lease_rejected(LeaseRejection::Conflict);
        return rpc::reply(api::lease_conflict_reply(conflict->holder));
    }
    if (std::holds_alternative<coord::TtlOutOfRange>(error))
        return rejected(LeaseRejection::TtlOutOfRange, api::LeaseRejectReason::TtlOutOfRange);
    return rejected(LeaseRejection::StateStale, api::LeaseRejectReason::StateStale);
}

}  // namespace

LeaseOutcome Handler::acquire_lease(transport::CallContext& call, api::AcquireLeaseRequest request) {
    auto admitted = admit<rpc::Method::AcquireLease>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    auto checked = check_lease_call(deps_, "acquire_lease", request.session_id, request.intent_kind);
    if (!checked) return std::move(checked).error();
    auto [leases, session, kind] = *checked;
    auto parent = api::parent_intent_from_wire(request.parent_intent_ulid);
    if (!parent) return frame::invalid_argument(std::move(parent).error());

    const auto ttl = coord::LeaseDuration::from_micros(request.ttl_micros);
    const int64_t now = unix_micros_now();
    const bool exclusive = coord::is_exclusive_kind(kind);
    // Shared leases ignore the expected generation.
    auto granted =
        exclusive ? leases->acquire_exclusive(now, request.subject_rid, session, kind, ttl, request.renewable, *parent,
                                              request.expected_node_state_generation == 0
                                                  ? std::nullopt
                                                  : std::optional(request.expected_node_state_generation))
                  : leases->acquire_shared(now, request.subject_rid, session, kind, ttl, request.renewable, *parent);
    if (!granted) return refusal(granted.error());
    layers::count_lease_acquired(exclusive ? layers::LeaseIntentClass::Exclusive : layers::LeaseIntentClass::Append);
    return rpc::reply(api::lease_granted_reply(granted->fencing_token, static_cast<uint64_t>(granted->expires_at)));
}

LeaseOutcome Handler::renew_lease(transport::CallContext& call, api::RenewLeaseRequest request) {
    auto admitted = admit<rpc::Method::RenewLease>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    auto checked = check_lease_call(deps_, "renew_lease", request.session_id, request.intent_kind);
    if (!checked) return std::move(checked).error();
    auto [leases, session, kind] = *checked;
    // An extension out of range is refused without being counted as a rejection.
    if (!api::lease_duration_in_range(request.extend_micros))
        return rpc::reply(api::lease_rejected_reply(api::LeaseRejectReason::TtlOutOfRange));

    auto renewed = leases->renew(unix_micros_now(), request.subject_rid, kind, session, request.fencing_token,
                                 coord::LeaseDuration::from_micros(request.extend_micros));
    if (renewed) return rpc::reply(api::lease_granted_reply(request.fencing_token, static_cast<uint64_t>(*renewed)));
    if (std::holds_alternative<coord::RenewNotFound>(renewed.error()))
        return transport::RpcStatus::make(transport::Code::NotFound, "no active lease to renew");
    layers::count_fencing_rejected(layers::FencingPath::RenewLease);
    return transport::RpcStatus::make(transport::Code::FailedPrecondition,
                                      "stale fencing token or session mismatch on renew");
}

rpc::Outcome<api::WriteAck> Handler::release_lease(transport::CallContext& call, api::ReleaseLeaseRequest request) {
    auto admitted = admit<rpc::Method::ReleaseLease>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    coord::LeaseManager* leases = deps_.lease_manager.get();
    if (!leases) return frame::not_configured("release_lease", "lease_manager");
    auto kind = api::lease_intent_kind(request.intent_kind);
    if (!kind) return frame::invalid_argument(std::move(kind).error());
    // Whether anything matched is not told: the session is never compared on a release.
    leases->release(request.subject_rid, *kind, request.fencing_token, coord::ReleaseTrigger::Explicit);
    layers::count_lease_released();
    return rpc::reply(api::write_ack());
}

}  // namespace orvanel::handler
