// The 47 methods of orvanel.v1.Orvanel in service order, each written once:
//   X(Method, operation, request type, reply type, call kind, lane, gate, end)
// Stream kinds name their item types. Every per-method table is generated from this list: the
// Method enum and its rows (name, path, kind, message names, lane, gate, end), the Service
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
//
// The end says whether a reply stream ends by itself: Finite for every call that answers what
// it was asked, Endless for the subscriptions, which run until the caller or the server stops
// them (a stopping server ends them with Unavailable rather than wait for them).
#pragma once

// clang-format off
#define ORVANEL_SERVICE_METHODS(X)                                                                                                                    \
    X(Ping,                  ping,                     api::PingRequest,             api::PingResponse,             Unary,           Inline,   Open,  Finite)  \
    X(GetServerInfo,         get_server_info,          wire::EmptyRequest,           api::GetServerInfoResponse,    Unary,           Inline,   Open,  Finite)  \
    X(ListDatabases,         list_databases,           wire::EmptyRequest,           api::ListDatabasesResponse,    Unary,           Inline,   Open,  Finite)  \
    X(CreateDatabase,        create_database,          api::DatabaseName,            api::WriteAck,                 Unary,           Blocking, Gated, Finite)  \
    X(DropDatabase,          drop_database,            api::DatabaseName,            api::WriteAck,                 Unary,           Blocking, Gated, Finite)  \
    X(LookupByRid,           lookup_by_rid,            api::RidRequest,              wire::GraphRecord,             Unary,           Blocking, Open,  Finite)  \
    X(CreateRecord,          create_record,            api::CreateRequest,           api::CreateRecordResponse,     Unary,           Blocking, Gated, Finite)  \
    X(UpdateRecord,          update_record,            api::UpdateRequest,           api::WriteAck,                 Unary,           Blocking, Gated, Finite)  \
    X(DeleteRecord,          delete_record,            api::DeleteRequest,           api::WriteAck,                 Unary,           Blocking, Gated, Finite)  \
    X(BulkInsert,            bulk_insert,              api::CreateRequest,           api::BulkInsertResponse,       ClientStreaming, Blocking, Gated, Finite)  \
    X(InsertStream,          insert_stream,            wire::GraphRecord,            api::BulkInsertResponse,       Bidirectional,   Blocking, Gated, Finite)  \
    X(BeginTransaction,      begin_transaction,        wire::EmptyRequest,           api::CreateRecordResponse,     Unary,           Blocking, Gated, Finite)  \
    X(CommitTransaction,     commit_transaction,       wire::TxHandle,               api::WriteAck,                 Unary,           Blocking, Gated, Finite)  \
    X(RollbackTransaction,   rollback_transaction,     wire::TxHandle,               api::WriteAck,                 Unary,           Blocking, Open,  Finite)  \
    X(Traverse,              traverse,                 api::TraversalRequest,        api::TraverseResponse,         Unary,           Blocking, Open,  Finite)  \
    X(AnnSearch,             ann_search,               api::AnnRequest,              api::AnnSearchResponse,        Unary,           Cheap,    Open,  Finite)  \
    X(StreamEpisodes,        stream_episodes,          api::EpisodeFilter,           api::EpisodeStreamItem,        ServerStreaming, Blocking, Open,  Finite)  \
    X(PublishIntent,         publish_intent,           wire::Intent,                 api::PublishIntentResponse,    Unary,           Blocking, Gated, Finite)  \
    X(RecordEpisode,         record_episode,           api::RecordEpisodeRequest,    api::RecordEpisodeResponse,    Unary,           Blocking, Gated, Finite)  \
    X(GetCoChangeContext,    get_co_change_context,    api::CoChangeRequest,         api::CoChangeResponse,         Unary,           Blocking, Open,  Finite)  \
    X(GetEpisodeChain,       get_episode_chain,        api::EpisodeChainRequest,     api::EpisodeChainItem,         ServerStreaming, Blocking, Open,  Finite)  \
    X(BulkCreateNodes,       bulk_create_nodes,        api::NodeCreateRequest,       api::BulkCreateResponse,       ClientStreaming, Blocking, Gated, Finite)  \
    X(BulkCreateEdges,       bulk_create_edges,        api::EdgeCreateRequest,       api::BulkCreateResponse,       ClientStreaming, Blocking, Gated, Finite)  \
    X(BulkCreateVectorBlobs, bulk_create_vector_blobs, api::VectorBlobCreateRequest, api::BulkCreateResponse,       ClientStreaming, Blocking, Gated, Finite)  \
    X(BulkCreateRecords,     bulk_create_records,      api::RecordCreateRequest,     api::BulkCreateResponse,       ClientStreaming, Blocking, Gated, Finite)  \
    X(TombstoneVectorBlob,   tombstone_vector_blob,    api::VectorBlobRid,           api::WriteAck,                 Unary,           Blocking, Gated, Finite)  \
    X(SessionHandshake,      session_handshake,        api::SessionHandshakeRequest, api::SessionHandshakeResponse, Unary,           Cheap,    Open,  Finite)  \
    X(Heartbeat,             heartbeat,                api::HeartbeatRequest,        api::HeartbeatResponse,        Unary,           Cheap,    Open,  Finite)  \
    X(FleetStatus,           fleet_status,             wire::EmptyRequest,           api::FleetStatusResponse,      Unary,           Cheap,    Open,  Finite)  \
    X(Subscribe,             subscribe,                api::SubscribeRequest,        api::SubscribeEvent,           ServerStreaming, Blocking, Open,  Endless) \
    X(GetNodeState,          get_node_state,           api::NodeStateRequest,        api::NodeStateResponse,        Unary,           Blocking, Open,  Finite)  \
    X(AcquireLease,          acquire_lease,            api::AcquireLeaseRequest,     api::LeaseResponse,            Unary,           Cheap,    Open,  Finite)  \
    X(RenewLease,            renew_lease,              api::RenewLeaseRequest,       api::LeaseResponse,            Unary,           Cheap,    Open,  Finite)  \
    X(ReleaseLease,          release_lease,            api::ReleaseLeaseRequest,     api::WriteAck,                 Unary,           Cheap,    Open,  Finite)  \
    X(YDocGet,               ydoc_get,                 api::YDocGetRequest,          api::YDocGetResponse,          Unary,           Blocking, Open,  Finite)  \
    X(YDocApplyUpdate,       ydoc_apply_update,        api::YDocApplyUpdateRequest,  api::WriteAck,                 Unary,           Blocking, Open,  Finite)  \
    X(YDocSubscribe,         ydoc_subscribe,           api::YDocSubscribeRequest,    api::YDocUpdateEvent,          ServerStreaming, Blocking, Open,  Endless) \
    X(ResolveConflict,       resolve_conflict,         api::ResolveConflictRequest,  api::ResolveConflictResponse,  Unary,           Blocking, Open,  Finite)  \
    X(QueryEpisodes,         query_episodes,           api::QueryEpisodesRequest,    api::EpisodeStreamItem,        ServerStreaming, Blocking, Open,  Finite)  \
    X(CountRecords,          count_records,            api::CountRecordsRequest,     api::CountRecordsResponse,     Unary,           Blocking, Open,  Finite)  \
    X(FindByProperty,        find_by_property,         api::FindByPropertyRequest,   wire::GraphRecord,             ServerStreaming, Blocking, Open,  Finite)  \
    X(GetTimeline,           get_timeline,             api::GetTimelineRequest,      api::GetTimelineResponse,      Unary,           Blocking, Open,  Finite)  \
    X(BulkAttachEmbeddings,  bulk_attach_embeddings,   api::BulkEmbeddingItem,       api::BatchResponse,            ClientStreaming, Blocking, Gated, Finite)  \
    X(DeleteByProperty,      delete_by_property,       api::DeleteByPropertyRequest, api::CreateRecordResponse,     Unary,           Blocking, Gated, Finite)  \
    X(TruncateKind,          truncate_kind,            api::TruncateKindRequest,     api::CreateRecordResponse,     Unary,           Blocking, Gated, Finite)  \
    X(TombstoneAt,           tombstone_at,             api::TombstoneAtRequest,      api::WriteAck,                 Unary,           Blocking, Gated, Finite)  \
    X(TombstoneAtBatch,      tombstone_at_batch,       api::TombstoneAtBatchRequest, api::BatchResponse,            Unary,           Blocking, Gated, Finite)
// clang-format on
