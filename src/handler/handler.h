// The Handler: the service's operations over the engine. Every operation follows one frame
// (leader-term gate, permission, conversion, fencing token, counter, engine, observation,
// reply); the steps whose components this server does not attach let every call through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/engine.h"
#include "feed/subscription.h"
#include "handler/bulk_budget.h"
#include "handler/components.h"
#include "handler/frame.h"
#include "handler/unserved.h"
#include "layers/policy.h"
#include "rt/runtime.h"

namespace orvanel::handler {

// Runs a task of its own for a streaming call (InsertStream); false once the server stops.
using Spawner = std::function<bool(rt::Task)>;

class Handler final : public UnservedMethods {
public:
    // protocol_major: absent means major 1 to Ping. Without a policy no call is refused
    // permission. `fence`: the leader fence, absent unless the server is one member of a
    // replicated group.
    explicit Handler(std::shared_ptr<engine::Engine> engine, std::optional<uint32_t> protocol_major = std::nullopt,
                     std::shared_ptr<const layers::Policy> policy = nullptr, Components components = {},
                     std::shared_ptr<coord::FenceState> fence = nullptr)
        : engine_(std::move(engine)), protocol_major_(protocol_major), policy_(std::move(policy)),
          components_(std::move(components)), fence_(std::move(fence)) {}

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

    // The runtime whose cheap lane runs work that waits without a thread, such as forwarding
    // change-feed events into reply streams. Without one that work runs where it is woken.
    // Its blocking lane is where calls that wait without a thread hop for their engine work
    // (the writes of the calls that read a request stream, the chunks of streamed results),
    // and its cheap lane where a reply stream's producer resumes once the reader makes room;
    // without a runtime that work runs where the wait ends.
    void use_runtime(rt::Runtime& runtime) {
        runtime_ = &runtime;
        blocking_ = runtime.scheduler(rt::Lane::Blocking);
        cheap_ = runtime.scheduler(rt::Lane::Cheap);
    }
    // ---- bulk and stream writers
    rt::Async<rpc::Outcome<api::BulkInsertResponse>> bulk_insert(
        rpc::CallContext& call, rpc::TypedRequestStream<api::CreateRequest> requests) override;
    rpc::StreamOutcome insert_stream(rpc::CallContext& call, rpc::TypedRequestStream<wire::GraphRecord> requests) override;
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

    // Where InsertStream's creates run (the blocking lane); without one InsertStream is not
    // served.
    void attach_spawner(Spawner spawner) { spawner_ = std::move(spawner); }
    // The budget bulk calls buffer their messages against; the process's own by default.
    void use_bulk_buffers(std::shared_ptr<BulkBufferPool> pool) { bulk_buffers_ = std::move(pool); }

private:
    // Where change-feed streams forward events, and how they count what they drop.
    feed::ForwardingLane forwarding_lane() const;

    // The leader-term gate of a gated method, against the attached fence.
    template <rpc::Method M>
    std::optional<rpc::RpcStatus> gate(const rpc::CallContext& call) const {
        return frame::leader_term_gate<M>(fence_.get(), call);
    }
    // The steps every bulk call runs before it reads its stream: gate, then write permission.
    template <rpc::Method M>
    std::optional<rpc::RpcStatus> admit(const rpc::CallContext& call) const {
        if (auto refused = gate<M>(call)) return refused;
        return permit(M, call);
    }
    // Admits, reads the whole stream, counts once and hands the items to `write`.
    template <rpc::Method Rpc, typename R, typename M, typename Convert, typename Write>
    rt::Async<rpc::Outcome<R>> one_write_call(frame::RequestLabel label, rpc::CallContext& call,
                                   rpc::TypedRequestStream<M>& requests, Convert convert, Write write);
    template <rpc::Method Rpc, typename M, typename Convert, typename Create>
    rt::Async<rpc::Outcome<api::BulkCreateResponse>> create_each_call(rpc::CallContext& call, rpc::TypedRequestStream<M>& requests,
                                                           Convert convert, Create create);

    // The permission step, with the action the method's row gives.
    std::optional<rpc::RpcStatus> permit(rpc::Method method, const rpc::CallContext& call) const {
        return frame::check_permission(policy_.get(), method, call);
    }

    std::shared_ptr<engine::Engine> engine_;
    std::optional<uint32_t> protocol_major_;
    std::shared_ptr<const layers::Policy> policy_;
    Components components_;
    std::shared_ptr<coord::FenceState> fence_;
    rt::Runtime* runtime_ = nullptr;  // outlives the Handler
    rt::Scheduler blocking_;          // empty: in place
    rt::Scheduler cheap_;             // empty: in place
    Spawner spawner_;
    std::shared_ptr<BulkBufferPool> bulk_buffers_ = BulkBufferPool::process();
};

}  // namespace orvanel::handler
