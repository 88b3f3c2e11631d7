// The durable points of the node-UUID, edge and property logs: their manifests moved on to the
// live WAL position, by the writes, the maintenance tick and the open.
#pragma once

#include "engine/file/database.h"

namespace orvanel::engine {

// The node-UUID, edge and property logs' manifests, each at the live WAL position: those whose
// group commit is due (enough appends wait), or with `now` every one whatever waits, so that
// the durable points move on with the log even for a log that gets no appends. A property
// index still being repaired writes none. Failures are logged. The caller keeps a drop out
// (run_unless_dropped) and holds no commit gate.
void commit_index_logs(Database& db, bool now);

// The writer's check after each write, cheap when nothing is due: commit_index_logs of what is
// due, never once a drop has begun (the manifests are files in the database's folder).
void commit_due_index_logs(Database& db);

}  // namespace orvanel::engine
