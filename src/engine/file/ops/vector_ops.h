// The vector operations over one open database: nearest-neighbour search at a time, bulk
// vector-blob creates in one log transaction, deleting a vector blob, and embeddings attached
// to existing records (held by the vector index alone).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "engine/file/database.h"
#include "engine/values.h"

namespace orvanel::engine {

inline constexpr std::string_view kNotVectorBlobText = "BulkCreateVectorBlobs requires RecordKind::VectorBlob, got ";

// At most k hits, nearest first, among the vectors whose record header copy is visible at
// as_of. A query of another length than the index's dimensions finds nothing.
std::vector<AnnHit> ann_search(const Database& db, std::span<const float> query, uint32_t k, int64_t as_of);

// Items with an empty vector, then items of another kind than VectorBlob, are refused (with
// their input index); the others are written as new records in one log transaction (a rid in
// a header is never used), counted, and their vectors indexed when they have the index's
// dimensions. The body is stored as given; the vector is indexed from the item, not the body.
// The elapsed time runs from `started`. A failed batch write is the operation's error.
Result<BulkCreateOutcome> bulk_create_vector_blobs(Database& db, std::vector<VectorBlobInput> items,
                                                   MonoClock::time_point started);

// Deletes the record (of any kind) and its vector: RecordNotFound for an id never written.
Status tombstone_vector_blob(Database& db, Rid rid);

// Indexes each vector under its target record's id with the record's stored header. Targets
// that are absent or deleted, and vectors that are empty or of another length, are listed;
// a read error ends the operation (earlier embeddings stay). No record is written.
Result<AttachOutcome> bulk_attach_embeddings(Database& db, std::span<const EmbeddingInput> items);

}  // namespace orvanel::engine
