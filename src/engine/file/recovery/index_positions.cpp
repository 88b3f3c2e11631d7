// Every index position on disk at or below the log's end.
#include "engine/file/recovery/index_positions.h"

#include <optional>
#include <utility>

#include "core/data_folder_names.h"
#include "index/count_snapshot.h"
#include "index/index_file.h"
#include "store/high_water.h"

namespace orvanel::engine {

namespace {

// Compares the WAL positions held by three manifests and the count snapshot with the log's end as
// measured on disk, and fails at the first one beyond it. The manifests arrive already read, while
// the snapshot is read and decoded here. A snapshot that is absent, unreadable or undecodable
// gives no position, which the check passes over.
std::optional<uint64_t> count_snapshot_position(const fs::Path& path) {
    if (!fs::path_exists(path)) return std::nullopt;
    auto bytes = index::read_count_snapshot_file(path, index::kCountSnapshotCap);
    if (!bytes) return std::nullopt;
    auto decoded = index::decode_count_snapshot(*bytes);
    if (!decoded) return std::nullopt;
    return decoded->wal_position;
}

}  // namespace

Status check_index_positions(const Database& db, const IndexManifests& manifests) {
    auto observed = store::wal_high_water(db.layout.wal);
    if (!observed) return {};
    const fs::Path& dir = db.layout.indexes;
    const std::pair<fs::Path, std::optional<uint64_t>> positions[] = {
        {dir / data_folder::kRidUuidManifestFile, index::manifest_position(manifests.node_ids)},
        {dir / data_folder::kEdgeAdjManifestFile, index::manifest_position(manifests.edges)},
        {dir / data_folder::kPropertyManifestFile, index::manifest_position(manifests.properties)},
        {dir / data_folder::kCountSnapshotFile, count_snapshot_position(dir / data_folder::kCountSnapshotFile)},
    };
    for (const auto& [file, position] : positions) {
        // Equality passes: with the log ending at 500, a position of 500 is level with it and 501
        // fails. The array's order decides which file the error names when several are past the
        // end.
        if (position && *position > *observed)
            return fail(store::log_lost_before(file, *position, db.layout.wal, *observed));
    }
    return {};
}

}  // namespace orvanel::engine
