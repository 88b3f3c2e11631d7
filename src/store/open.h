// Bringing a database's record store up: log, page cache and manager, then the record index
// from its snapshot, the snapshot plus the log tail, or a full replay of the log.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "core/file.h"
#include "store/record_store.h"

namespace orvanel::store {

// The page manager's database id: every store has a cache of its own.
inline constexpr const char* kPageDatabaseId = "_default";
inline constexpr uint32_t kStorePageSize = 65'536;

struct OpenedRecordStore {
    std::shared_ptr<WalBackedRecordStore> store;
    // True when any part of the log was replayed: the snapshot wants a refresh (a checkpoint
    // once start-up is over). The open itself never writes a snapshot.
    bool refresh_pending = false;
};

// Creates both folders when missing, opens the log, builds a cache of
// max(64, page_cache_bytes / 65536) pages and the page manager over `paged_folder`, then loads
// the index:
// - no snapshot, or one that cannot be used (WARN with the error): full replay;
// - snapshot high-water S = log high-water O: the snapshot alone (INFO), not pending;
// - S < O: the snapshot, then the log from S (two INFO events); when no record can be read at
//   S, WARN "record-index snapshot position is not at a readable WAL record; replaying full
//   WAL" and a full replay instead (a tail replay would cut the log there);
// - S > O: the log has lost acknowledged writes (the checkpoint's position is always synced
//   log); the open fails with a Wal error naming the snapshot and the log's last segment.
// A gap in the segments' numbering, or an empty segment before a non-empty one, fails the open
// first (wal::check_segment_numbering). A replay failure fails the open.
Result<OpenedRecordStore> open_record_store(const fs::Path& wal_folder, const fs::Path& paged_folder,
                                            uint64_t page_cache_bytes, RecordStoreOptions options = {});

}  // namespace orvanel::store
