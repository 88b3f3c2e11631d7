// TombstoneAt, TombstoneAtBatch, TombstoneVectorBlob, TruncateKind and DeleteByProperty: writes
// that end or remove records at once, outside any open transaction. Every one asks for write
// permission: a caller refused writes must not be able to end records either.
#include "api/tombstone.h"
#include "handler/frame.h"
#include "handler/handler.h"

namespace orvanel::handler {

namespace {

api::CreateRecordResponse deleted_count(uint64_t deleted) { return api::CreateRecordResponse{deleted}; }

// What a batch holds per item beside its decoded request (charged when it was decoded, and freed
// once converted), at most: the converted item (16), the engine's ids and lock stripes (16) and
// the skipped ids as their list grows (16); their reply takes the place of the decoded items.
constexpr size_t kTombstoneBatchItemBytes = 48;

}  // namespace

rpc::Outcome<api::WriteAck> Handler::tombstone_at(rpc::CallContext& call, api::TombstoneAtRequest request) {
    if (auto refused = gate<rpc::Method::TombstoneAt>(call)) return std::move(*refused);
    if (auto refused = permit(rpc::Method::TombstoneAt, call)) return std::move(*refused);
    frame::count_request(frame::RequestLabel::TombstoneAt);
    // Whether the record was live is not the caller's concern: the ack is the same either way.
    return frame::answer<api::WriteAck>(engine_->tombstone_at(Rid{request.rid}, request.invalid_at_micros),
                                        [](bool) { return api::write_ack(); });
}

rpc::Outcome<api::BatchResponse> Handler::tombstone_at_batch(rpc::CallContext& call,
                                                             api::TombstoneAtBatchRequest request) {
    if (auto refused = gate<rpc::Method::TombstoneAtBatch>(call)) return std::move(*refused);
    if (auto refused = permit(rpc::Method::TombstoneAtBatch, call)) return std::move(*refused);
    size_t item_count = request.items.size();
    auto working = frame::take_request_memory(rpc::Method::TombstoneAtBatch, item_count * kTombstoneBatchItemBytes);
    if (!working) return std::move(working).error();
    auto items = api::convert_tombstone_at_batch_request(std::move(request));
    frame::count_request(frame::RequestLabel::TombstoneAtBatch);
    return frame::answer<api::BatchResponse>(
        engine_->tombstone_at_batch(std::move(items)),
        [item_count](std::vector<Rid> rejected) { return api::tombstone_batch_reply(item_count, rejected); });
}

rpc::Outcome<api::WriteAck> Handler::tombstone_vector_blob(rpc::CallContext& call, api::VectorBlobRid request) {
    if (auto refused = gate<rpc::Method::TombstoneVectorBlob>(call)) return std::move(*refused);
    if (auto refused = permit(rpc::Method::TombstoneVectorBlob, call)) return std::move(*refused);
    // The request's as-of time is not handed on: neither engine reads one.
    frame::count_request(frame::RequestLabel::TombstoneVectorBlob);
    return frame::answer<api::WriteAck>(engine_->tombstone_vector_blob(Rid{request.rid}), api::write_ack);
}

rpc::Outcome<api::CreateRecordResponse> Handler::truncate_kind(rpc::CallContext& call,
                                                               api::TruncateKindRequest request) {
    if (auto refused = gate<rpc::Method::TruncateKind>(call)) return std::move(*refused);
    if (auto refused = permit(rpc::Method::TruncateKind, call)) return std::move(*refused);
    auto kind = api::record_kind_from_wire(request.kind);
    if (!kind) return frame::invalid_argument(std::move(kind).error());
    frame::count_request(frame::RequestLabel::TruncateKind);
    return frame::answer<api::CreateRecordResponse>(engine_->truncate_kind(*kind), deleted_count);
}

rpc::Outcome<api::CreateRecordResponse> Handler::delete_by_property(rpc::CallContext& call,
                                                                    api::DeleteByPropertyRequest request) {
    if (auto refused = gate<rpc::Method::DeleteByProperty>(call)) return std::move(*refused);
    if (auto refused = permit(rpc::Method::DeleteByProperty, call)) return std::move(*refused);
    auto query = api::convert_delete_by_property_request(std::move(request));
    if (!query) return frame::invalid_argument(std::move(query).error());
    frame::count_request(frame::RequestLabel::DeleteByProperty);
    return frame::answer<api::CreateRecordResponse>(engine_->delete_by_property(std::move(*query)), deleted_count);
}

}  // namespace orvanel::handler
