// Replies of the record, transaction, database, bulk, batch, count and admin RPCs, and the
// pure rules that fill them from what the engine operations return.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/replies_bytes.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/record.h"
#include "engine/values.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

// Reply of ten write RPCs; a failure is a status, so a sent WriteAck always has ok true.
struct WriteAck {
    bool ok = false;
    std::string message;
    static const wire::MessageTable& table();
    friend bool operator==(const WriteAck&, const WriteAck&) = default;
};

struct CreateRecordResponse {
    uint64_t rid = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const CreateRecordResponse&, const CreateRecordResponse&) = default;
};

// TruncateKind and DeleteByProperty.
struct DeletedCountResponse {
    uint64_t deleted = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const DeletedCountResponse&, const DeletedCountResponse&) = default;
};

// BeginTransaction answers with the shared TxHandle.
using TxHandle = wire::TxHandle;

struct BulkInsertResponse {
    uint64_t inserted = 0;
    uint64_t acknowledged = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const BulkInsertResponse&, const BulkInsertResponse&) = default;
};

// One per record InsertStream created; the same wire shape as BulkInsertResponse.
struct InsertStreamAck {
    uint64_t seq = 0;
    uint64_t rid = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const InsertStreamAck&, const InsertStreamAck&) = default;
};

struct BulkCreateFailure {
    uint64_t index = 0;  // 0-based position in the request stream
    std::string error;
    static const wire::MessageTable& table();
    friend bool operator==(const BulkCreateFailure&, const BulkCreateFailure&) = default;
};

struct BulkCreateResponse {
    uint64_t created = 0;
    std::vector<uint64_t> rids;
    std::vector<BulkCreateFailure> failures;
    uint64_t elapsed_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const BulkCreateResponse&, const BulkCreateResponse&) = default;
};

// TombstoneAtBatch and BulkAttachEmbeddings.
struct BatchResponse {
    uint64_t applied = 0;
    std::vector<uint64_t> rejected_rids;
    static const wire::MessageTable& table();
    friend bool operator==(const BatchResponse&, const BatchResponse&) = default;
};

struct CountRecordsResponse {
    uint64_t count = 0;
    uint64_t elapsed_micros = 0;
    int32_t source = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const CountRecordsResponse&, const CountRecordsResponse&) = default;
};

struct PingResponse {
    std::string server_version;
    std::string git_sha;
    uint32_t server_protocol_major = 0;
    uint32_t server_protocol_minor = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const PingResponse&, const PingResponse&) = default;
};

struct GetServerInfoResponse {
    std::string version;
    uint64_t uptime_ms = 0;
    uint64_t reserved_count = 0;
    std::string engine;
    static const wire::MessageTable& table();
    friend bool operator==(const GetServerInfoResponse&, const GetServerInfoResponse&) = default;
};

struct ListDatabasesResponse {
    std::vector<std::string> names;
    static const wire::MessageTable& table();
    friend bool operator==(const ListDatabasesResponse&, const ListDatabasesResponse&) = default;
};

// ---- engine values ---------------------------------------------------------------------

using engine::CountSource;
using CountOutcome = engine::CountResult;
using engine::ServerInfo;
using engine::BulkCreateOutcome;


// ---- filling rules ---------------------------------------------------------------------

inline constexpr std::string_view kServerVersion = "0.1.0";
inline constexpr std::string_view kGitSha = "unknown";
inline constexpr uint32_t kDefaultProtocolMajor = 1;

// ok true, no message: the reply of every WriteAck RPC but YDocApplyUpdate.
WriteAck write_ack();
// "ydoc_apply_update: blob_ulid=<32 hex digits> update_seq=<n> state_vector_bytes=<n>".
WriteAck ydoc_apply_update_ack(U128 blob_ulid, uint64_t update_seq, uint64_t state_vector_bytes);

// inserted and acknowledged both carry the engine's count.
BulkInsertResponse bulk_insert_reply(uint64_t inserted);

// Numbers the acknowledgements of one InsertStream call: 1 for the first created record,
// then 2, 3, ...; one counter per call.
class InsertStreamSequencer {
public:
    InsertStreamAck ack(Rid rid) { return InsertStreamAck{++count_, rid.raw()}; }

private:
    uint64_t count_ = 0;
};

// The item loop of BulkCreateNodes, BulkCreateEdges and BulkCreateRecords: one call per
// item, in stream order, numbering items from 0; a refused item carries the error's display
// text and the loop goes on.
class BulkCreateCollector {
public:
    void add(const Result<Rid>& created);
    BulkCreateOutcome finish(std::chrono::nanoseconds elapsed);

private:
    uint64_t next_index_ = 0;
    BulkCreateOutcome outcome_;
};

// created is always the number of rids.
BulkCreateResponse bulk_create_reply(BulkCreateOutcome outcome);

// BulkCreateVectorBlobs' per-item check: "vector payload must be non-empty" first, then
// "BulkCreateVectorBlobs requires RecordKind::VectorBlob, got <Kind>"; nullopt passes.
std::optional<std::string> vector_blob_item_refusal(RecordKind kind, size_t vector_len);

// TombstoneAtBatch: applied = items in the request minus rejected rids, never below 0.
BatchResponse tombstone_batch_reply(size_t item_count, std::span<const Rid> rejected);
// BulkAttachEmbeddings: the engine's accepted count and refused target rids.
BatchResponse attach_embeddings_reply(uint64_t accepted, std::span<const Rid> rejected);

CountRecordsResponse count_records_reply(const CountOutcome& outcome);

// The handler's configured major, or 1.
uint32_t server_protocol_major(std::optional<uint32_t> configured);
// "protocol major mismatch: client=<c> server=<s>" when the client sent a non-zero major
// that differs from the server's (the call fails with FailedPrecondition); else nullopt.
std::optional<std::string> ping_protocol_mismatch(uint32_t client_major, uint32_t server_major);
PingResponse ping_reply(uint32_t server_major);

GetServerInfoResponse server_info_reply(const ServerInfo& info);
ListDatabasesResponse list_databases_reply(std::vector<std::string> names);

}  // namespace orvanel::api
