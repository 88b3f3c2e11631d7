// The 47 operations of the service as one list: X(Method, operation, request type, reply type,
// call kind). Stream kinds name their item types. Expanded by the Service interface and by the
// dispatcher that binds each method to its operation.
#pragma once

#include "api/replies.h"
#include "api/requests.h"

#define ORVANEL_SERVICE_METHODS(X)                                                                      \
    X(Ping, ping, api::PingRequest, api::PingResponse, Unary)                                           \
    X(GetServerInfo, get_server_info, wire::EmptyRequest, api::GetServerInfoResponse, Unary)            \
    X(ListDatabases, list_databases, wire::EmptyRequest, api::ListDatabasesResponse, Unary)             \
    X(CreateDatabase, create_database, api::DatabaseName, api::WriteAck, Unary)                         \
    X(DropDatabase, drop_database, api::DatabaseName, api::WriteAck, Unary)                             \
    X(LookupByRid, lookup_by_rid, api::RidRequest, wire::GraphRecord, Unary)                            \
    X(CreateRecord, create_record, api::CreateRequest, api::CreateRecordResponse, Unary)                \
    X(UpdateRecord, update_record, api::UpdateRequest, api::WriteAck, Unary)                            \
    X(DeleteRecord, delete_record, api::DeleteRequest, api::WriteAck, Unary)                            \
    X(BulkInsert, bulk_insert, api::CreateRequest, api::BulkInsertResponse, ClientStreaming)            \
    X(InsertStream, insert_stream, wire::GraphRecord, api::BulkInsertResponse, Bidirectional)           \
    X(BeginTransaction, begin_transaction, wire::EmptyRequest, api::CreateRecordResponse, Unary)        \
    X(CommitTransaction, commit_transaction, wire::TxHandle, api::WriteAck, Unary)                      \
    X(RollbackTransaction, rollback_transaction, wire::TxHandle, api::WriteAck, Unary)                  \
    X(Traverse, traverse, api::TraversalRequest, api::TraverseResponse, Unary)                          \
    X(AnnSearch, ann_search, api::AnnRequest, api::AnnSearchResponse, Unary)                            \
    X(StreamEpisodes, stream_episodes, api::EpisodeFilter, api::EpisodeStreamItem, ServerStreaming)     \
    X(PublishIntent, publish_intent, wire::Intent, api::PublishIntentResponse, Unary)                   \
    X(RecordEpisode, record_episode, api::RecordEpisodeRequest, api::RecordEpisodeResponse, Unary)      \
    X(GetCoChangeContext, get_co_change_context, api::CoChangeRequest, api::CoChangeResponse, Unary)    \
    X(GetEpisodeChain, get_episode_chain, api::EpisodeChainRequest, api::EpisodeChainItem,              \
      ServerStreaming)                                                                                  \
    X(BulkCreateNodes, bulk_create_nodes, api::NodeCreateRequest, api::BulkCreateResponse,              \
      ClientStreaming)                                                                                  \
    X(BulkCreateEdges, bulk_create_edges, api::EdgeCreateRequest, api::BulkCreateResponse,              \
      ClientStreaming)                                                                                  \
    X(BulkCreateVectorBlobs, bulk_create_vector_blobs, api::VectorBlobCreateRequest,                    \
      api::BulkCreateResponse, ClientStreaming)                                                         \
    X(BulkCreateRecords, bulk_create_records, api::RecordCreateRequest, api::BulkCreateResponse,        \
      ClientStreaming)                                                                                  \
    X(TombstoneVectorBlob, tombstone_vector_blob, api::VectorBlobRid, api::WriteAck, Unary)             \
    X(SessionHandshake, session_handshake, api::SessionHandshakeRequest, api::SessionHandshakeResponse, \
      Unary)                                                                                            \
    X(Heartbeat, heartbeat, api::HeartbeatRequest, api::HeartbeatResponse, Unary)                       \
    X(FleetStatus, fleet_status, wire::EmptyRequest, api::FleetStatusResponse, Unary)                   \
    X(Subscribe, subscribe, api::SubscribeRequest, api::SubscribeEvent, ServerStreaming)                \
    X(GetNodeState, get_node_state, api::NodeStateRequest, api::NodeStateResponse, Unary)               \
    X(AcquireLease, acquire_lease, api::AcquireLeaseRequest, api::LeaseResponse, Unary)                 \
    X(RenewLease, renew_lease, api::RenewLeaseRequest, api::LeaseResponse, Unary)                       \
    X(ReleaseLease, release_lease, api::ReleaseLeaseRequest, api::WriteAck, Unary)                      \
    X(YDocGet, ydoc_get, api::YDocGetRequest, api::YDocGetResponse, Unary)                              \
    X(YDocApplyUpdate, ydoc_apply_update, api::YDocApplyUpdateRequest, api::WriteAck, Unary)            \
    X(YDocSubscribe, ydoc_subscribe, api::YDocSubscribeRequest, api::YDocUpdateEvent, ServerStreaming)  \
    X(ResolveConflict, resolve_conflict, api::ResolveConflictRequest, api::ResolveConflictResponse,     \
      Unary)                                                                                            \
    X(QueryEpisodes, query_episodes, api::QueryEpisodesRequest, api::EpisodeStreamItem,                 \
      ServerStreaming)                                                                                  \
    X(CountRecords, count_records, api::CountRecordsRequest, api::CountRecordsResponse, Unary)          \
    X(FindByProperty, find_by_property, api::FindByPropertyRequest, wire::GraphRecord, ServerStreaming) \
    X(GetTimeline, get_timeline, api::GetTimelineRequest, api::GetTimelineResponse, Unary)              \
    X(BulkAttachEmbeddings, bulk_attach_embeddings, api::BulkEmbeddingItem, api::BatchResponse,         \
      ClientStreaming)                                                                                  \
    X(DeleteByProperty, delete_by_property, api::DeleteByPropertyRequest, api::CreateRecordResponse,    \
      Unary)                                                                                            \
    X(TruncateKind, truncate_kind, api::TruncateKindRequest, api::CreateRecordResponse, Unary)          \
    X(TombstoneAt, tombstone_at, api::TombstoneAtRequest, api::WriteAck, Unary)                         \
    X(TombstoneAtBatch, tombstone_at_batch, api::TombstoneAtBatchRequest, api::BatchResponse, Unary)
