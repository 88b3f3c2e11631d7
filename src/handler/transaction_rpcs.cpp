// The default database's one transaction: begin, commit and rollback. The presented
// transaction id is not compared: the transaction belongs to the database, not the caller.
#include "api/common.h"
#include "handler/frame.h"
#include "handler/handler.h"

namespace orvanel::handler {

rpc::Outcome<api::CreateRecordResponse> Handler::begin_transaction(rpc::CallContext& call, wire::EmptyRequest) {
    if (auto refused = gate<rpc::Method::BeginTransaction>(call)) return std::move(*refused);
    if (auto refused = permit(rpc::Method::BeginTransaction, call)) return std::move(*refused);
    frame::count_request(frame::RequestLabel::BeginTransaction);
    return frame::answer<api::CreateRecordResponse>(engine_->begin_transaction(),
                                                    [](uint64_t tx_id) { return api::CreateRecordResponse{tx_id}; });
}

rpc::Outcome<api::WriteAck> Handler::commit_transaction(rpc::CallContext& call, wire::TxHandle) {
    if (auto refused = gate<rpc::Method::CommitTransaction>(call)) return std::move(*refused);
    if (auto refused = permit(rpc::Method::CommitTransaction, call)) return std::move(*refused);
    frame::count_request(frame::RequestLabel::CommitTransaction);
    return frame::answer<api::WriteAck>(engine_->commit_transaction(), api::write_ack);
}

rpc::Outcome<api::WriteAck> Handler::rollback_transaction(rpc::CallContext& call, wire::TxHandle) {
    if (auto refused = permit(rpc::Method::RollbackTransaction, call)) return std::move(*refused);
    frame::count_request(frame::RequestLabel::RollbackTransaction);
    return frame::answer<api::WriteAck>(engine_->rollback_transaction(), api::write_ack);
}

}  // namespace orvanel::handler
