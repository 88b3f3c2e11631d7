// The 47 methods of orvanel.v1.Orvanel in service order, each written once:
//   X(Method, operation, request type, reply type, call kind, lane)
// Stream kinds name their item types. Every per-method table is generated from this list: the
// Method enum and its rows (name, path, kind, message names, lane), the Service interface, the
// request decoders, the dispatcher's bindings and the request-counter labels. The types are
// tokens here: an expansion that uses them includes api/messages.h.
//
// The lane says where the operation may run: Inline (answers from memory at once, on gRPC's
// callback thread), Cheap (answers from memory, may take locks) or Blocking (may wait on the
// disk or on a lock held across I/O).
#pragma once

// clang-format off
#define ORVANEL_SERVICE_METHODS(X)                                                                                                             \
    X(Ping,                  ping,                     api::PingRequest,             api::PingResponse,             Unary,           Inline)   \
    X(GetServerInfo,         get_server_info,          wire::EmptyRequest,           api::GetServerInfoResponse,    Unary,           Inline)   \
    X(ListDatabases,         list_databases,           wire::EmptyRequest,           api::ListDatabasesResponse,    Unary,           Inline)   \
    X(CreateDatabase,        create_database,          api::DatabaseName,            api::WriteAck,                 Unary,           Blocking) \
    X(DropDatabase,          drop_database,            api::DatabaseName,            api::WriteAck,                 Unary,           Blocking) \
    X(LookupByRid,           lookup_by_rid,            api::RidRequest,              wire::GraphRecord,             Unary,           Blocking) \
    X(CreateRecord,          create_record,            api::CreateRequest,           api::CreateRecordResponse,     Unary,           Blocking) \
    X(UpdateRecord,          update_record,            api::UpdateRequest,           api::WriteAck,                 Unary,           Blocking) \
    X(DeleteRecord,          delete_record,            api::DeleteRequest,           api::WriteAck,                 Unary,           Blocking) \
    X(BulkInsert,            bulk_insert,              api::CreateRequest,           api::BulkInsertResponse,       ClientStreaming, Blocking) \
    X(InsertStream,          insert_stream,            wire::GraphRecord,            api::BulkInsertResponse,       Bidirectional,   Blocking) \
    X(BeginTransaction,      begin_transaction,        wire::EmptyRequest,           api::CreateRecordResponse,     Unary,           Blocking) \
    X(CommitTransaction,     commit_transaction,       wire::TxHandle,               api::WriteAck,                 Unary,           Blocking) \
    X(RollbackTransaction,   rollback_transaction,     wire::TxHandle,               api::WriteAck,                 Unary,           Blocking) \
    X(Traverse,              traverse,                 api::TraversalRequest,        api::TraverseResponse,         Unary,           Blocking) \
    X(AnnSearch,             ann_search,               api::AnnRequest,              api::AnnSearchResponse,        Unary,           Blocking) \
    X(StreamEpisodes,        stream_episodes,          api::EpisodeFilter,           api::EpisodeStreamItem,        ServerStreaming, Blocking) \
    X(PublishIntent,         publish_intent,           wire::Intent,                 api::PublishIntentResponse,    Unary,           Blocking) \
    X(RecordEpisode,         record_episode,           api::RecordEpisodeRequest,    api::RecordEpisodeResponse,    Unary,           Blocking) \
    X(GetCoChangeContext,    get_co_change_context,    api::CoChangeRequest,         api::CoChangeResponse,         Unary,           Blocking) \
    X(GetEpisodeChain,       get_episode_chain,        api::EpisodeChainRequest,     api::EpisodeChainItem,         ServerStreaming, Blocking) \
    X(BulkCreateNodes,       bulk_create_nodes,        api::NodeCreateRequest,       api::BulkCreateResponse,       ClientStreaming, Blocking) \
    X(BulkCreateEdges,       bulk_create_edges,        api::EdgeCreateRequest,       api::BulkCreateResponse,       ClientStreaming, Blocking) \
    X(BulkCreateVectorBlobs, bulk_create_vector_blobs, api::VectorBlobCreateRequest, api::BulkCreateResponse,       ClientStreaming, Blocking) \
    X(BulkCreateRecords,     bulk_create_records,      api::RecordCreateRequest,     api::BulkCreateResponse,       ClientStreaming, Blocking) \
    X(TombstoneVectorBlob,   tombstone_vector_blob,    api::VectorBlobRid,           api::WriteAck,                 Unary,           Blocking) \
    X(SessionHandshake,      session_handshake,        api::SessionHandshakeRequest, api::SessionHandshakeResponse, Unary,           Cheap)    \
    X(Heartbeat,             heartbeat,                api::HeartbeatRequest,        api::HeartbeatResponse,        Unary,           Cheap)    \
    X(FleetStatus,           fleet_status,             wire::EmptyRequest,           api::FleetStatusResponse,      Unary,           Cheap)    \
    X(Subscribe,             subscribe,                api::SubscribeRequest,        api::SubscribeEvent,           ServerStreaming, Blocking) \
    X(GetNodeState,          get_node_state,           api::NodeStateRequest,        api::NodeStateResponse,        Unary,           Blocking) \
    X(AcquireLease,          acquire_lease,            api::AcquireLeaseRequest,     api::LeaseResponse,            Unary,           Cheap)    \
    X(RenewLease,            renew_lease,              api::RenewLeaseRequest,       api::LeaseResponse,            Unary,           Cheap)    \
    X(ReleaseLease,          release_lease,            api::ReleaseLeaseRequest,     api::WriteAck,                 Unary,           Cheap)    \
    X(YDocGet,               ydoc_get,                 api::YDocGetRequest,          api::YDocGetResponse,          Unary,           Blocking) \
    X(YDocApplyUpdate,       ydoc_apply_update,        api::YDocApplyUpdateRequest,  api::WriteAck,                 Unary,           Blocking) \
    X(YDocSubscribe,         ydoc_subscribe,           api::YDocSubscribeRequest,    api::YDocUpdateEvent,          ServerStreaming, Blocking) \
    X(ResolveConflict,       resolve_conflict,         api::ResolveConflictRequest,  api::ResolveConflictResponse,  Unary,           Blocking) \
    X(QueryEpisodes,         query_episodes,           api::QueryEpisodesRequest,    api::EpisodeStreamItem,        ServerStreaming, Blocking) \
    X(CountRecords,          count_records,            api::CountRecordsRequest,     api::CountRecordsResponse,     Unary,           Blocking) \
    X(FindByProperty,        find_by_property,         api::FindByPropertyRequest,   wire::GraphRecord,             ServerStreaming, Blocking) \
    X(GetTimeline,           get_timeline,             api::GetTimelineRequest,      api::GetTimelineResponse,      Unary,           Blocking) \
    X(BulkAttachEmbeddings,  bulk_attach_embeddings,   api::BulkEmbeddingItem,       api::BatchResponse,            ClientStreaming, Blocking) \
    X(DeleteByProperty,      delete_by_property,       api::DeleteByPropertyRequest, api::CreateRecordResponse,     Unary,           Blocking) \
    X(TruncateKind,          truncate_kind,            api::TruncateKindRequest,     api::CreateRecordResponse,     Unary,           Blocking) \
    X(TombstoneAt,           tombstone_at,             api::TombstoneAtRequest,      api::WriteAck,                 Unary,           Blocking) \
    X(TombstoneAtBatch,      tombstone_at_batch,       api::TombstoneAtBatchRequest, api::BatchResponse,            Unary,           Blocking)
// clang-format on
