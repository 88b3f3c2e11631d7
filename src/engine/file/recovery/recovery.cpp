// The index recovery of the open, in the order of the durable-files table (docs/FORMATS.md):
// the endpoint log, the node-UUID log, the edge log, the counters' snapshot, the property log;
// then the structural policy, the boot scans and the self-heal stamps.
#include "engine/file/recovery/recovery.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/data_folder_names.h"
#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/recovery/boot_scan.h"
#include "engine/file/recovery/edge_log_recovery.h"
#include "engine/file/recovery/index_open_log.h"
#include "engine/file/recovery/index_stamps.h"
#include "engine/file/recovery/index_tail.h"
#include "engine/file/recovery/node_id_recovery.h"
#include "engine/file/recovery/property_recovery.h"
#include "engine/file/upkeep/log_bounds.h"
#include "engine/file/upkeep/read_view_logs.h"
#include "store/high_water.h"

namespace orvanel::engine {
namespace {

// The endpoint log is read before the ids and edges are filled, so that both follow its claims
// and pins.
void recover_endpoints(Database& db, const index::EndpointLog::Opened& opened) {
    if (opened.damage) {
        log::warn(kEngineTarget,
                  "edge endpoints: endpoint log damaged; edges it no longer lists are placed by the records",
                  {{"db", db.name}, {"reason", *opened.damage}});
    }
    graph::ReadView& read_view = *db.read_view;
    const auto view = db.records->record_index().read();
    // A pin stands for the version of its edge's record it was written for: one written ahead of
    // a record that never landed, or of an update that did not, names another (or none).
    const auto live_version = [&](Rid edge) -> std::optional<int64_t> {
        auto it = view->find(edge.raw());
        if (it == view->end() || !it->second.live()) return std::nullopt;
        return it->second.header.valid_at;
    };
    const auto stored = [&](Rid rid) { return view->find(rid.raw()) != view->end(); };
    bool stale = false, unlanded = false;
    for (const index::EndpointRecord& r : opened.records) {
        switch (r.op) {
            case index::EndpointOp::Claim:
                read_view.load_claim(r.uuid, r.node);
                break;
            case index::EndpointOp::Pin:
            case index::EndpointOp::PinAt: {
                const auto version = live_version(r.edge);
                stale = stale || r.op == index::EndpointOp::Pin;
                // An end that no record ever took was a node whose create never landed: the pin
                // was written ahead of it for an edge that waited for it.
                if (!version || (r.op == index::EndpointOp::PinAt && *version != r.version) || !stored(r.source) ||
                    !stored(r.target)) {
                    stale = true;
                    // Only the pin of a deleted edge names nothing a later write can take.
                    unlanded = unlanded || version || !stored(r.edge);
                    break;
                }
                read_view.load_pin(r.edge, r.source, r.target, *version);
                break;
            }
            case index::EndpointOp::Unpin:
                stale = true;
                read_view.load_unpin(r.edge);
                break;
        }
    }
    db.endpoint_log = opened.log;
    // Entries the log keeps no more (a pin of a record id that a later record may take) must
    // not outlive this open; claims beyond an id's first and last holder only cost room.
    db.endpoint_log_stale = stale || opened.records.size() > read_view.endpoint_entries_kept();
    db.endpoint_log_unlanded = unlanded;
    read_view.attach_endpoint_log(std::make_shared<EndpointLogSink>(opened.log));
}

bool recover_counts(Database& db, const RecoveryInput& in) {
    auto outcome = db.counts->open(db.layout.indexes, store::wal_high_water(db.layout.wal), in.env);
    if (outcome.is_trusted()) {
        log::info(kEngineTarget, "count_store fast-path: recovered from snapshot, skipping rebuild inc pass",
                  {{"db", db.name}});
        return true;
    }
    log_refused(db, "count_store", "count_store fast-path unavailable: falling back to iter_live rebuild",
                outcome.kind(), outcome.reason());
    return false;
}

// The counters come from the record index's headers alone, so they are set during every open
// that could not trust the snapshot, whatever the store's size: a plain count must be the exact
// figure from the first call, never a baseline left behind the WAL nor 0. They ride the open's one
// pass over the headers, which it makes anyway: a snapshot behind the WAL plus the writes after it
// would need each rewritten or deleted record's state at the snapshot, which the WAL does not hold.
void recount_counts(Database& db, const RecoveryInput& in) {
    db.counts->install(in.live.kinds);
    const uint64_t hw = in.wal_high_water;
    if (auto written = stamp_count_store(db, hw); !written) {
        log::warn(kEngineTarget, "self-heal: count_store snapshot re-stamp failed; next boot will rebuild again",
                  {{"db", db.name}, {"error", written.error().display()}});
    } else {
        log::info(kEngineTarget, "self-heal: stamped fresh snapshot after iter_live rebuild",
                  {{"db", db.name}, {"index", "count_store"}, {"last_wal_offset", hw}});
    }
}

// Stamps the manifests of the indexes this open rebuilt: the graph's two whenever they failed
// their fast path, the property index's when it was rebuilt too.
void self_heal(Database& db, const RecoveryInput& in, bool properties_rebuilt) {
    const IndexRecovery& r = db.recovery;
    const uint64_t hw = in.wal_high_water;
    constexpr const char* kStamped = "self-heal: stamped fresh manifest after iter_live rebuild";
    auto warn = [&](const char* message, const EngineError& error) {
        log::warn(kEngineTarget, message, {{"db", db.name}, {"error", error.display()}});
    };

    if (!r.rid_uuid_ok && db.rid_uuid_persistence) {
        if (auto written = stamp_rid_uuid(db, hw); !written) {
            warn("self-heal: rid_uuid manifest re-stamp failed; next boot will rebuild again", written.error());
        } else {
            log::info(kEngineTarget, kStamped,
                      {{"db", db.name},
                       {"index", "rid_uuid"},
                       {"entry_count", db.read_view->node_uuid_count()},
                       {"last_wal_lsn", hw}});
        }
    }
    if (!r.edge_adj_ok && db.edge_adj_persistence) {
        const uint64_t n = db.read_view->edge_count();
        if (auto written = stamp_edge_adj(db, hw); !written) {
            warn("self-heal: edge_adj manifest re-stamp failed; next boot will rebuild again", written.error());
        } else if (*written) {
            log::info(kEngineTarget, kStamped,
                      {{"db", db.name}, {"index", "edge_adj"}, {"entry_count", n}, {"last_wal_lsn", hw}});
        }
    }
    if (properties_rebuilt && !r.property_idx_ok && db.property_persistence) {
        const PropertyStamp stamp = stamp_property_index(db, hw);
        if (!stamp.manifest) {
            warn("self-heal: property index manifest re-stamp failed; next boot will rebuild again",
                 stamp.manifest.error());
        } else {
            log::info(
                kEngineTarget, kStamped,
                {{"db", db.name}, {"index", "property_idx"}, {"entry_count", stamp.entry_count}, {"last_wal_lsn", hw}});
        }
        if (!stamp.snapshot) {
            warn("self-heal: property index snapshot write failed; next boot will replay the full property log",
                 stamp.snapshot.error());
        }
    }
}

// Structural policy. The node UUIDs and the edges are rebuilt during the open whatever the
// store's size: walks answer from the read-view alone, so with either left for later an edge
// whose nodes exist would go unwalked, and a node created meanwhile could not place the edges
// that wait for it, until the repair came by them. The property index may wait (it has a
// baseline); the counters never do (recount_counts).
void choose_rebuild_or_repair(Database& db, const RecoveryInput& in) {
    IndexRecovery& r = db.recovery;
    r.rebuild_in_open = !r.all_fast() && rebuild_in_open(in.settings, in.live.live, in.wal_high_water);
    const StructuralRepairFlags failed{.property_idx = !r.property_idx_ok};
    if (!failed.any() || r.rebuild_in_open) return;
    // Outstanding whether the repair runs or is turned off: the index stays incomplete
    // until then, so no manifest may vouch for it.
    db.repair_flags = failed;
    db.repair_outstanding.store(true);
    if (in.settings.structural_background_rebuild_enabled) {
        log::warn(kEngineTarget,
                  "structural index fast-path unavailable on large store; deferring full iter_live repair until "
                  "after startup",
                  {{"db", db.name},
                   {"live_records", in.live.live},
                   {"wal_high_water_bytes", in.wal_high_water},
                   // Log readers expect all four indexes named; only the property index is
                   // ever left to the repair.
                   {"rid_uuid", false},
                   {"edge_adj", false},
                   {"count_store", false},
                   {"property_idx", db.repair_flags.property_idx}});
    } else {
        log::warn(kEngineTarget,
                  "structural index repair disabled; graph/property/count fast paths remain degraded until "
                  "reindex or explicit repair",
                  {{"db", db.name}, {"live_records", in.live.live}, {"wal_high_water_bytes", in.wal_high_water}});
    }
}

// Boot scans: node UUIDs first, so that the edge pass finds the nodes its edges name.
void run_boot_scans(Database& db, const RecoveryInput& in, const EdgesBehind& edges_behind) {
    const IndexRecovery& r = db.recovery;
    if (!r.rid_uuid_ok) {
        if (db.rid_uuid_persistence) db.rid_uuid_persistence->begin_rebuild();
        boot_scan_node_uuids(*db.records, *db.read_view, db.rid_uuid_persistence.get(), db.name);
    }
    if (edges_behind.behind) place_edges_behind(db, in, edges_behind);
    const RebuildSteps steps{
        .edges = !r.edge_adj_ok, .properties = r.rebuild_in_open && !r.property_idx_ok, .vectors = in.hnsw_foreground};
    // A stale baseline must not stay under the rebuilt content: the property map restarts from
    // nothing, or ids of records deleted since the baseline would stay in it.
    if (steps.edges && db.edge_adj_persistence) db.edge_adj_persistence->begin_rebuild();
    if (steps.properties) {
        {
            Lock lock(db.property_index.lock);
            db.property_index.map.clear();
            db.property_index.map.set_log_end(0);
        }
        if (db.property_persistence) db.property_persistence->begin_rebuild();
    }
    if (steps.any()) {
        boot_scan_rebuild(*db.records, *db.read_view, db.property_index, db.property_persistence.get(), db.ann.get(),
                          steps, db.name);
    } else if (r.all_fast()) {
        log::info(kEngineTarget, "all secondary indexes recovered; skipping live-record boot rebuild scan",
                  {{"db", db.name}});
    }
    if (db.repair_flags.any()) {
        log::info(kEngineTarget, "secondary index repair deferred; startup continues with available fast-path indexes",
                  {{"db", db.name}});
    }
}

// A log that holds more than what is live (pins of versions that never landed or are gone, ids
// taken by several holders over time) is rewritten before the database serves; and the edges
// placed during the open through claimed ids (waiting ones whose node is known now) are synced.
// A pin written ahead of a record that never landed (an edge, an update of it, a node at one of
// its ends) names a record id or version that a later write may take, and the next unclean open
// would place that write's edge by it: the database does not serve until such pins are gone from
// the file. Other stale entries only cost room.
Status settle_endpoint_log(Database& db) {
    if (!db.endpoint_log) return {};
    if (db.endpoint_log_unlanded) {
        auto rewritten = rewrite_endpoint_log(db, true);
        if (!rewritten || !*rewritten) {
            const fs::Path path = db.layout.indexes / data_folder::kEndpointLogFile;
            return fail(EngineError::index(
                "cannot rewrite the edge endpoint log " + path.string() + ": " +
                (rewritten ? std::string("the rewrite did not run") : rewritten.error().display()) +
                "; it holds entries for writes that never landed, whose record ids later writes would take, so "
                "the database does not open until it is rewritten: free room on its disk, let the server write "
                "the indexes folder, or move what stands in place of " +
                fs::tmp_sibling(path).string() + " away"));
        }
    } else {
        keep_endpoint_log_bounded(db, db.endpoint_log_stale);
    }
    if (auto synced = db.endpoint_log->sync_through(db.endpoint_log->written_end()); !synced) {
        log::warn(kEngineTarget, "edge endpoints: endpoint log sync failed at open",
                  {{"db", db.name}, {"error", synced.error().display()}});
    }
    return {};
}

}  // namespace

Result<index::EndpointLog::Opened> open_endpoint_log(const Database& db) {
    const fs::Path path = db.layout.indexes / data_folder::kEndpointLogFile;
    auto opened = index::EndpointLog::open(path);
    if (!opened) {
        return fail(EngineError::index("cannot open the edge endpoint log " + path.string() + ": " +
                                       opened.error().display() +
                                       "; the database does not open without it: let the server read and write "
                                       "the file, or move what stands in its place away"));
    }
    return opened;
}

bool rebuild_in_open(const EngineSettings& settings, uint64_t live_records, uint64_t wal_high_water) {
    if (settings.structural_rebuild_on_open) return true;
    return live_records <= settings.structural_rebuild_max_records_on_open &&
           wal_high_water <= settings.structural_rebuild_max_bytes_on_open;
}

Status recover_indexes(Database& db, const RecoveryInput& in) {
    IndexRecovery& r = db.recovery;
    r.live_records = in.live.live;
    const IndexManifests& manifests = in.manifests;
    IndexTail wal_tail(db, manifests, in.wal_high_water);
    EdgesBehind edges_behind;

    recover_endpoints(db, in.endpoints);
    r.rid_uuid_ok = recover_node_ids(db, in, manifests.node_ids, wal_tail);
    r.edge_adj_ok = recover_edge_log(db, in, manifests.edges, wal_tail, edges_behind);
    r.count_store_ok = recover_counts(db, in);
    r.property_idx_ok = recover_properties(db, in, manifests.properties, wal_tail);

    choose_rebuild_or_repair(db, in);
    run_boot_scans(db, in, edges_behind);
    if (!r.count_store_ok) recount_counts(db, in);
    self_heal(db, in, r.rebuild_in_open);
    return settle_endpoint_log(db);
}

}  // namespace orvanel::engine
