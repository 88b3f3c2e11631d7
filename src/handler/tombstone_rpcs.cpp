// TombstoneAt, TombstoneAtBatch, TombstoneVectorBlob, TruncateKind and DeleteByProperty: writes
// that end or remove records at once, outside any open transaction. Every one asks for write
// permission: a caller refused writes must not be able to end records either.
#include "api/tombstone.h"
#include "handler/frame.h"
#include "handler/handler.h"

namespace orvanel::handler {

namespace {

api::CreateRecordResponse deleted_count(uint64_t deleted) {
    return api::CreateRecordResponse{deleted};
}

// What a batch holds per item beside its decoded request (charged when it was decoded, and freed
// once converted), at most: the converted item (16), the engine's list of distinct records (16)
// and each item's place in it (4), and the map that finds a record's place while the list is
// made (up to 60 as it grows), which is gone before the ids, their lock stripes and the skipped
// ids (24) are made; the reply takes the place of the decoded items. The records the engine
// reads it charges itself.
constexpr size_t kTombstoneBatchItemBytes = 96;

}  // namespace

rpc::Outcome<api::WriteAck> Handler::tombstone_at(transport::CallContext& call, api::TombstoneAtRequest request) {
    auto admitted = admit<rpc::Method::TombstoneAt>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    // Whether the record was live is not the caller's concern: the ack is the same either way.
    return frame::answer<api::WriteAck>(deps_.engine->tombstone_at(Rid{request.rid}, request.invalid_at_micros),
                                        [](bool) { return api::write_ack(); });
}

rpc::Outcome<api::BatchResponse> Handler::tombstone_at_batch(transport::CallContext& call,
                                                             api::TombstoneAtBatchRequest request) {
    auto admitted = admit<rpc::Method::TombstoneAtBatch>(call);
    if (!admitted) return std::move(admitted).error();
    size_t item_count = request.items.size();
    auto working = frame::take_request_memory(rpc::Method::TombstoneAtBatch, item_count * kTombstoneBatchItemBytes);
    if (!working) return std::move(working).error();
    auto items = api::convert_tombstone_at_batch_request(std::move(request));
    admitted->count();
    return frame::answer<api::BatchResponse>(
        deps_.engine->tombstone_at_batch(std::move(items)),
        [item_count](std::vector<Rid> rejected) { return api::tombstone_batch_reply(item_count, rejected); });
}

rpc::Outcome<api::WriteAck> Handler::tombstone_vector_blob(transport::CallContext& call, api::VectorBlobRid request) {
    auto admitted = admit<rpc::Method::TombstoneVectorBlob>(call);
    if (!admitted) return std::move(admitted).error();
    // The request's as-of time is not handed on: neither engine reads one.
    admitted->count();
    return frame::answer<api::WriteAck>(deps_.engine->tombstone_vector_blob(Rid{request.rid}), api::write_ack);
}

rpc::Outcome<api::CreateRecordResponse> Handler::truncate_kind(transport::CallContext& call,
                                                               api::TruncateKindRequest request) {
    auto admitted = admit<rpc::Method::TruncateKind>(call);
    if (!admitted) return std::move(admitted).error();
    auto kind = api::record_kind_from_wire(request.kind);
    if (!kind) return frame::invalid_argument(std::move(kind).error());
    admitted->count();
    return frame::answer<api::CreateRecordResponse>(deps_.engine->truncate_kind(*kind), deleted_count);
}

rpc::Outcome<api::CreateRecordResponse> Handler::delete_by_property(transport::CallContext& call,
                                                                    api::DeleteByPropertyRequest request) {
    auto admitted = admit<rpc::Method::DeleteByProperty>(call);
    if (!admitted) return std::move(admitted).error();
    auto query = api::convert_delete_by_property_request(std::move(request));
    if (!query) return frame::invalid_argument(std::move(query).error());
    admitted->count();
    return frame::answer<api::CreateRecordResponse>(deps_.engine->delete_by_property(std::move(*query)), deleted_count);
}

}  // namespace orvanel::handler
