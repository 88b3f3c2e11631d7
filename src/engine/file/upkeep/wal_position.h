// The live WAL position source: what a manifest or snapshot writer records while writers run.
#pragma once

#include <memory>

#include "core/file.h"
#include "index/fast_path.h"
#include "store/record_store.h"

namespace orvanel::engine {

// Takes the store's commit gate exclusively, reads the WAL high-water of `wal_folder` and
// calls the capture with it, so that no committed write is missing its index appends at that
// position. The caller must not hold the gate. Fails with the high-water's error.
index::WalPositionSource live_wal_position(std::shared_ptr<store::WalBackedRecordStore> store, fs::Path wal_folder);

}  // namespace orvanel::engine
