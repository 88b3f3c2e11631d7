// PropertyIndex: the persistence of a database's property index (the property log in its page
// bucket, "property_idx.manifest" and "property_idx.snapshot"), its open and recovery, and the
// indexing of a written record's typed properties.
//
// Lock order: the property lock (LockedPropertyMap::lock) before the handle's mutex and before
// the page layer. The log counters' mutex is never held across I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/file.h"
#include "core/properties.h"
#include "index/fast_path.h"
#include "index/index_file.h"
#include "index/log_counters.h"
#include "index/property_files.h"
#include "index/property_map.h"
#include "page/buckets.h"
#include "page/manager.h"

namespace orvanel::index {

// Appends since the last manifest above which a write is followed by a group commit.
inline constexpr uint32_t kPropertyGroupCommitAfter = 4095;

// Target of the property index's own log events.
inline constexpr std::string_view kPropertyLogTarget = "orvanel_grpc::real_engine::idx_property";

// One insert record to append.
struct PropertyLogEntry {
    uint8_t kind = 0;
    uint64_t rid = 0;
    std::string_view name;
    std::string_view key_text;
};

// What recovery rebuilt: the manifest it read, the map (whose log_end is `applied_end`), the
// end of the last log record applied and the end up to which the log (or the snapshot, then
// the log past it) held every record whole.
struct PropertyRecovered {
    PropertyIndexManifest manifest;
    PropertyMap map;
    uint64_t applied_end = 0;
    uint64_t whole_end = 0;
};

class PropertyIndex {
public:
    // Creates the indexes folder (and parents); a failure means no property persistence in
    // this process. Counters start at 0.
    static Result<std::shared_ptr<PropertyIndex>> create(const fs::Path& indexes_dir,
                                                         std::shared_ptr<page::PageManager> pages,
                                                         uint16_t bucket = page::kPropertyLogBucket);
    PropertyIndex(const fs::Path& indexes_dir, std::shared_ptr<page::PageManager> pages, uint16_t bucket);

    // Appends one insert record; returns its end. Callers hold the property lock exclusively
    // and record the end with PropertyMap::set_log_end along with their map insert, so that a
    // snapshot covers exactly what its map reflects. A name over 65,535 bytes fails with Codec
    // "property idx append: name len {n} exceeds u16" and writes nothing.
    Result<uint64_t> append(uint8_t kind, uint64_t rid, std::string_view name, std::string_view key_text);
    // The records back to back in one page-layer append; returns the end of the last. Refused
    // whole (as above) when any name is too long. An empty batch appends nothing and returns 0.
    // A page-layer failure marks the log as missing an append: no manifest vouches for it
    // until begin_rebuild().
    Result<uint64_t> append_batch(std::span<const PropertyLogEntry> entries);
    // Appends `records` insert records already encoded back to back (names within 65,535
    // bytes); returns the end of the last. As append_batch otherwise.
    Result<uint64_t> append_encoded(std::span<const uint8_t> bytes, uint32_t records);

    // entry_count: set by recovery and set_entry_count, +1 per record appended (log_end is
    // the map's to keep).
    LogState state() const { return log_.state(); }
    // After a rebuild of the map: its number of keys; clears appends_since_manifest.
    void set_entry_count(uint64_t entry_count) { log_.set_entry_count(entry_count); }
    // A rebuild that appends every live record's properties begins: earlier failed appends
    // no longer matter.
    void begin_rebuild() { log_.begin_rebuild(); }
    // After an open that did not trust the files (and after the stale baseline's recover, when
    // the engine takes one): appends now write the log anew from offset 0 over records that
    // the manifest and snapshot stand for, so both files go and the counters start at 0.
    void refuse();

    // Writes the manifest: the WAL position and the counters are taken inside `source` (so no
    // committed write is missing its appends), the page manager is flushed so the log is on
    // disk before a manifest vouches for it, and the file is replaced. A log missing a failed
    // append gets no manifest: the file is removed and Index "property_idx log missing a failed
    // append; manifest withheld until rebuild" is returned. The caller holds neither the
    // commit gate nor the property lock: writers hold the gate while they wait for the lock.
    Result<PropertyIndexManifest> write_manifest(uint64_t entry_count, const WalPositionSource& source);
    // True once more than kPropertyGroupCommitAfter appends wait for a manifest.
    bool group_commit_due() const;
    // The running server's durable point: writes the manifest (as write_manifest, with the
    // counted entries) when it is due, checked again once the writer's turn comes, or with `now`
    // whatever waits; false when it did not write. Appends are made under the commit gate and
    // `source` takes its position under the gate held exclusively, so the log holds every
    // record of the writes up to it.
    Result<bool> maybe_group_commit(const WalPositionSource& source, bool now = false);
    // Writes the version-2 snapshot of `map`, covering the log up to map.log_end(). The caller
    // holds the property lock (shared) for the whole call.
    Status write_snapshot(const PropertyMap& map);

    // Rebuilds the map from the manifest, the snapshot and the log behind it up to the
    // bucket's end (or the whole log without a usable snapshot), and sets the counters.
    // Fails with a reason text. Does not move the append position.
    std::expected<PropertyRecovered, std::string> recover();
    // As recover, from the manifest as the caller read it (read_manifest).
    std::expected<PropertyRecovered, std::string> recover(const ManifestOnDisk<PropertyIndexManifest>& manifest);
    // Force switch, manifest, exact freshness against `wal_high_water`, then recover; a log
    // found empty under a manifest or snapshot that vouches for entries is stale, and so is one
    // that does not replay whole up to the log length the manifest records. Trusted:
    // the bucket's next append lands just after the last record applied. Otherwise the files
    // and counters are left for a stale baseline's recover; call refuse() before appending.
    // With `behind_ok` a manifest behind the high-water (a durable point) is trusted too: the
    // caller indexes the records written after manifest.last_wal_lsn again.
    FastPathOutcome<PropertyRecovered> open(uint64_t wal_high_water, const env::Environment& env = env::process(),
                                            bool behind_ok = false);
    // As open, with the manifest as the caller read it (read_manifest).
    FastPathOutcome<PropertyRecovered> open(const ManifestOnDisk<PropertyIndexManifest>& manifest,
                                            uint64_t wal_high_water, const env::Environment& env, bool behind_ok);
    ManifestOnDisk<PropertyIndexManifest> read_manifest() const;

    const fs::Path& manifest_path() const { return log_.manifest_path(); }
    const fs::Path& snapshot_path() const { return snapshot_path_; }
    uint16_t bucket() const { return log_.bucket(); }
    page::PageManager& pages() const { return log_.pages(); }

private:
    static std::expected<PropertyIndexManifest, std::string> checked(
        const ManifestOnDisk<PropertyIndexManifest>& manifest);
    std::expected<PropertyRecovered, std::string> recover_with(const PropertyIndexManifest& m);

    std::string db_;  // the name of the database folder that holds the indexes folder, for log events
    fs::Path snapshot_path_;
    LogCounters log_;
};

struct PropertyAppendFailure {
    std::string name;
    EngineError error;
};

// The per-record steps shared by the write path, the boot scan and the repair, for a caller
// holding the property lock exclusively: each property whose key text is at most 256 bytes
// goes into the map under (kind, name, hash of the text) and, with a persistence, into the
// log (all of one record in one append); the map's log_end follows the appended end. Returns
// the properties whose append failed (they are in the map all the same).
std::vector<PropertyAppendFailure> index_record_properties(PropertyMap& map, PropertyIndex* persistence, uint8_t kind,
                                                           uint64_t rid, std::span<const TypedProperty> properties);

// Indexes a just-written record: one exclusive hold of the property lock for all of its
// properties; a failed append logs WARN "property index append failed; in-memory still
// updated, next boot will rebuild" (error, rid, prop_name) and the call goes on.
void index_property_on_write(LockedPropertyMap& index, PropertyIndex* persistence, uint8_t kind, uint64_t rid,
                             std::span<const TypedProperty> properties);

}  // namespace orvanel::index
