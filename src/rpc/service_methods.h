// The 47 methods of orvanel.v1.Orvanel in service order, each written once:
//   X(Method, operation, request type, reply type, call kind, lane, gate)
// Stream kinds name their item types. Every per-method table is generated from this list: the
// Method enum and its rows (name, path, kind, message names, lane, gate), the Service
// interface, the request decoders, the dispatcher's bindings and the request-counter labels.
// The types are tokens here: an expansion that uses them includes api/messages.h.
//
// The lane says where the operation may run: Inline (answers from memory at once, on the io
// thread that read the request), Cheap (answers from memory, may take locks or much processor
// time) or Blocking (may wait on the disk or on a lock held across I/O). The dispatcher runs a
// request of a Cheap method in place when it costs less than the hand-over (a small AnnSearch).
//
// The gate says whether the handler runs the leader-term gate before anything else: Gated for
// the state-changing calls that a deposed leader must not make, Open for the rest. Open
// although they change state: RollbackTransaction, the lease and session methods,
// ResolveConflict and YDocApplyUpdate.
#pragma once

// clang-format off
#define ORVANEL_SERVICE_METHODS(X)                                                                                                                    \
    X(Ping,                  ping,                     api::PingRequest,             api::PingResponse,             Unary,           Inline,   Open)  \
    X(GetServerInfo,         get_server_info,          wire::EmptyRequest,           api::GetServerInfoResponse,    Unary,           Inline,   Open)  \
    X(ListDatabases,         list_databases,           wire::EmptyRequest,           api::ListDatabasesResponse,    Unary,           Inline,   Open)  \
    X(CreateDatabase,        create_database,          api::DatabaseName,            api::WriteAck,                 Unary,           Blocking, Gated) \
    X(DropDatabase,          drop_database,            api::DatabaseName,            api::WriteAck,                 Unary,           Blocking, Gated) \
    X(LookupByRid,           lookup_by_rid,            api::RidRequest,              wire::GraphRecord,             Unary,           Blocking, Open)  \
    X(CreateRecord,          create_record,            api::CreateRequest,           api::CreateRecordResponse,     Unary,           Blocking, Gated) \
    X(UpdateRecord,          update_record,            api::UpdateRequest,           api::WriteAck,                 Unary,           Blocking, Gated) \
    X(DeleteRecord,          delete_record,            api::DeleteRequest,           api::WriteAck,                 Unary,           Blocking, Gated) \
    X(BulkInsert,            bulk_insert,              api::CreateRequest,           api::BulkInsertResponse,       ClientStreaming, Blocking, Gated) \
    X(InsertStream,          insert_stream,            wire::GraphRecord,            api::BulkInsertResponse,       Bidirectional,   Blocking, Gated) \
    X(BeginTransaction,      begin_transaction,        wire::EmptyRequest,           api::CreateRecordResponse,     Unary,           Blocking, Gated) \
    X(CommitTransaction,     commit_transaction,       wire::TxHandle,               api::WriteAck,                 Unary,           Blocking, Gated) \
    X(RollbackTransaction,   rollback_transaction,     wire::TxHandle,               api::WriteAck,                 Unary,           Blocking, Open)  \
    X(Traverse,              traverse,                 api::TraversalRequest,        api::TraverseResponse,         Unary,           Blocking, Open)  \
    X(AnnSearch,             ann_search,               api::AnnRequest,              api::AnnSearchResponse,        Unary,           Cheap,    Open)  \
    X(StreamEpisodes,        stream_episodes,          api::EpisodeFilter,           api::EpisodeStreamItem,        ServerStreaming, Blocking, Open)  \
    X(PublishIntent,         publish_intent,           wire::Intent,                 api::PublishIntentResponse,    Unary,           Blocking, Gated) \
    X(RecordEpisode,         record_episode,           api::RecordEpisodeRequest,    api::RecordEpisodeResponse,    Unary,           Blocking, Gated) \
    X(GetCoChangeContext,    get_co_change_context,    api::CoChangeRequest,         api::CoChangeResponse,         Unary,           Blocking, Open)  \
    X(GetEpisodeChain,       get_episode_chain,        api::EpisodeChainRequest,     api::EpisodeChainItem,         ServerStreaming, Blocking, Open)  \
    X(BulkCreateNodes,       bulk_create_nodes,        api::NodeCreateRequest,       api::BulkCreateResponse,       ClientStreaming, Blocking, Gated) \
    X(BulkCreateEdges,       bulk_create_edges,        api::EdgeCreateRequest,       api::BulkCreateResponse,       ClientStreaming, Blocking, Gated) \
    X(BulkCreateVectorBlobs, bulk_create_vector_blobs, api::VectorBlobCreateRequest, api::BulkCreateResponse,       ClientStreaming, Blocking, Gated) \
    X(BulkCreateRecords,     bulk_create_records,      api::RecordCreateRequest,     api::BulkCreateResponse,       ClientStreaming, Blocking, Gated) \
    X(TombstoneVectorBlob,   tombstone_vector_blob,    api::VectorBlobRid,           api::WriteAck,                 Unary,           Blocking, Gated) \
    X(SessionHandshake,      session_handshake,        api::SessionHandshakeRequest, api::SessionHandshakeResponse, Unary,           Cheap,    Open)  \
    X(Heartbeat,             heartbeat,                api::HeartbeatRequest,        api::HeartbeatResponse,        Unary,           Cheap,    Open)  \
    X(FleetStatus,           fleet_status,             wire::EmptyRequest,           api::FleetStatusResponse,      Unary,           Cheap,    Open)  \
    X(Subscribe,             subscribe,                api::SubscribeRequest,        api::SubscribeEvent,           ServerStreaming, Blocking, Open)  \
    X(GetNodeState,          get_node_state,           api::NodeStateRequest,        api::NodeStateResponse,        Unary,           Blocking, Open)  \
    X(AcquireLease,          acquire_lease,            api::AcquireLeaseRequest,     api::LeaseResponse,            Unary,           Cheap,    Open)  \
    X(RenewLease,            renew_lease,              api::RenewLeaseRequest,       api::LeaseResponse,            Unary,           Cheap,    Open)  \
    X(ReleaseLease,          release_lease,            api::ReleaseLeaseRequest,     api::WriteAck,                 Unary,           Cheap,    Open)  \
    X(YDocGet,               ydoc_get,                 api::YDocGetRequest,          api::YDocGetResponse,          Unary,           Blocking, Open)  \
    X(YDocApplyUpdate,       ydoc_apply_update,        api::YDocApplyUpdateRequest,  api::WriteAck,                 Unary,           Blocking, Open)  \
    X(YDocSubscribe,         ydoc_subscribe,           api::YDocSubscribeRequest,    api::YDocUpdateEvent,          ServerStreaming, Blocking, Open)  \
    X(ResolveConflict,       resolve_conflict,         api::ResolveConflictRequest,  api::ResolveConflictResponse,  Unary,           Blocking, Open)  \
    X(QueryEpisodes,         query_episodes,           api::QueryEpisodesRequest,    api::EpisodeStreamItem,        ServerStreaming, Blocking, Open)  \
    X(CountRecords,          count_records,            api::CountRecordsRequest,     api::CountRecordsResponse,     Unary,           Blocking, Open)  \
    X(FindByProperty,        find_by_property,         api::FindByPropertyRequest,   wire::GraphRecord,             ServerStreaming, Blocking, Open)  \
    X(GetTimeline,           get_timeline,             api::GetTimelineRequest,      api::GetTimelineResponse,      Unary,           Blocking, Open)  \
    X(BulkAttachEmbeddings,  bulk_attach_embeddings,   api::BulkEmbeddingItem,       api::BatchResponse,            ClientStreaming, Blocking, Gated) \
    X(DeleteByProperty,      delete_by_property,       api::DeleteByPropertyRequest, api::CreateRecordResponse,     Unary,           Blocking, Gated) \
    X(TruncateKind,          truncate_kind,            api::TruncateKindRequest,     api::CreateRecordResponse,     Unary,           Blocking, Gated) \
    X(TombstoneAt,           tombstone_at,             api::TombstoneAtRequest,      api::WriteAck,                 Unary,           Blocking, Gated) \
    X(TombstoneAtBatch,      tombstone_at_batch,       api::TombstoneAtBatchRequest, api::BatchResponse,            Unary,           Blocking, Gated)
// clang-format on
