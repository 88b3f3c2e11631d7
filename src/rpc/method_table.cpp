#include "rpc/method_table.h"

namespace orvanel::rpc {

const std::array<MethodInfo, kMethodCount>& method_table() {
    static constexpr std::array<MethodInfo, kMethodCount> table = {
        MethodInfo{Method::Ping, "Ping", "/orvanel.v1.Orvanel/Ping", CallKind::Unary, "PingRequest", "PingResponse", true},
        MethodInfo{Method::GetServerInfo, "GetServerInfo", "/orvanel.v1.Orvanel/GetServerInfo", CallKind::Unary, "EmptyRequest", "GetServerInfoResponse", true},
        MethodInfo{Method::ListDatabases, "ListDatabases", "/orvanel.v1.Orvanel/ListDatabases", CallKind::Unary, "EmptyRequest", "ListDatabasesResponse", true},
        MethodInfo{Method::CreateDatabase, "CreateDatabase", "/orvanel.v1.Orvanel/CreateDatabase", CallKind::Unary, "DatabaseName", "WriteAck"},
        MethodInfo{Method::DropDatabase, "DropDatabase", "/orvanel.v1.Orvanel/DropDatabase", CallKind::Unary, "DatabaseName", "WriteAck"},
        MethodInfo{Method::LookupByRid, "LookupByRid", "/orvanel.v1.Orvanel/LookupByRid", CallKind::Unary, "RidRequest", "GraphRecord"},
        MethodInfo{Method::CreateRecord, "CreateRecord", "/orvanel.v1.Orvanel/CreateRecord", CallKind::Unary, "CreateRequest", "CreateRecordResponse"},
        MethodInfo{Method::UpdateRecord, "UpdateRecord", "/orvanel.v1.Orvanel/UpdateRecord", CallKind::Unary, "UpdateRequest", "WriteAck"},
        MethodInfo{Method::DeleteRecord, "DeleteRecord", "/orvanel.v1.Orvanel/DeleteRecord", CallKind::Unary, "DeleteRequest", "WriteAck"},
        MethodInfo{Method::BulkInsert, "BulkInsert", "/orvanel.v1.Orvanel/BulkInsert", CallKind::ClientStreaming, "CreateRequest", "BulkInsertResponse"},
        MethodInfo{Method::InsertStream, "InsertStream", "/orvanel.v1.Orvanel/InsertStream", CallKind::Bidirectional, "GraphRecord", "BulkInsertResponse"},
        MethodInfo{Method::BeginTransaction, "BeginTransaction", "/orvanel.v1.Orvanel/BeginTransaction", CallKind::Unary, "EmptyRequest", "CreateRecordResponse"},
        MethodInfo{Method::CommitTransaction, "CommitTransaction", "/orvanel.v1.Orvanel/CommitTransaction", CallKind::Unary, "TxHandle", "WriteAck"},
        MethodInfo{Method::RollbackTransaction, "RollbackTransaction", "/orvanel.v1.Orvanel/RollbackTransaction", CallKind::Unary, "TxHandle", "WriteAck"},
        MethodInfo{Method::Traverse, "Traverse", "/orvanel.v1.Orvanel/Traverse", CallKind::Unary, "TraversalRequest", "TraverseResponse"},
        MethodInfo{Method::AnnSearch, "AnnSearch", "/orvanel.v1.Orvanel/AnnSearch", CallKind::Unary, "AnnRequest", "AnnSearchResponse"},
        MethodInfo{Method::StreamEpisodes, "StreamEpisodes", "/orvanel.v1.Orvanel/StreamEpisodes", CallKind::ServerStreaming, "EpisodeFilter", "EpisodeStreamItem"},
        MethodInfo{Method::PublishIntent, "PublishIntent", "/orvanel.v1.Orvanel/PublishIntent", CallKind::Unary, "Intent", "PublishIntentResponse"},
        MethodInfo{Method::RecordEpisode, "RecordEpisode", "/orvanel.v1.Orvanel/RecordEpisode", CallKind::Unary, "RecordEpisodeRequest", "RecordEpisodeResponse"},
        MethodInfo{Method::GetCoChangeContext, "GetCoChangeContext", "/orvanel.v1.Orvanel/GetCoChangeContext", CallKind::Unary, "CoChangeRequest", "CoChangeResponse"},
        MethodInfo{Method::GetEpisodeChain, "GetEpisodeChain", "/orvanel.v1.Orvanel/GetEpisodeChain", CallKind::ServerStreaming, "EpisodeChainRequest", "EpisodeChainItem"},
        MethodInfo{Method::BulkCreateNodes, "BulkCreateNodes", "/orvanel.v1.Orvanel/BulkCreateNodes", CallKind::ClientStreaming, "NodeCreateRequest", "BulkCreateResponse"},
        MethodInfo{Method::BulkCreateEdges, "BulkCreateEdges", "/orvanel.v1.Orvanel/BulkCreateEdges", CallKind::ClientStreaming, "EdgeCreateRequest", "BulkCreateResponse"},
        MethodInfo{Method::BulkCreateVectorBlobs, "BulkCreateVectorBlobs", "/orvanel.v1.Orvanel/BulkCreateVectorBlobs", CallKind::ClientStreaming, "VectorBlobCreateRequest", "BulkCreateResponse"},
        MethodInfo{Method::BulkCreateRecords, "BulkCreateRecords", "/orvanel.v1.Orvanel/BulkCreateRecords", CallKind::ClientStreaming, "RecordCreateRequest", "BulkCreateResponse"},
        MethodInfo{Method::TombstoneVectorBlob, "TombstoneVectorBlob", "/orvanel.v1.Orvanel/TombstoneVectorBlob", CallKind::Unary, "VectorBlobRid", "WriteAck"},
        MethodInfo{Method::SessionHandshake, "SessionHandshake", "/orvanel.v1.Orvanel/SessionHandshake", CallKind::Unary, "SessionHandshakeRequest", "SessionHandshakeResponse"},
        MethodInfo{Method::Heartbeat, "Heartbeat", "/orvanel.v1.Orvanel/Heartbeat", CallKind::Unary, "HeartbeatRequest", "HeartbeatResponse"},
        MethodInfo{Method::FleetStatus, "FleetStatus", "/orvanel.v1.Orvanel/FleetStatus", CallKind::Unary, "EmptyRequest", "FleetStatusResponse"},
        MethodInfo{Method::Subscribe, "Subscribe", "/orvanel.v1.Orvanel/Subscribe", CallKind::ServerStreaming, "SubscribeRequest", "SubscribeEvent"},
        MethodInfo{Method::GetNodeState, "GetNodeState", "/orvanel.v1.Orvanel/GetNodeState", CallKind::Unary, "NodeStateRequest", "NodeStateResponse"},
        MethodInfo{Method::AcquireLease, "AcquireLease", "/orvanel.v1.Orvanel/AcquireLease", CallKind::Unary, "AcquireLeaseRequest", "LeaseResponse"},
        MethodInfo{Method::RenewLease, "RenewLease", "/orvanel.v1.Orvanel/RenewLease", CallKind::Unary, "RenewLeaseRequest", "LeaseResponse"},
        MethodInfo{Method::ReleaseLease, "ReleaseLease", "/orvanel.v1.Orvanel/ReleaseLease", CallKind::Unary, "ReleaseLeaseRequest", "WriteAck"},
        MethodInfo{Method::YDocGet, "YDocGet", "/orvanel.v1.Orvanel/YDocGet", CallKind::Unary, "YDocGetRequest", "YDocGetResponse"},
        MethodInfo{Method::YDocApplyUpdate, "YDocApplyUpdate", "/orvanel.v1.Orvanel/YDocApplyUpdate", CallKind::Unary, "YDocApplyUpdateRequest", "WriteAck"},
        MethodInfo{Method::YDocSubscribe, "YDocSubscribe", "/orvanel.v1.Orvanel/YDocSubscribe", CallKind::ServerStreaming, "YDocSubscribeRequest", "YDocUpdateEvent"},
        MethodInfo{Method::ResolveConflict, "ResolveConflict", "/orvanel.v1.Orvanel/ResolveConflict", CallKind::Unary, "ResolveConflictRequest", "ResolveConflictResponse"},
        MethodInfo{Method::QueryEpisodes, "QueryEpisodes", "/orvanel.v1.Orvanel/QueryEpisodes", CallKind::ServerStreaming, "QueryEpisodesRequest", "EpisodeStreamItem"},
        MethodInfo{Method::CountRecords, "CountRecords", "/orvanel.v1.Orvanel/CountRecords", CallKind::Unary, "CountRecordsRequest", "CountRecordsResponse"},
        MethodInfo{Method::FindByProperty, "FindByProperty", "/orvanel.v1.Orvanel/FindByProperty", CallKind::ServerStreaming, "FindByPropertyRequest", "GraphRecord"},
        MethodInfo{Method::GetTimeline, "GetTimeline", "/orvanel.v1.Orvanel/GetTimeline", CallKind::Unary, "GetTimelineRequest", "GetTimelineResponse"},
        MethodInfo{Method::BulkAttachEmbeddings, "BulkAttachEmbeddings", "/orvanel.v1.Orvanel/BulkAttachEmbeddings", CallKind::ClientStreaming, "BulkEmbeddingItem", "BatchResponse"},
        MethodInfo{Method::DeleteByProperty, "DeleteByProperty", "/orvanel.v1.Orvanel/DeleteByProperty", CallKind::Unary, "DeleteByPropertyRequest", "CreateRecordResponse"},
        MethodInfo{Method::TruncateKind, "TruncateKind", "/orvanel.v1.Orvanel/TruncateKind", CallKind::Unary, "TruncateKindRequest", "CreateRecordResponse"},
        MethodInfo{Method::TombstoneAt, "TombstoneAt", "/orvanel.v1.Orvanel/TombstoneAt", CallKind::Unary, "TombstoneAtRequest", "WriteAck"},
        MethodInfo{Method::TombstoneAtBatch, "TombstoneAtBatch", "/orvanel.v1.Orvanel/TombstoneAtBatch", CallKind::Unary, "TombstoneAtBatchRequest", "BatchResponse"},
    };
    return table;
}

namespace {
constexpr std::string_view kPrefix = "/orvanel.v1.Orvanel/";
constexpr size_t kMinPath = 24, kMaxPath = 41;

// Methods grouped by path length, so a match compares only candidates of the same length.
struct LengthIndex {
    std::array<std::array<int8_t, kMethodCount>, kMaxPath + 1> by_len{};
    std::array<uint8_t, kMaxPath + 1> count{};
    constexpr LengthIndex(const std::array<MethodInfo, kMethodCount>& t) {
        for (size_t i = 0; i < t.size(); ++i) {
            size_t len = t[i].path.size();
            by_len[len][count[len]++] = static_cast<int8_t>(i);
        }
    }
};
}  // namespace

std::optional<Method> match_path(std::string_view path) {
    static const LengthIndex index(method_table());
    if (path.size() < kMinPath || path.size() > kMaxPath) return std::nullopt;
    if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    const auto& table = method_table();
    for (uint8_t i = 0; i < index.count[path.size()]; ++i) {
        const MethodInfo& m = table[static_cast<size_t>(index.by_len[path.size()][i])];
        if (m.path == path) return m.method;
    }
    return std::nullopt;
}

std::string_view strip_query(std::string_view target) {
    size_t q = target.find('?');
    return q == std::string_view::npos ? target : target.substr(0, q);
}

}  // namespace orvanel::rpc
