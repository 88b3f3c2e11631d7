// Conversions of the items of the bulk and stream writers' request streams into the engine's
// inputs. Every item with a header goes through the one record-header conversion, so the
// refusal texts are those of CreateRecord.
#pragma once

#include "api/common.h"
#include "api/record.h"
#include "api/record_query.h"
#include "engine/values.h"

namespace orvanel::api {

using engine::EmbeddingInput;
using engine::RecordInput;
using engine::VectorBlobInput;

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

}  // namespace orvanel::api
