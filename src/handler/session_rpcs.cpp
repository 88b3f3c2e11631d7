// SessionHandshake, Heartbeat and FleetStatus: sessions opened, kept alive and counted. None of
// them touches the engine.
#include <string>

#include "api/session.h"
#include "coord/lease_manager.h"
#include "coord/sessions.h"
#include "handler/frame.h"
#include "handler/handler.h"

namespace orvanel::handler {

// Refusals come in a fixed order: admission, a missing registry, another protocol major, then the
// registry's own limits. An id is minted only past the first three, and the reply goes out only
// once the session is stored.
rpc::Outcome<api::SessionHandshakeResponse> Handler::session_handshake(transport::CallContext& call,
                                                                       api::SessionHandshakeRequest request) {
    auto admitted = admit<rpc::Method::SessionHandshake>(call);
    if (!admitted) return std::move(admitted).error();
    // Counted after admission, so a call refused there is not counted here, while one refused
    // further down is.
    admitted->count();
    coord::SessionRegistry* sessions = deps_.session_registry.get();
    if (!sessions) return frame::not_configured("session_handshake", "session_registry");
    // The majors must be equal: a newer client is refused just as an older one is.
    if (request.client_protocol_major != api::kSessionProtocolMajor)
        return transport::RpcStatus::make(
            transport::Code::FailedPrecondition,
            "protocol major mismatch: client=" + std::to_string(request.client_protocol_major) +
                " server=" + std::to_string(api::kSessionProtocolMajor));
    // The reply is built before the session, so that the session stores the very id and caps the
    // client is told.
    auto reply = api::session_handshake_reply(api::mint_session_id(), request.requested_caps);
    auto id = api::session_id_from_wire(reply.session_id);
    std::optional<std::string> engineer;
    // An empty engineer_id means none was given, and is kept as nullopt rather than as an empty
    // string.
    if (!request.engineer_id.empty()) engineer = std::move(request.engineer_id);
    // The caps are copied out, not moved, because the reply still has to carry them.
    auto session = std::make_shared<coord::Session>(*id, std::move(request.agent_name), std::move(engineer),
                                                    *reply.granted_caps, static_cast<uint64_t>(unix_micros_now()));
    // Two separate limits can refuse a session, the number of sessions and the bytes of their
    // names; each message gives the limit that was reached.
    switch (sessions->insert(std::move(session))) {
        case coord::SessionInsert::Stored:
            break;
        case coord::SessionInsert::TooManySessions:
            return transport::RpcStatus::make(
                transport::Code::ResourceExhausted,
                "session_handshake: session limit " + std::to_string(sessions->max_sessions()) + " reached");
        case coord::SessionInsert::NamesTooLarge:
            return transport::RpcStatus::make(transport::Code::ResourceExhausted,
                                              "session_handshake: session names limit " +
                                                  std::to_string(sessions->max_name_bytes()) + " bytes reached");
    }
    return rpc::reply(std::move(reply));
}

rpc::Outcome<api::HeartbeatResponse> Handler::heartbeat(transport::CallContext& call, api::HeartbeatRequest request) {
    auto admitted = admit<rpc::Method::Heartbeat>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    coord::SessionRegistry* sessions = deps_.session_registry.get();
    if (!sessions) return frame::not_configured("heartbeat", "session_registry");
    auto id = api::session_id_from_wire(request.session_id);
    if (!id) return frame::invalid_argument(std::move(id).error());
    // This look-up only settles whether the session is known; its result is dropped, and the one
    // stamped is looked up again below.
    if (!sessions->find(*id))
        return transport::RpcStatus::make(
            transport::Code::NotFound,
            "heartbeat: session " + coord::session_id_debug_text(*id) + " not registered (or already swept)");
    // Read once, so the time stored in the session and the time in the reply are the same.
    const auto now = static_cast<uint64_t>(unix_micros_now());
    // The sweep may remove the session between the two look-ups.
    auto session = sessions->find(*id);
    // Also NotFound, so a client handles a session lost midway like one that was never registered.
    if (!session) return transport::RpcStatus::make(transport::Code::NotFound, "heartbeat: session swept during touch");
    session->last_heartbeat.store(now);
    return rpc::reply(api::heartbeat_reply(now, sessions->timeout()));
}

// A registry or lease manager that is not configured counts as 0 here, where the other two calls
// refuse without a registry. The counts are read one after the other, not as one snapshot.
rpc::Outcome<api::FleetStatusResponse> Handler::fleet_status(transport::CallContext& call, wire::EmptyRequest) {
    auto admitted = admit<rpc::Method::FleetStatus>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    const size_t session_count = deps_.session_registry ? deps_.session_registry->count() : 0;
    // Exclusive entries only, expired ones included until the sweep removes them.
    const uint64_t lease_count = deps_.lease_manager ? deps_.lease_manager->exclusive_count() : 0;
    return rpc::reply(api::fleet_status_reply(session_count, lease_count));
}

}  // namespace orvanel::handler
