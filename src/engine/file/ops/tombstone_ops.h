// Bulk deletes and time tombstones over a database's record store. They write straight
// through the store (an open transaction does not buffer them) and keep the per-kind counters
// (by the rule of index::counted_as_live), the vector index and the read-view's edges in step;
// each write and its counter change share one hold of the store's commit gate.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "core/record.h"
#include "core/request_memory.h"
#include "engine/file/database.h"
#include "engine/queries.h"
#include "engine/values.h"

namespace orvanel::engine {

inline constexpr std::string_view kTombstoneAtLabel = "engine_tombstone_at";
inline constexpr std::string_view kTombstoneAtBatchLabel = "engine_tombstone_at_batch";

// Deletes every live record of `kind`, one log transaction each; the number deleted. An error
// stops it part-way: what was deleted before stays deleted.
Result<uint64_t> truncate_kind(Database& db, RecordKind kind);

// Deletes the live records of the query's kind that carry the property with that value's key
// text. Every live record of the kind is read and decoded (the property index is not asked);
// one whose properties do not decode stays. The number deleted.
Result<uint64_t> delete_by_property(Database& db, const DeleteByPropertyQuery& query);

// Rewrites the record's header with invalid_at = `invalid_at` (a new frame, same id). Whether
// it was live (invalid_at open or after now). Its kind's counter drops when an open validity
// ends (whenever the end lies) and rises when an ended one is opened again; a record whose
// properties the maintenance prune may have dropped gets them back when its new end is within
// the horizon. RecordNotFound for an absent or deleted record.
Result<bool> tombstone_at(Database& db, Rid rid, int64_t invalid_at);

// What a batch refused for want of memory names: "TombstoneAtBatch: server request memory
// budget full (<limit> bytes); retry later".
inline constexpr std::string_view kTombstoneAtBatchRpc = "TombstoneAtBatch";

// The same for many records in one log transaction; the ids of the items whose record was not
// found, in input order. A record listed more than once is read and written once, at the last
// time given for it. The records are charged to `memory` with the copies their write makes
// before any is read; a batch that does not fit fails with ResourceExhausted. Any such failure,
// or a read error, fails the batch before anything is written.
Result<std::vector<Rid>> tombstone_at_batch(Database& db, std::span<const TombstoneItem> items,
                                            RequestMemory& memory = RequestMemory::process());

}  // namespace orvanel::engine
