// The node-UUID log's open: fast, behind its manifest, or refused.
#include "engine/file/recovery/node_id_recovery.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/recovery/boot_scan.h"
#include "engine/file/recovery/index_open_log.h"
#include "engine/file/recovery/index_stamps.h"

namespace orvanel::engine {
namespace {

constexpr const char* kUnavailable = "rid_uuid fast-path unavailable: falling back to iter_live Node rebuild";

// After an unclean stop the node-UUID log still holds, up to its manifest's length, every pair
// of the writes committed up to the manifest's WAL position: its appends are made under the
// commit gate and its manifest is written under the gate held exclusively, after a flush. So
// its live nodes' pairs are kept and only the Node records written after that position are
// read again, as a rebuild would read them (only those whose body holds properties can carry
// an id); the manifest is then stamped at the high-water. False (and the log refused, for the
// rebuild to write it anew) when that cannot be done.
bool recover_behind(Database& db, const RecoveryInput& in, const index::ManifestOnDisk<index::LogManifest>& manifest,
                    uint64_t position, IndexTail& wal_tail) {
    index::RidUuidIndex& persistence = *db.rid_uuid_persistence;
    auto written = wal_tail.after(position, RecordKind::Node);
    if (!written) {
        (void)persistence.open(manifest, in.wal_high_water, in.env);  // refused: the rebuild writes the log anew
        log_refused(db, "rid_uuid", kUnavailable, index::FastPathKind::Stale,
                    "WAL tail unreadable: " + written.error().display());
        return false;
    }
    const std::vector<Rid> tail = rids_of(*written);
    std::optional<index::RidUuidRecovered> recovered;
    {
        // A node written again after that position (its id changed, or its room taken by another
        // node) is read again below: its logged pair may name it no more.
        const auto view = db.records->record_index().read();
        const std::function<bool(Rid)> keep = [&](Rid rid) {
            auto it = view->find(rid.raw());
            return it != view->end() && it->second.live() && it->second.header.kind == RecordKind::Node &&
                   !std::binary_search(tail.begin(), tail.end(), rid);
        };
        auto outcome = persistence.open_behind(manifest, in.wal_high_water, keep, in.env);
        if (!outcome.is_trusted()) {
            log_refused(db, "rid_uuid", kUnavailable, index::FastPathKind::Stale,
                        "log unusable up to its manifest: " + outcome.reason());
            return false;
        }
        recovered.emplace(std::move(outcome.value()));
    }
    db.read_view->insert_node_uuids(recovered->pairs);
    std::erase_if(*written, [](const store::TailRecord& r) { return !r.properties; });
    const std::vector<RecordHeader> headers = live_headers(db, *written);
    for (const RecordHeader& h : headers) {
        scan_node_uuids_of(*db.records, h, *db.read_view, &persistence,
                           "boot scan (node UUID rebuild): skipping torn-page record; re-index to recover", db.name);
    }
    db.recovery.rid_uuid_tail_records = headers.size();
    if (auto stamped = stamp_rid_uuid(db, in.wal_high_water); !stamped) {
        log::warn(kEngineTarget, "self-heal: rid_uuid manifest re-stamp failed; next boot will rebuild again",
                  {{"db", db.name}, {"error", stamped.error().display()}});
        return true;
    }
    log::info(kEngineTarget, "rid_uuid: recovered from the log up to its manifest and the Node records after it",
              {{"db", db.name},
               {"entry_count", static_cast<uint64_t>(recovered->pairs.size())},
               {"last_wal_lsn", position},
               {"tail_records", static_cast<uint64_t>(headers.size())}});
    return true;
}

}  // namespace

bool recover_node_ids(Database& db, const RecoveryInput& in, const index::ManifestOnDisk<index::LogManifest>& manifest,
                      IndexTail& wal_tail) {
    db.rid_uuid_persistence =
        created_or_warn(db, index::RidUuidIndex::create(db.layout.indexes, db.records->page_manager()),
                        "could not open rid_uuid persistence; next boot will rebuild via iter_live");
    if (!db.rid_uuid_persistence) return false;
    if (const auto position = index::manifest_position(manifest); position && *position < in.wal_high_water) {
        return recover_behind(db, in, manifest, *position, wal_tail);
    }
    auto outcome = db.rid_uuid_persistence->open(manifest, in.wal_high_water, in.env);
    if (!outcome.is_trusted()) {
        log_refused(db, "rid_uuid", kUnavailable, outcome.kind(), outcome.reason());
        return false;
    }
    const auto& v = outcome.value();
    db.read_view->insert_node_uuids(v.pairs);
    log::info(kEngineTarget, "rid_uuid fast-path: recovered from manifest, skipping Node UUID rebuild",
              {{"db", db.name},
               {"entry_count", static_cast<uint64_t>(v.pairs.size())},
               {"manifest_entry_count", v.manifest.entry_count},
               {"last_wal_lsn", v.manifest.last_wal_lsn},
               {"schema_ver", v.manifest.schema_ver}});
    return true;
}

}  // namespace orvanel::engine
