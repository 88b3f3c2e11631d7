// The 47 methods of orvanel.v1.Orvanel: paths, call kinds and message names, in service order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvanel::rpc {

enum class Method : uint8_t {
    Ping,
    GetServerInfo,
    ListDatabases,
    CreateDatabase,
    DropDatabase,
    LookupByRid,
    CreateRecord,
    UpdateRecord,
    DeleteRecord,
    BulkInsert,
    InsertStream,
    BeginTransaction,
    CommitTransaction,
    RollbackTransaction,
    Traverse,
    AnnSearch,
    StreamEpisodes,
    PublishIntent,
    RecordEpisode,
    GetCoChangeContext,
    GetEpisodeChain,
    BulkCreateNodes,
    BulkCreateEdges,
    BulkCreateVectorBlobs,
    BulkCreateRecords,
    TombstoneVectorBlob,
    SessionHandshake,
    Heartbeat,
    FleetStatus,
    Subscribe,
    GetNodeState,
    AcquireLease,
    RenewLease,
    ReleaseLease,
    YDocGet,
    YDocApplyUpdate,
    YDocSubscribe,
    ResolveConflict,
    QueryEpisodes,
    CountRecords,
    FindByProperty,
    GetTimeline,
    BulkAttachEmbeddings,
    DeleteByProperty,
    TruncateKind,
    TombstoneAt,
    TombstoneAtBatch
};
inline constexpr size_t kMethodCount = 47;

enum class CallKind : uint8_t { Unary, ServerStreaming, ClientStreaming, Bidirectional };

struct MethodInfo {
    Method method;
    std::string_view name;
    std::string_view path;  // "/orvanel.v1.Orvanel/" + name
    CallKind kind;
    std::string_view request;  // request message (or stream item) name
    std::string_view reply;    // reply message (or stream item) name
    // The operation answers from memory and never waits on the disk or on a lock held
    // across I/O: it may run on the cheap lane instead of queueing for a blocking thread.
    bool from_memory = false;
};

const std::array<MethodInfo, kMethodCount>& method_table();
inline const MethodInfo& method_info(Method m) { return method_table()[static_cast<size_t>(m)]; }

// Exact, case-sensitive match of a request path (any query already stripped).
std::optional<Method> match_path(std::string_view path);
// The path part of a request target: everything before the first '?'.
std::string_view strip_query(std::string_view target);

}  // namespace orvanel::rpc
