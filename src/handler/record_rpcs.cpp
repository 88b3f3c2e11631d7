// CreateRecord, UpdateRecord, DeleteRecord, LookupByRid and CountRecords.
#include "api/record.h"
#include "handler/frame.h"
#include "handler/handler.h"

namespace orvanel::handler {

// Creates, changes, deletes, looks up and counts records through the engine. Each method is
// admitted first, because the object that counts the request comes from admission, and each counts
// before it calls the engine. The writes pass the engine's result to frame::answer, while the two
// reads turn errors into statuses themselves and observe the query's shape and latency once the
// engine has succeeded.
rpc::Outcome<api::CreateRecordResponse> Handler::create_record(transport::CallContext& call,
                                                               api::CreateRequest request) {
    auto admitted = admit<rpc::Method::CreateRecord>(call);
    if (!admitted) return std::move(admitted).error();
    // The fencing check uses the rid the client sent, not the one the engine will assign.
    uint64_t sent_rid = request.header ? request.header->rid : 0;
    // Copied out, like the rid, before the conversion below takes the request by move. Without a
    // header the rid checked is 0.
    uint64_t token = request.fencing_token;
    auto input = api::convert_create_request(std::move(request));
    if (!input) return frame::invalid_argument(std::move(input).error());
    // A value here is the refusal itself; an empty result means the create may go on.
    if (auto refused =
            frame::check_fencing_token(deps_.lease_manager.get(), rpc::Method::CreateRecord, sent_rid, token))
        return std::move(*refused);
    // Counted only now, so a create refused by conversion or by the fencing check is not in the
    // request count.
    admitted->count();
    auto timer = frame::time_create_record();
    auto created = deps_.engine->create_record_with_properties(std::move(*input));
    // Stopped before the result is looked at, so failed creates are timed too and building the
    // reply is not.
    timer.stop();
    // The client learns the rid the engine returned, which may differ from sent_rid.
    return frame::answer<api::CreateRecordResponse>(std::move(created),
                                                    [](Rid rid) { return api::CreateRecordResponse{rid.raw()}; });
}

rpc::Outcome<api::WriteAck> Handler::update_record(transport::CallContext& call, api::UpdateRequest request) {
    auto admitted = admit<rpc::Method::UpdateRecord>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    return frame::answer<api::WriteAck>(deps_.engine->update_record(Rid{request.rid}, std::move(request.body)),
                                        api::write_ack);
}

rpc::Outcome<api::WriteAck> Handler::delete_record(transport::CallContext& call, api::DeleteRequest request) {
    auto admitted = admit<rpc::Method::DeleteRecord>(call);
    if (!admitted) return std::move(admitted).error();
    admitted->count();
    return frame::answer<api::WriteAck>(deps_.engine->delete_record(Rid{request.rid}), api::write_ack);
}

rpc::Outcome<wire::GraphRecord> Handler::lookup_by_rid(transport::CallContext& call, api::RidRequest request) {
    auto admitted = admit<rpc::Method::LookupByRid>(call);
    if (!admitted) return std::move(admitted).error();
    auto started = MonoClock::now();
    admitted->count();
    auto found = deps_.engine->lookup_by_rid(Rid{request.rid});
    if (!found) return layers::engine_error_to_status(found.error());
    // Two layers: an engine error has returned above, and an empty inner value means no such
    // record, passed on as null. The pointer looks into `found`, which must outlive its use.
    const engine::StoredRecord* record = *found ? &**found : nullptr;
    auto visible = api::lookup_by_rid_reply(request.rid, request.as_of_micros, record);
    // Observed before the NotFound return, so a miss is recorded as a query of size 0 and a hit as
    // size 1.
    frame::observe_query_shape(frame::QueryShapeKind::LookupByRid, request.as_of_micros, visible ? 1 : 0,
                               frame::seconds_since(started));
    if (!visible) return transport::RpcStatus::make(transport::Code::NotFound, std::move(visible).error());
    return rpc::reply(std::move(*visible));
}

rpc::Outcome<api::CountRecordsResponse> Handler::count_records(transport::CallContext& call,
                                                               api::CountRecordsRequest request) {
    auto admitted = admit<rpc::Method::CountRecords>(call);
    if (!admitted) return std::move(admitted).error();
    auto query = api::convert_count_records_request(std::move(request));
    if (!query) return frame::invalid_argument(std::move(query).error());
    // Saved for the observation, since the query is moved into the engine call.
    int64_t as_of = query->as_of;
    auto started = MonoClock::now();
    admitted->count();
    auto counted = deps_.engine->count_records(std::move(*query));
    if (!counted) return layers::engine_error_to_status(counted.error());
    // The size observed is the count itself: 500 matching records are observed as 500, though the
    // reply is one message.
    frame::observe_query_shape(frame::QueryShapeKind::Count, as_of, counted->count, frame::seconds_since(started));
    return rpc::reply(api::count_records_reply(*counted));
}

}  // namespace orvanel::handler
