// The WAL high-water: the log position every persisted index records.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/file.h"

namespace orvanel::store {

// The saturating sum of the sizes of the regular files whose extension is exactly "wal" in
// `folder` (directories, symbolic links and ".wal" itself do not count); 0 when the folder is
// missing. Io when the folder cannot be listed or a file measured.
Result<uint64_t> wal_high_water(const fs::Path& folder);

}  // namespace orvanel::store
