// The property index's open: fast, behind its manifest, a stale baseline, or refused.
#include "engine/file/recovery/property_recovery.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_env.h"
#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/recovery/boot_scan.h"
#include "engine/file/recovery/index_open_log.h"
#include "engine/file/recovery/index_stamps.h"

namespace orvanel::engine {
namespace {

void install_property_map(Database& db, index::PropertyMap map) {
    Lock lock(db.property_index.lock);
    db.property_index.map = std::move(map);
}

// After an unclean stop the property log holds, up to its manifest, every entry of the writes
// committed up to the manifest's WAL position: its appends are made under the commit gate, and the
// running server's group commit takes that position under the gate held exclusively and flushes
// the log first. What lies past it is kept too (the log is insert-only and every reader checks
// the records it gets), and the records the WAL wrote after that position are indexed again, as a
// rebuild would index them (only those whose body holds properties).
struct PropertyTail {
    std::optional<std::vector<store::TailRecord>> records;  // set when the log may be trusted behind its manifest
    std::optional<std::string> unreadable;                  // why the WAL's tail could not be read
};

PropertyTail property_tail(const RecoveryInput& in, const index::ManifestOnDisk<index::PropertyIndexManifest>& manifest,
                           IndexTail& wal_tail) {
    const auto position = index::manifest_position(manifest);
    if (force_index_rebuild(in.env) || !position || *position >= in.wal_high_water) return {};
    auto tail = wal_tail.after(*position);
    if (!tail) return {.records = std::nullopt, .unreadable = "WAL tail unreadable: " + tail.error().display()};
    std::erase_if(*tail, [](const store::TailRecord& r) { return !r.properties; });
    return {.records = std::move(*tail), .unreadable = std::nullopt};
}

// The records written after the manifest's position indexed again, and the manifest stamped at
// the high-water.
void index_property_tail(Database& db, const RecoveryInput& in, const std::vector<store::TailRecord>& tail,
                         uint64_t position) {
    const std::vector<RecordHeader> headers = live_headers(db, tail);
    for (const RecordHeader& h : headers) {
        scan_properties_of(*db.records, h, db.property_index, db.property_persistence.get(),
                           "boot scan (property index rebuild): skipping torn-page record; re-index to recover",
                           "boot scan (property index rebuild): append failed; in-memory still updated, next "
                           "boot may rebuild again",
                           db.name);
    }
    db.recovery.property_tail_records = headers.size();
    // The snapshot is left to the next stop: the log replays over the old one meanwhile.
    const PropertyStamp stamp = stamp_property_index(db, in.wal_high_water, false);
    if (!stamp.manifest) {
        log::warn(kEngineTarget, "self-heal: property index manifest re-stamp failed; next boot will rebuild again",
                  {{"db", db.name}, {"error", stamp.manifest.error().display()}});
        return;
    }
    log::info(kEngineTarget, "property_idx: recovered from the log up to its manifest and the records after it",
              {{"db", db.name},
               {"entry_count", stamp.entry_count},
               {"last_wal_lsn", position},
               {"tail_records", static_cast<uint64_t>(headers.size())}});
}

// Stale: the old files still serve as a baseline until the rebuild.
void install_stale_baseline(Database& db, const RecoveryInput& in,
                            const index::ManifestOnDisk<index::PropertyIndexManifest>& manifest,
                            const std::string& reason) {
    auto baseline = db.property_persistence->recover(manifest);
    if (!baseline) {
        log::warn(kEngineTarget,
                  "property index stale baseline unavailable; property queries degraded until background repair",
                  {{"db", db.name}, {"reason", reason}, {"error", baseline.error()}});
        return;
    }
    const auto recovered = baseline->manifest;
    install_property_map(db, std::move(baseline->map));
    log::warn(kEngineTarget,
              "property index stale baseline installed for startup; WAL tail repair deferred in background",
              {{"db", db.name},
               {"entry_count", recovered.entry_count},
               {"last_wal_lsn", recovered.last_wal_lsn},
               {"wal_high_water", in.wal_high_water},
               {"reason", reason}});
}

}  // namespace

bool recover_properties(Database& db, const RecoveryInput& in,
                        const index::ManifestOnDisk<index::PropertyIndexManifest>& manifest, IndexTail& wal_tail) {
    db.property_persistence =
        created_or_warn(db, index::PropertyIndex::create(db.layout.indexes, db.records->page_manager()),
                        "could not open property index persistence; rebuilding without it");
    if (!db.property_persistence) return false;
    index::PropertyIndex& p = *db.property_persistence;
    const PropertyTail tail = property_tail(in, manifest, wal_tail);
    auto outcome = p.open(manifest, in.wal_high_water, in.env, tail.records.has_value());
    if (outcome.is_trusted()) {
        auto& v = outcome.value();
        const auto recovered = v.manifest;
        install_property_map(db, std::move(v.map));
        if (recovered.last_wal_lsn < in.wal_high_water) {
            index_property_tail(db, in, *tail.records, recovered.last_wal_lsn);
            return true;
        }
        log::info(kEngineTarget, "property index fast-path: recovered from manifest, skipping iter_live rebuild",
                  {{"db", db.name},
                   {"entry_count", recovered.entry_count},
                   {"last_wal_lsn", recovered.last_wal_lsn},
                   {"schema_ver", recovered.schema_ver}});
        return true;
    }
    if (outcome.kind() == index::FastPathKind::Unavailable) {
        log_refused(db, "property_idx", "property index fast-path unavailable: falling back to iter_live rebuild",
                    outcome.kind(), outcome.reason());
    } else {
        install_stale_baseline(db, in, manifest, tail.unreadable ? *tail.unreadable : outcome.reason());
    }
    // The log is written anew from offset 0: the files that named the old one go, and the map
    // reflects none of the new log yet.
    p.refuse();
    Lock lock(db.property_index.lock);
    db.property_index.map.set_log_end(0);
    return false;
}

}  // namespace orvanel::engine
