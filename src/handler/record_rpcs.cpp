// CreateRecord, UpdateRecord, DeleteRecord, LookupByRid and CountRecords.
#include "api/record.h"
#include "handler/frame.h"
#include "handler/handler.h"

namespace orvanel::handler {

rpc::Outcome<api::CreateRecordResponse> Handler::create_record(rpc::CallContext& call, api::CreateRequest request) {
    if (auto refused = gate<rpc::Method::CreateRecord>(call)) return std::move(*refused);
    if (auto refused = permit(rpc::Method::CreateRecord, call)) return std::move(*refused);
    // The fencing check uses the rid the client sent, not the one the engine will assign.
    uint64_t sent_rid = request.header ? request.header->rid : 0;
    uint64_t token = request.fencing_token;
    auto input = api::convert_create_request(std::move(request));
    if (!input) return frame::invalid_argument(std::move(input).error());
    if (auto refused = frame::check_fencing_token(components_.lease_manager.get(), rpc::Method::CreateRecord,
                                                  sent_rid, token))
        return std::move(*refused);
    frame::count_request(frame::RequestLabel::CreateRecord);
    auto timer = frame::time_create_record();
    auto created = engine_->create_record_with_properties(std::move(*input));
    timer.stop();
    return frame::answer<api::CreateRecordResponse>(std::move(created),
                                                    [](Rid rid) { return api::CreateRecordResponse{rid.raw()}; });
}

rpc::Outcome<api::WriteAck> Handler::update_record(rpc::CallContext& call, api::UpdateRequest request) {
    if (auto refused = gate<rpc::Method::UpdateRecord>(call)) return std::move(*refused);
    if (auto refused = permit(rpc::Method::UpdateRecord, call)) return std::move(*refused);
    frame::count_request(frame::RequestLabel::UpdateRecord);
    return frame::answer<api::WriteAck>(engine_->update_record(Rid{request.rid}, std::move(request.body)),
                                        api::write_ack);
}

rpc::Outcome<api::WriteAck> Handler::delete_record(rpc::CallContext& call, api::DeleteRequest request) {
    if (auto refused = gate<rpc::Method::DeleteRecord>(call)) return std::move(*refused);
    if (auto refused = permit(rpc::Method::DeleteRecord, call)) return std::move(*refused);
    frame::count_request(frame::RequestLabel::DeleteRecord);
    return frame::answer<api::WriteAck>(engine_->delete_record(Rid{request.rid}), api::write_ack);
}

rpc::Outcome<wire::GraphRecord> Handler::lookup_by_rid(rpc::CallContext& call, api::RidRequest request) {
    if (auto refused = permit(rpc::Method::LookupByRid, call)) return std::move(*refused);
    auto started = MonoClock::now();
    frame::count_request(frame::RequestLabel::LookupByRid);
    auto found = engine_->lookup_by_rid(Rid{request.rid});
    if (!found) return layers::engine_error_to_status(found.error());
    const engine::StoredRecord* record = *found ? &**found : nullptr;
    auto visible = api::lookup_by_rid_reply(request.rid, request.as_of_micros, record);
    frame::observe_query_shape(frame::QueryShapeKind::LookupByRid, request.as_of_micros, visible ? 1 : 0,
                               frame::seconds_since(started));
    if (!visible) return rpc::RpcStatus::make(rpc::Code::NotFound, std::move(visible).error());
    return rpc::reply(std::move(*visible));
}

rpc::Outcome<api::CountRecordsResponse> Handler::count_records(rpc::CallContext& call,
                                                               api::CountRecordsRequest request) {
    if (auto refused = permit(rpc::Method::CountRecords, call)) return std::move(*refused);
    auto query = api::convert_count_records_request(std::move(request));
    if (!query) return frame::invalid_argument(std::move(query).error());
    int64_t as_of = query->as_of;
    auto started = MonoClock::now();
    frame::count_request(frame::RequestLabel::CountRecords);
    auto counted = engine_->count_records(std::move(*query));
    if (!counted) return layers::engine_error_to_status(counted.error());
    frame::observe_query_shape(frame::QueryShapeKind::Count, as_of, counted->count, frame::seconds_since(started));
    return rpc::reply(api::count_records_reply(*counted));
}

}  // namespace orvanel::handler
