// Ping, server information and the database administration RPCs.
#include "api/admin.h"
#include "handler/frame.h"
#include "handler/handler.h"

namespace orvanel::handler {

rpc::Outcome<api::PingResponse> Handler::ping(rpc::CallContext& call, api::PingRequest request) {
    if (auto refused = permit(rpc::Method::Ping, call)) return std::move(*refused);
    uint32_t server_major = api::server_protocol_major(protocol_major_);
    if (auto mismatch = api::ping_protocol_mismatch(request.client_protocol_major, server_major))
        return rpc::RpcStatus::make(rpc::Code::FailedPrecondition, std::move(*mismatch));
    frame::count_request(frame::RequestLabel::Ping);
    return frame::answer<api::PingResponse>(engine_->ping(), [&] { return api::ping_reply(server_major); });
}

rpc::Outcome<api::GetServerInfoResponse> Handler::get_server_info(rpc::CallContext& call, wire::EmptyRequest) {
    if (auto refused = permit(rpc::Method::GetServerInfo, call)) return std::move(*refused);
    frame::count_request(frame::RequestLabel::GetServerInfo);
    return frame::answer<api::GetServerInfoResponse>(engine_->get_server_info(), api::server_info_reply);
}

rpc::Outcome<api::ListDatabasesResponse> Handler::list_databases(rpc::CallContext& call, wire::EmptyRequest) {
    if (auto refused = permit(rpc::Method::ListDatabases, call)) return std::move(*refused);
    frame::count_request(frame::RequestLabel::ListDatabases);
    return frame::answer<api::ListDatabasesResponse>(engine_->list_databases(), api::list_databases_reply);
}

rpc::Outcome<api::WriteAck> Handler::create_database(rpc::CallContext& call, api::DatabaseName request) {
    if (auto refused = gate<rpc::Method::CreateDatabase>(call)) return std::move(*refused);
    if (auto refused = permit(rpc::Method::CreateDatabase, call)) return std::move(*refused);
    frame::count_request(frame::RequestLabel::CreateDatabase);
    return frame::answer<api::WriteAck>(engine_->create_database(request.name), api::write_ack);
}

rpc::Outcome<api::WriteAck> Handler::drop_database(rpc::CallContext& call, api::DatabaseName request) {
    if (auto refused = gate<rpc::Method::DropDatabase>(call)) return std::move(*refused);
    if (auto refused = permit(rpc::Method::DropDatabase, call)) return std::move(*refused);
    frame::count_request(frame::RequestLabel::DropDatabase);
    return frame::answer<api::WriteAck>(engine_->drop_database(request.name), api::write_ack);
}

}  // namespace orvanel::handler
