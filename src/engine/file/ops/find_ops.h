// Finding the records of one kind whose typed properties hold a value: candidates from the
// property index when the time asked about is recent, from a walk of every record id
// otherwise, each candidate read and tested either way.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "engine/file/database.h"
#include "engine/file/settings.h"
#include "engine/find_reader.h"
#include "engine/queries.h"
#include "engine/values.h"

namespace orvanel::engine {

enum class FindSource : uint8_t { PropertyIndex, RecordWalk };

// Where a find takes its candidates. The record walk when the index cannot hold the pair (a
// value text over 256 bytes, a name too long to persist), for the all-time scope, and, with
// the RAM tier on, for times before now - hot_horizon (overlap: its from; otherwise as_of).
FindSource choose_find_source(const FindByPropertyQuery& query, const RamTierSettings& tier, int64_t now_micros);

// The matching records in ascending record-id order, at most `limit` (0: all). A read error
// fails the find; a record whose typed properties do not decode is left out. Uses the
// process-wide RAM-tier settings and the wall clock.
Result<std::vector<StoredRecord>> find_by_property(Database& db, const FindByPropertyQuery& query);
// The same with the settings and the time given.
Result<std::vector<StoredRecord>> find_by_property(Database& db, const FindByPropertyQuery& query,
                                                   const RamTierSettings& tier, int64_t now_micros);

// The same find in chunks (see engine/find_reader.h): the open chooses the source and fixes
// the highest candidate, and each chunk gathers its candidates from the source (the property
// index under its lock, or the record index under its own, held for the gather alone) and then
// reads them. The whole find is the one chunk of them all.
struct FindOpen {
    FindSource source = FindSource::PropertyIndex;
    FindCursor cursor;
};
FindOpen open_find(Database& db, const FindByPropertyQuery& query, const RamTierSettings& tier, int64_t now_micros);
Result<std::vector<StoredRecord>> find_chunk(Database& db, const FindByPropertyQuery& query, FindSource source,
                                             FindCursor& cursor, ChunkBound bound);

}  // namespace orvanel::engine
