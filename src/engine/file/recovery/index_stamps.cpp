// Stamping rebuilt indexes.
#include "engine/file/recovery/index_stamps.h"

#include <mutex>
#include <shared_mutex>

#include "index/fast_path.h"
#include "index/index_file.h"
#include "index/property_files.h"

namespace orvanel::engine {

// Writes the files that let an open take an index from disk, pairing the caller's WAL position
// with the size or content of the index in memory. The maps and counters must be complete before a
// call, since nothing here compares them with the records.
Status stamp_rid_uuid(const Database& db, uint64_t position) {
    db.rid_uuid_persistence->set_entry_count(db.read_view->node_uuid_count());
    ORVANEL_TRY(db.rid_uuid_persistence->write_manifest(index::at_wal_position(position)));
    return {};
}

Result<bool> stamp_edge_adj(const Database& db, uint64_t position) {
    // The flush is given no position, so this has to come before it.
    db.read_view->set_edge_adj_lsn(position);
    return db.read_view->flush_edge_adj_manifest();
}

PropertyStamp stamp_property_index(const Database& db, uint64_t position, bool snapshot) {
    index::PropertyIndex& p = *db.property_persistence;
    PropertyStamp out;
    {
        SharedLock lock(db.property_index.lock);
        out.entry_count = db.property_index.map.len();
    }
    p.set_entry_count(out.entry_count);
    if (auto written = p.write_manifest(out.entry_count, index::at_wal_position(position)); !written) {
        out.manifest = fail(written.error());
    }
    if (!snapshot) return out;
    // Encoded under the lock, written after it: writers wait for the lock, not for the disk.
    Result<std::vector<uint8_t>> bytes = [&] {
        // The lock is taken a second time, so a writer in between can leave the snapshot with a
        // different number of keys than `entry_count`.
        SharedLock lock(db.property_index.lock);
        return index::encode_property_snapshot(db.property_index.map);
    }();
    // An encoding error is returned as the snapshot's status, and the file on disk is not
    // replaced.
    out.snapshot = bytes ? fs::replace_file(p.snapshot_path(), *bytes) : fail(bytes.error());
    return out;
}

Status stamp_count_store(const Database& db, uint64_t position) {
    const index::CountSnapshot snapshot{.schema_ver = 1, .wal_position = position, .counters = db.counts->counts()};
    return index::CountStore::write_snapshot(snapshot, db.layout.indexes);
}

}  // namespace orvanel::engine
