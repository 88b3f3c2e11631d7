// The Handler: the service's operations over the engine. Every operation follows one frame
// (leader-term gate, permission, conversion, fencing token, counter, engine, observation,
// reply); the steps whose components this server does not attach let every call through.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "engine/engine.h"
#include "feed/subscription.h"
#include "handler/dependencies.h"
#include "handler/frame.h"
#include "rpc/service.h"
#include "rt/runtime.h"

namespace orvanel::handler {

class Handler final : public rpc::Service {
public:
    explicit Handler(Dependencies deps) : deps_(std::move(deps)) {
        if (deps_.runtime) {
            blocking_ = deps_.runtime->scheduler(rt::Lane::Blocking);
            cheap_ = deps_.runtime->scheduler(rt::Lane::Cheap);
        }
    }

    // ---- administration and server information
    rpc::Outcome<api::PingResponse> ping(rpc::CallContext& call, api::PingRequest request) override;
    rpc::Outcome<api::GetServerInfoResponse> get_server_info(rpc::CallContext& call, wire::EmptyRequest) override;
    rpc::Outcome<api::ListDatabasesResponse> list_databases(rpc::CallContext& call, wire::EmptyRequest) override;
    rpc::Outcome<api::WriteAck> create_database(rpc::CallContext& call, api::DatabaseName request) override;
    rpc::Outcome<api::WriteAck> drop_database(rpc::CallContext& call, api::DatabaseName request) override;

    // ---- records
    rpc::Outcome<api::CreateRecordResponse> create_record(rpc::CallContext& call, api::CreateRequest request) override;
    rpc::Outcome<api::WriteAck> update_record(rpc::CallContext& call, api::UpdateRequest request) override;
    rpc::Outcome<api::WriteAck> delete_record(rpc::CallContext& call, api::DeleteRequest request) override;
    rpc::Outcome<wire::GraphRecord> lookup_by_rid(rpc::CallContext& call, api::RidRequest request) override;
    rpc::Outcome<api::CountRecordsResponse> count_records(rpc::CallContext& call,
                                                          api::CountRecordsRequest request) override;

    // ---- tombstones and deletes in bulk
    rpc::Outcome<api::WriteAck> tombstone_at(rpc::CallContext& call, api::TombstoneAtRequest request) override;
    rpc::Outcome<api::BatchResponse> tombstone_at_batch(rpc::CallContext& call,
                                                        api::TombstoneAtBatchRequest request) override;
    rpc::Outcome<api::WriteAck> tombstone_vector_blob(rpc::CallContext& call, api::VectorBlobRid request) override;
    rpc::Outcome<api::CreateRecordResponse> truncate_kind(rpc::CallContext& call,
                                                          api::TruncateKindRequest request) override;
    rpc::Outcome<api::CreateRecordResponse> delete_by_property(rpc::CallContext& call,
                                                               api::DeleteByPropertyRequest request) override;

    // ---- reads and searches (FindByProperty streams its records from a producer)
    rpc::StreamOutcome find_by_property(rpc::CallContext& call, api::FindByPropertyRequest request) override;
    rpc::Outcome<api::GetTimelineResponse> get_timeline(rpc::CallContext& call,
                                                        api::GetTimelineRequest request) override;
    rpc::Outcome<api::TraverseResponse> traverse(rpc::CallContext& call, api::TraversalRequest request) override;
    rpc::Outcome<api::AnnSearchResponse> ann_search(rpc::CallContext& call, api::AnnRequest request) override;

    // ---- episodes (episode_rpcs.cpp) and conflicts (conflict_rpcs.cpp)
    rpc::StreamOutcome query_episodes(rpc::CallContext& call, api::QueryEpisodesRequest request) override;
    rpc::StreamOutcome stream_episodes(rpc::CallContext& call, api::EpisodeFilter request) override;
    rpc::StreamOutcome get_episode_chain(rpc::CallContext& call, api::EpisodeChainRequest request) override;
    rpc::Outcome<api::RecordEpisodeResponse> record_episode(rpc::CallContext& call,
                                                            api::RecordEpisodeRequest request) override;
    rpc::Outcome<api::CoChangeResponse> get_co_change_context(rpc::CallContext& call,
                                                              api::CoChangeRequest request) override;
    rpc::Outcome<api::ResolveConflictResponse> resolve_conflict(rpc::CallContext& call,
                                                                api::ResolveConflictRequest request) override;

    // ---- the default database's transaction
    rpc::Outcome<api::CreateRecordResponse> begin_transaction(rpc::CallContext& call, wire::EmptyRequest) override;
    rpc::Outcome<api::WriteAck> commit_transaction(rpc::CallContext& call, wire::TxHandle request) override;
    rpc::Outcome<api::WriteAck> rollback_transaction(rpc::CallContext& call, wire::TxHandle request) override;

    // ---- coordination: leases, sessions, intents and node state
    rpc::Outcome<api::LeaseResponse> acquire_lease(rpc::CallContext& call, api::AcquireLeaseRequest request) override;
    rpc::Outcome<api::LeaseResponse> renew_lease(rpc::CallContext& call, api::RenewLeaseRequest request) override;
    rpc::Outcome<api::WriteAck> release_lease(rpc::CallContext& call, api::ReleaseLeaseRequest request) override;
    rpc::Outcome<api::SessionHandshakeResponse> session_handshake(rpc::CallContext& call,
                                                                  api::SessionHandshakeRequest request) override;
    rpc::Outcome<api::HeartbeatResponse> heartbeat(rpc::CallContext& call, api::HeartbeatRequest request) override;
    rpc::Outcome<api::FleetStatusResponse> fleet_status(rpc::CallContext& call, wire::EmptyRequest) override;
    rpc::Outcome<api::PublishIntentResponse> publish_intent(rpc::CallContext& call, wire::Intent request) override;
    rpc::Outcome<api::NodeStateResponse> get_node_state(rpc::CallContext& call, api::NodeStateRequest request) override;

    // ---- the change feed
    rpc::StreamOutcome subscribe(rpc::CallContext& call, api::SubscribeRequest request) override;

    // ---- collaborative documents
    rpc::Outcome<api::WriteAck> ydoc_apply_update(rpc::CallContext& call, api::YDocApplyUpdateRequest request) override;
    rpc::Outcome<api::YDocGetResponse> ydoc_get(rpc::CallContext& call, api::YDocGetRequest request) override;
    rpc::StreamOutcome ydoc_subscribe(rpc::CallContext& call, api::YDocSubscribeRequest request) override;

    // ---- bulk and stream writers
    rt::Async<rpc::Outcome<api::BulkInsertResponse>> bulk_insert(
        rpc::CallContext& call, rpc::TypedRequestStream<api::CreateRequest> requests) override;
    rpc::StreamOutcome insert_stream(rpc::CallContext& call,
                                     rpc::TypedRequestStream<wire::GraphRecord> requests) override;
    rt::Async<rpc::Outcome<api::BulkCreateResponse>> bulk_create_nodes(
        rpc::CallContext& call, rpc::TypedRequestStream<api::NodeCreateRequest> requests) override;
    rt::Async<rpc::Outcome<api::BulkCreateResponse>> bulk_create_edges(
        rpc::CallContext& call, rpc::TypedRequestStream<api::EdgeCreateRequest> requests) override;
    rt::Async<rpc::Outcome<api::BulkCreateResponse>> bulk_create_records(
        rpc::CallContext& call, rpc::TypedRequestStream<api::RecordCreateRequest> requests) override;
    rt::Async<rpc::Outcome<api::BulkCreateResponse>> bulk_create_vector_blobs(
        rpc::CallContext& call, rpc::TypedRequestStream<api::VectorBlobCreateRequest> requests) override;
    rt::Async<rpc::Outcome<api::BatchResponse>> bulk_attach_embeddings(
        rpc::CallContext& call, rpc::TypedRequestStream<api::BulkEmbeddingItem> requests) override;

private:
    // Where the change-feed stream of `call` forwards events, and how it counts what it drops.
    feed::ForwardingLane forwarding_lane(const rpc::CallContext& call) const;

    // The steps before a method's own, from its row: the leader-term gate of a gated method
    // against the attached fence, then the permission step. The admitted call counts itself.
    template <rpc::Method M>
    std::expected<frame::Admitted<M>, rpc::RpcStatus> admit(const rpc::CallContext& call) const {
        return frame::admit<M>(deps_.fence.get(), deps_.policy.get(), call);
    }
    // Admits, reads the whole stream, counts once and hands the items to `write`.
    template <rpc::Method Rpc, typename R, typename M, typename Convert, typename Write>
    rt::Async<rpc::Outcome<R>> one_write_call(rpc::CallContext& call, rpc::TypedRequestStream<M>& requests,
                                              Convert convert, Write write);
    template <rpc::Method Rpc, typename M, typename Convert, typename Create>
    rt::Async<rpc::Outcome<api::BulkCreateResponse>> create_each_call(rpc::CallContext& call,
                                                                      rpc::TypedRequestStream<M>& requests,
                                                                      Convert convert, Create create);

    Dependencies deps_;
    rt::Scheduler blocking_;  // empty: in place
    rt::Scheduler cheap_;     // empty: in place
};

}  // namespace orvanel::handler
