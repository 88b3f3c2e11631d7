// Replay of committed transactions at open: the whole log, or from a log position (a byte
// offset into all segments laid end to end in number order).
#pragma once

#include <cstdint>
#include <functional>

#include "core/error.h"
#include "core/file.h"
#include "wal/reader.h"

namespace orvanel::wal {

// Target of the log's events: replay's, and those of the store's open and checkpoint.
inline constexpr const char* kWalTarget = "orvanel_grpc::real_engine::wal";

// Receives each replayed transaction once, in log order; an error stops the replay. The
// payloads are views into the replay's read buffer, good for the call only: copy the
// transaction (a copy owns its payloads) to keep anything.
using ApplyFn = std::function<Status(const ReplayedTx&)>;

// Both replays return the number of transactions applied. Before anything is read, the
// segments' numbering is checked (check_segment_numbering): a gap, or an empty segment before a
// non-empty one, fails the replay with a Wal error naming it, and nothing is cut.
//
// A damaged record (torn, oversized delta, bad magic) ends what is read of its segment:
// - when no complete record follows it, in that segment or a later one, it is the log's torn
//   tail: the segment is cut back to the end of the last good record, a WARN "wal: cut damaged
//   segment tail" names the segment, the offset and the bytes cut, and the replay goes on with
//   the next segment (which holds nothing complete);
// - when a complete record follows it, nothing is cut and the replay fails with a Wal error
//   naming the damaged record's segment and offset and the follower's, since cutting would drop
//   committed transactions (a crash leaves no torn record before a later segment's records: see
//   Wal::commit).
// A plain read error stops the replay with Io and changes nothing.
Result<uint64_t> replay_wal_full(const fs::Path& folder, const ApplyFn& apply);

// Skips whole segments that end at or before `position`, starts inside the segment that holds
// it, and reads every later segment from its start.
Result<uint64_t> replay_wal_tail(const fs::Path& folder, uint64_t position, const ApplyFn& apply);

// As ApplyFn, with the log position where the transaction starts.
using PositionedApplyFn = std::function<Status(const ReplayedTx&, uint64_t position)>;
// As replay_wal_tail, handing each transaction's position along, for a reader that must leave
// the log as it is (the indexes read it after the store's replay has made it whole): a damaged
// record fails the read with a Wal error naming it, and nothing is cut.
Result<uint64_t> read_wal_tail_at(const fs::Path& folder, uint64_t position, const PositionedApplyFn& apply);

}  // namespace orvanel::wal
