// Ping, server information and the database administration RPCs.
#include "api/admin.h"
#include "handler/frame.h"
#include "handler/handler.h"

namespace orvanel::handler {

// Each RPC here runs the same sequence: admit the call under its own method, return the refusal if
// there is one, call count(), then pass the engine's result to frame::answer with the function
// that builds the reply. The order matters, since a refused call must return before count() and
// before the engine is touched.
rpc::Outcome<api::PingResponse> Handler::ping(transport::CallContext& call, api::PingRequest request) {
    auto admitted = admit<rpc::Method::Ping>(call);
    if (!admitted) return std::move(admitted).error();
    // Computed once, so the check below and the reply use the same major.
    uint32_t server_major = api::server_protocol_major(deps_.protocol_major);
    // A client with a mismatched major gets the mismatch text as FailedPrecondition, before
    // count() and without the engine being pinged.
    if (auto mismatch = api::ping_protocol_mismatch(request.client_protocol_major, server_major))
        return transport::RpcStatus::make(transport::Code::FailedPrecondition, std::move(*mismatch));
    admitted->count();
    // The lambda borrows server_major from this stack frame, so it must run before ping returns
    // and must not be stored.
    return frame::answer<api::PingResponse>(deps_.engine->ping(), [&] { return api::ping_reply(server_major); });
}

rpc::Outcome<api::GetServerInfoResponse> Handler::get_server_info(transport::CallContext& call, wire::EmptyRequest) {
    auto admitted = admit<rpc::Method::GetServerInfo>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    return frame::answer<api::GetServerInfoResponse>(deps_.engine->get_server_info(), api::server_info_reply);
}

rpc::Outcome<api::ListDatabasesResponse> Handler::list_databases(transport::CallContext& call, wire::EmptyRequest) {
    auto admitted = admit<rpc::Method::ListDatabases>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    return frame::answer<api::ListDatabasesResponse>(deps_.engine->list_databases(), api::list_databases_reply);
}

rpc::Outcome<api::WriteAck> Handler::create_database(transport::CallContext& call, api::DatabaseName request) {
    auto admitted = admit<rpc::Method::CreateDatabase>(call);
    if (!admitted) return std::move(admitted).error();
    // Runs ahead of the engine call, so a create the engine then fails has still been counted.
    admitted->count();
    return frame::answer<api::WriteAck>(deps_.engine->create_database(request.name), api::write_ack);
}

rpc::Outcome<api::WriteAck> Handler::drop_database(transport::CallContext& call, api::DatabaseName request) {
    auto admitted = admit<rpc::Method::DropDatabase>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    return frame::answer<api::WriteAck>(deps_.engine->drop_database(request.name), api::write_ack);
}

}  // namespace orvanel::handler
