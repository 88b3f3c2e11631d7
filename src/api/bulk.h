// Requests, replies and conversions of the bulk and stream writers (BulkInsert, InsertStream,
// BulkCreateNodes, BulkCreateEdges, BulkCreateVectorBlobs, BulkCreateRecords,
// BulkAttachEmbeddings). BulkInsert's item is CreateRequest and InsertStream's is
// wire::GraphRecord; BulkAttachEmbeddings answers with the shared BatchResponse. Every item with
// a header goes through the one record-header conversion, so the refusal texts are those of
// CreateRecord.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/common.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/record.h"
#include "engine/values.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

struct NodeCreateRequest {
    std::optional<wire::RecordHeaderMsg> header;
    Bytes body;
    static const wire::MessageTable& table();
    friend bool operator==(const NodeCreateRequest&, const NodeCreateRequest&) = default;
};

struct EdgeCreateRequest {
    std::optional<wire::RecordHeaderMsg> header;
    Bytes body;
    uint64_t stream_index = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const EdgeCreateRequest&, const EdgeCreateRequest&) = default;
};

struct VectorBlobCreateRequest {
    std::optional<wire::RecordHeaderMsg> header;
    Bytes body;
    Bytes vector_le_f32;  // 32-bit floats, little-endian; any length decodes
    static const wire::MessageTable& table();
    friend bool operator==(const VectorBlobCreateRequest&, const VectorBlobCreateRequest&) = default;
};

struct RecordCreateRequest {
    std::optional<wire::RecordHeaderMsg> header;
    Bytes body;
    std::vector<wire::Property> properties;
    uint64_t stream_index = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const RecordCreateRequest&, const RecordCreateRequest&) = default;
};

struct BulkEmbeddingItem {
    uint64_t target_rid = 0;
    std::vector<float> vector;
    static const wire::MessageTable& table();
    friend bool operator==(const BulkEmbeddingItem&, const BulkEmbeddingItem&) = default;
};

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

// The reply of the four BulkCreate RPCs.
struct BulkCreateResponse {
    uint64_t created = 0;
    std::vector<uint64_t> rids;
    std::vector<BulkCreateFailure> failures;
    uint64_t elapsed_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const BulkCreateResponse&, const BulkCreateResponse&) = default;
};

// ---- engine values ---------------------------------------------------------------------

using engine::BulkCreateOutcome;
using engine::EmbeddingInput;
using engine::RecordInput;
using engine::VectorBlobInput;

// ---- conversions -----------------------------------------------------------------------

// BulkInsert, InsertStream, BulkCreateNodes and BulkCreateEdges read the header and the body
// only; the body is moved.
Converted<RecordInput> convert_record_input(const std::optional<wire::RecordHeaderMsg>& header, Bytes body);

// The header's refusals, then the first property refusal.
Converted<engine::CreateRecordInput> convert_record_create_request(RecordCreateRequest request);

// The header's refusals, then "vector_le_f32 length must be a multiple of 4"; the bytes become
// little-endian 32-bit floats (an empty vector passes: the engine judges it).
Converted<VectorBlobInput> convert_vector_blob_request(VectorBlobCreateRequest request);

// Refuses nothing: the target and the vector pass as sent.
EmbeddingInput convert_embedding_item(BulkEmbeddingItem item);

// ---- filling rules ---------------------------------------------------------------------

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

// BulkAttachEmbeddings: the engine's accepted count and refused target rids.
BatchResponse attach_embeddings_reply(uint64_t accepted, std::span<const Rid> rejected);

}  // namespace orvanel::api
