// The database's one transaction (begin, commit, rollback) and the bulk insert. A commit applies
// the buffered deletes one by one, then writes the buffered creates and updates as one log
// transaction with one sync; a bulk insert writes its whole list that way at once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "core/record.h"
#include "engine/file/database.h"
#include "engine/values.h"

namespace orvanel::engine {

inline constexpr std::string_view kConcurrentTxText =
    "concurrent transactions not supported; commit or rollback the open tx first";

// Opens the database's transaction and yields its id (1 for the first after the open).
// Codec kConcurrentTxText while one is open; the id counter then does not move.
Result<uint64_t> begin_transaction(Database& db);

// Ends the open transaction (succeeds at once without one) and applies it: each buffered delete
// as its own write (one of a record already gone is skipped), then every buffered create and
// update in one batch under the updated records' locks; an update of a record deleted in the
// transaction or meanwhile is dropped. Only a failed write fails the commit: deletes applied
// before it stay, everything after it is discarded.
Status commit_transaction(Database& db);

// Discards the open transaction, if any.
Status rollback_transaction(Database& db);

// Writes every record as a new record (a rid in a header is never used) in one log transaction,
// whether or not a transaction is open; ids in input order. Nothing is written on failure.
Result<std::vector<Rid>> bulk_insert(Database& db, std::vector<RecordInput> records);

}  // namespace orvanel::engine
