// Single-record writes and look-ups over one open database: create, create with typed
// properties, look-up, update and delete. Each write keeps the counters, the property index,
// the read-view, the node-UUID map and the vector index in step with the record store; while a
// transaction is open in the database, creates, updates and deletes are buffered instead
// (transactions.h).
#pragma once

#include <optional>

#include "core/error.h"
#include "core/ids.h"
#include "core/properties.h"
#include "core/record.h"
#include "engine/file/database.h"
#include "engine/queries.h"
#include "engine/values.h"

namespace orvanel::engine {

// Writer label of every engine write.
inline constexpr std::string_view kEngineWriter = "engine";

// A new record with the client's body. The store chooses the id (the header's rid is never
// used); inside an open transaction the create is buffered and a provisional id is returned.
Result<Rid> create_record(Database& db, const RecordHeader& header, Bytes body);

// As create_record, with typed properties in a blob in front of the body. Properties on an
// EdgeSegment or VectorBlob are refused (Codec) before anything is written. A Node's first
// "id" property, when a non-empty text, is registered as its UUID under the record's id (for
// a buffered create: at the commit, under the id the commit gives it). Without properties the
// client's body becomes the stored body as it is, uncopied.
Result<Rid> create_record_with_properties(Database& db, CreateRecordInput input);

// The live record with its client body and properties; nullopt when never written or deleted
// (provisional ids included). A damaged property blob is returned as its Codec error.
Result<std::optional<StoredRecord>> lookup_by_rid(const Database& db, Rid rid);

// Replaces the body (a blob of the old body is not kept) and restarts validity at now.
// RecordNotFound for a record that is absent or deleted. Buffered inside a transaction.
Status update_record(Database& db, Rid rid, Bytes body);

// Marks the record deleted and lowers its kind's count (once: a second delete of the same
// record succeeds without counting); a vector indexed under its id is no longer found.
// RecordNotFound for an id never written, or written by a call that has not made it live yet.
// Buffered inside a transaction, without looking the record up; a provisional id instead takes
// its create back out of the open transaction, and one that names no create of it is
// RecordNotFound at once.
Status delete_record(Database& db, Rid rid);

}  // namespace orvanel::engine
