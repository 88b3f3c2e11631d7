// The WAL high-water, the log position every persisted index records, and whether a recorded
// position is one a read of the log can start from.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.h"
#include "core/file.h"

namespace orvanel::store {

// The saturating sum of the sizes of the log's segments in `folder` (wal/segment_name.h: the
// files a replay reads, laid end to end in number order), so that a position is a place in
// what the replay reads; any other file counts for nothing, even one whose name ends in
// ".wal". 0 when the folder is missing. Io when the folder cannot be listed or a segment
// measured.
Result<uint64_t> wal_high_water(const fs::Path& folder);

// Why no complete log record can be read at `position` (a position that falls inside a
// record, or at a damaged one); nullopt when one can, or when nothing lies there. A read that
// starts elsewhere than at a record takes the bytes it meets for a damaged record.
std::optional<EngineError> wal_start_problem(const fs::Path& folder, uint64_t position);

// The failure of an open that finds `file` vouching for the log up to `position` while the log
// ends before it, at `observed`. Every position a durable file records was taken under the
// commit gate held exclusively, when every write below it had returned from its commit and so
// was synced: a log shorter than that has lost acknowledged writes (after a graceful stop, it is
// shorter than the stop left it), and replaying what is left would serve them undone, deletes
// among them. A Wal error naming the file and the log's last segment.
EngineError log_lost_before(const fs::Path& file, uint64_t position, const fs::Path& wal_folder, uint64_t observed);

}  // namespace orvanel::store
