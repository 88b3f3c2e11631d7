// Graph questions answered from the database's read-view, then the reached records read from
// the record store: one-hop neighbours, and breadth-first walks with optional statistics.
#pragma once

#include <vector>

#include "core/error.h"
#include "engine/file/database.h"
#include "engine/queries.h"
#include "engine/values.h"

namespace orvanel::engine {

// The one-hop out-neighbours of the start at as_of (at most `limit`), snapshot edges first,
// one entry per edge: each neighbour's header and client body (its properties are not
// returned). Neighbours not visible at as_of, or whose record is absent, are left out; a read
// or decode error fails.
Result<std::vector<StoredRecord>> traverse(Database& db, const TraversalQuery& query);

// A walk between min_hops and max_hops (0 taken as 1) in the query's direction; one record
// per reached node that still reads, with the edge that reached it and its hop, and the
// statistics when explain is set. A reached node not visible at as_of is neither returned nor
// walked through. A read or decode error fails the walk.
Result<WalkResult> traverse_walk(Database& db, const TraversalQuery& query);

}  // namespace orvanel::engine
