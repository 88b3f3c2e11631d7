// The default database's one transaction: begin, commit and rollback. The presented
// transaction id is not compared: the transaction belongs to the database, not the caller.
#include "api/common.h"
#include "handler/frame.h"
#include "handler/handler.h"

namespace orvanel::handler {

rpc::Outcome<api::CreateRecordResponse> Handler::begin_transaction(transport::CallContext& call, wire::EmptyRequest) {
    auto admitted = admit<rpc::Method::BeginTransaction>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    return frame::answer<api::CreateRecordResponse>(deps_.engine->begin_transaction(),
                                                    [](uint64_t tx_id) { return api::CreateRecordResponse{tx_id}; });
}

rpc::Outcome<api::WriteAck> Handler::commit_transaction(transport::CallContext& call, wire::TxHandle) {
    auto admitted = admit<rpc::Method::CommitTransaction>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    return frame::answer<api::WriteAck>(deps_.engine->commit_transaction(), api::write_ack);
}

rpc::Outcome<api::WriteAck> Handler::rollback_transaction(transport::CallContext& call, wire::TxHandle) {
    auto admitted = admit<rpc::Method::RollbackTransaction>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    return frame::answer<api::WriteAck>(deps_.engine->rollback_transaction(), api::write_ack);
}

}  // namespace orvanel::handler
