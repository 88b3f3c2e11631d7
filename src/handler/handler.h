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

// Carries each service call from its transport form to the engine, the lease manager or another
// component held in deps_, and hands back a typed outcome or a stream of replies. An operation
// calls admit with its own method constant and returns the refusal at once, or goes on with the
// admitted object, which also counts the request. The fields are only the dependencies and two
// scheduler handles, so what one call learns lives in its locals or in the stream it returns. The
// private templates hold the steps that calls reading a whole request stream have in common.
class Handler final : public rpc::Service {
public:
    // Without a runtime both schedulers keep their default, empty state, and work meant for them
    // runs in place. The body reads deps_ and not the parameter, which has already been moved from
    // by then.
    explicit Handler(Dependencies deps) : deps_(std::move(deps)) {
        if (deps_.runtime) {
            blocking_ = deps_.runtime->scheduler(rt::Lane::Blocking);
            cheap_ = deps_.runtime->scheduler(rt::Lane::Cheap);
        }
    }

    // ---- administration and server information
    rpc::Outcome<api::PingResponse> ping(transport::CallContext& call, api::PingRequest request) override;
    rpc::Outcome<api::GetServerInfoResponse> get_server_info(transport::CallContext& call, wire::EmptyRequest) override;
    rpc::Outcome<api::ListDatabasesResponse> list_databases(transport::CallContext& call, wire::EmptyRequest) override;
    // Gated along with drop_database; list_databases is not in the gated list, so it needs no
    // leader term.
    rpc::Outcome<api::WriteAck> create_database(transport::CallContext& call, api::DatabaseName request) override;
    rpc::Outcome<api::WriteAck> drop_database(transport::CallContext& call, api::DatabaseName request) override;

    // ---- records
    rpc::Outcome<api::CreateRecordResponse> create_record(transport::CallContext& call,
                                                          api::CreateRequest request) override;
    // There is no conversion step: the rid and the body go to the engine as sent, so after
    // admission only the engine can refuse the update.
    rpc::Outcome<api::WriteAck> update_record(transport::CallContext& call, api::UpdateRequest request) override;
    rpc::Outcome<api::WriteAck> delete_record(transport::CallContext& call, api::DeleteRequest request) override;
    // A record that is missing, or not visible at the requested as-of time, comes back as a
    // NotFound status and not as an empty reply.
    rpc::Outcome<wire::GraphRecord> lookup_by_rid(transport::CallContext& call, api::RidRequest request) override;
    // A request that fails conversion ends as an invalid-argument status before it is counted or
    // timed.
    rpc::Outcome<api::CountRecordsResponse> count_records(transport::CallContext& call,
                                                          api::CountRecordsRequest request) override;

    // ---- tombstones and deletes in bulk
    rpc::Outcome<api::WriteAck> tombstone_at(transport::CallContext& call, api::TombstoneAtRequest request) override;
    rpc::Outcome<api::BatchResponse> tombstone_at_batch(transport::CallContext& call,
                                                        api::TombstoneAtBatchRequest request) override;
    rpc::Outcome<api::WriteAck> tombstone_vector_blob(transport::CallContext& call,
                                                      api::VectorBlobRid request) override;
    rpc::Outcome<api::CreateRecordResponse> truncate_kind(transport::CallContext& call,
                                                          api::TruncateKindRequest request) override;
    rpc::Outcome<api::CreateRecordResponse> delete_by_property(transport::CallContext& call,
                                                               api::DeleteByPropertyRequest request) override;

    // ---- reads and searches (FindByProperty streams its records from a producer)
    transport::StreamOutcome find_by_property(transport::CallContext& call,
                                              api::FindByPropertyRequest request) override;
    // Reads the versions of one rid inside a time window; when the engine finds none, the reply is
    // a success with no entries. The window's upper bound also serves as the as-of time in the
    // observation.
    rpc::Outcome<api::GetTimelineResponse> get_timeline(transport::CallContext& call,
                                                        api::GetTimelineRequest request) override;
    // Takes one of two paths, chosen from the hop limit and the explain flag. The one-hop path is
    // counted through the admitted object, timed and observed; the other runs the engine's walk
    // and is counted under a label of its own.
    rpc::Outcome<api::TraverseResponse> traverse(transport::CallContext& call, api::TraversalRequest request) override;
    // A request with an expansion, an equality or a schema version is answered Unimplemented
    // before it is counted. A metadata filter with none of its fields set asks for nothing, so the
    // plain search runs.
    rpc::Outcome<api::AnnSearchResponse> ann_search(transport::CallContext& call, api::AnnRequest request) override;

    // ---- episodes (episode_rpcs.cpp) and conflicts (conflict_rpcs.cpp)
    transport::StreamOutcome query_episodes(transport::CallContext& call, api::QueryEpisodesRequest request) override;
    // The three episode reads return streams, while record_episode answers with a single reply and
    // is the gated one among them.
    transport::StreamOutcome stream_episodes(transport::CallContext& call, api::EpisodeFilter request) override;
    transport::StreamOutcome get_episode_chain(transport::CallContext& call, api::EpisodeChainRequest request) override;
    rpc::Outcome<api::RecordEpisodeResponse> record_episode(transport::CallContext& call,
                                                            api::RecordEpisodeRequest request) override;
    rpc::Outcome<api::CoChangeResponse> get_co_change_context(transport::CallContext& call,
                                                              api::CoChangeRequest request) override;
    rpc::Outcome<api::ResolveConflictResponse> resolve_conflict(transport::CallContext& call,
                                                                api::ResolveConflictRequest request) override;

    // ---- the default database's transaction
    rpc::Outcome<api::CreateRecordResponse> begin_transaction(transport::CallContext& call,
                                                              wire::EmptyRequest) override;
    rpc::Outcome<api::WriteAck> commit_transaction(transport::CallContext& call, wire::TxHandle request) override;
    // Not gated, unlike begin and commit, so the leader-term gate does not stop a client from
    // giving up its transaction.
    rpc::Outcome<api::WriteAck> rollback_transaction(transport::CallContext& call, wire::TxHandle request) override;

    // ---- coordination: leases, sessions, intents and node state
    rpc::Outcome<api::LeaseResponse> acquire_lease(transport::CallContext& call,
                                                   api::AcquireLeaseRequest request) override;
    // A successful renewal returns the caller's own fencing token with a new expiry, so the token
    // stays the same across renewals. A lease that is not found is NotFound, other renewal
    // failures are FailedPrecondition, and an extension out of range is an OK reply with the
    // reason.
    rpc::Outcome<api::LeaseResponse> renew_lease(transport::CallContext& call, api::RenewLeaseRequest request) override;
    // Needs the lease manager but not the session registry. The acknowledgement is the same
    // whether or not a lease matched, so a client cannot take it as proof that it held one.
    rpc::Outcome<api::WriteAck> release_lease(transport::CallContext& call, api::ReleaseLeaseRequest request) override;
    rpc::Outcome<api::SessionHandshakeResponse> session_handshake(transport::CallContext& call,
                                                                  api::SessionHandshakeRequest request) override;
    rpc::Outcome<api::HeartbeatResponse> heartbeat(transport::CallContext& call,
                                                   api::HeartbeatRequest request) override;
    rpc::Outcome<api::FleetStatusResponse> fleet_status(transport::CallContext& call, wire::EmptyRequest) override;
    // The published counter goes up before the engine is asked, so it can run ahead of the
    // episodes recorded, which are counted only on success.
    rpc::Outcome<api::PublishIntentResponse> publish_intent(transport::CallContext& call,
                                                            wire::Intent request) override;
    // A node without state is a successful reply built from a null snapshot and observed with size
    // 0; only an engine error becomes a status.
    rpc::Outcome<api::NodeStateResponse> get_node_state(transport::CallContext& call,
                                                        api::NodeStateRequest request) override;

    // ---- the change feed
    transport::StreamOutcome subscribe(transport::CallContext& call, api::SubscribeRequest request) override;

    // ---- collaborative documents
    rpc::Outcome<api::WriteAck> ydoc_apply_update(transport::CallContext& call,
                                                  api::YDocApplyUpdateRequest request) override;
    rpc::Outcome<api::YDocGetResponse> ydoc_get(transport::CallContext& call, api::YDocGetRequest request) override;
    transport::StreamOutcome ydoc_subscribe(transport::CallContext& call, api::YDocSubscribeRequest request) override;

    // ---- bulk and stream writers
    rt::Async<rpc::Outcome<api::BulkInsertResponse>> bulk_insert(
        transport::CallContext& call, rpc::TypedRequestStream<api::CreateRequest> requests) override;
    // Returns a reply stream, unlike the bulk writers around it, which read a request stream and
    // finish with one summary reply.
    transport::StreamOutcome insert_stream(transport::CallContext& call,
                                           rpc::TypedRequestStream<wire::GraphRecord> requests) override;
    rt::Async<rpc::Outcome<api::BulkCreateResponse>> bulk_create_nodes(
        transport::CallContext& call, rpc::TypedRequestStream<api::NodeCreateRequest> requests) override;
    rt::Async<rpc::Outcome<api::BulkCreateResponse>> bulk_create_edges(
        transport::CallContext& call, rpc::TypedRequestStream<api::EdgeCreateRequest> requests) override;
    rt::Async<rpc::Outcome<api::BulkCreateResponse>> bulk_create_records(
        transport::CallContext& call, rpc::TypedRequestStream<api::RecordCreateRequest> requests) override;
    rt::Async<rpc::Outcome<api::BulkCreateResponse>> bulk_create_vector_blobs(
        transport::CallContext& call, rpc::TypedRequestStream<api::VectorBlobCreateRequest> requests) override;
    rt::Async<rpc::Outcome<api::BatchResponse>> bulk_attach_embeddings(
        transport::CallContext& call, rpc::TypedRequestStream<api::BulkEmbeddingItem> requests) override;

private:
    // Where the change-feed stream of `call` forwards events, and how it counts what it drops.
    feed::ForwardingLane forwarding_lane(const transport::CallContext& call) const;

    // The steps before a method's own, from its row: the leader-term gate of a gated method
    // against the attached fence, then the permission step. The admitted call counts itself.
    template <rpc::Method M>
    std::expected<frame::Admitted<M>, transport::RpcStatus> admit(const transport::CallContext& call) const {
        // M picks the method's row at compile time, so it must name the calling operation; another
        // constant would apply that other method's gate and permission and count under it. A fence
        // or policy that is not attached arrives as a null pointer.
        return frame::admit<M>(deps_.fence.get(), deps_.policy.get(), call);
    }
    // Admits, reads the whole stream, counts once and hands the items to `write`.
    template <rpc::Method Rpc, typename R, typename M, typename Convert, typename Write>
    rt::Async<rpc::Outcome<R>> one_write_call(transport::CallContext& call, rpc::TypedRequestStream<M>& requests,
                                              Convert convert, Write write);
    // The counterpart of one_write_call for writers that create item by item through `create`. The
    // reply type is fixed here, so a caller spells out only Rpc, while one_write_call also needs
    // R, which cannot be deduced from its arguments. Both templates have no body here, so the
    // definition must be visible wherever they are instantiated. Both take the stream by
    // reference, so it must stay alive for as long as the returned Async reads from it.
    template <rpc::Method Rpc, typename M, typename Convert, typename Create>
    rt::Async<rpc::Outcome<api::BulkCreateResponse>> create_each_call(transport::CallContext& call,
                                                                      rpc::TypedRequestStream<M>& requests,
                                                                      Convert convert, Create create);

    // Declared before the schedulers so that it is destroyed after them: members go in reverse
    // order, and what deps_ holds, the runtime included, is still held when the handles are
    // dropped.
    Dependencies deps_;
    // Set only in the constructor. find_by_property passes it to its chunked reply together with
    // cheap_.
    rt::Scheduler blocking_;  // empty: in place
    rt::Scheduler cheap_;     // empty: in place
};

}  // namespace orvanel::handler
