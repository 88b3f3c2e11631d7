// The deferred structural repair and its markers.
#include "engine/file/jobs/structural_repair.h"

#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/data_folder_names.h"
#include "core/log.h"
#include "engine/file/jobs/background.h"
#include "engine/file/jobs/header_chunks.h"
#include "engine/file/jobs/job_pause.h"
#include "engine/file/log_target.h"
#include "engine/file/recovery/boot_scan.h"
#include "engine/file/recovery/index_stamps.h"
#include "engine/file/recovery/live_tally.h"
#include "rt/thread.h"

namespace orvanel::engine {
namespace {

void write_text(const fs::Path& path, const std::string& text) {
    auto file = fs::File::open(path, fs::OpenMode::CreateTruncate);
    if (!file) return;
    (void)file->write_all_at(as_bytes(text), 0);
}

// Counts one more header; rewrites the progress file at each multiple of the step.
struct Progress {
    fs::Path path;
    uint64_t total = 0;
    uint64_t seen = 0;
    void step() {
        if (++seen % kRepairProgressEvery == 0) write_structural_repair_progress(path, seen, total);
    }
};

// Live entries counted per kind under the exclusive commit gate, and (when asked) installed as
// the counters in the same hold: no write is half done then, and every write after it adjusts
// the installed counters itself, so the recount loses none. A counting loop only: nothing is
// copied or allocated while writers wait.
LiveTally count_live(Database& db, bool install) {
    std::optional<store::CommitGate::Exclusive> exclusive;
    if (install) exclusive.emplace(db.records->gate().hold_exclusive());
    const LiveTally out = tally_live_headers(db.records->record_index());
    if (install) db.counts->install(out.kinds);
    return out;
}

void warn(const Database& db, const char* message, const EngineError& error) {
    log::warn(kEngineTarget, message, {{"error", error.display()}, {"db", db.name}});
}

// The flush step: each flagged index's manifest or snapshot at the WAL position of the open.
void stamp_repaired(Database& db, const StructuralRepairFlags& flags) {
    const uint64_t hw = db.wal_high_water_at_open;
    if (flags.rid_uuid && db.rid_uuid_persistence) {
        if (auto written = stamp_rid_uuid(db, hw); !written) {
            warn(db, "deferred structural repair: rid_uuid manifest flush failed", written.error());
        }
    }
    if (flags.edge_adj) {
        const uint64_t entry_count = db.read_view->edge_count();
        if (auto written = stamp_edge_adj(db, hw); !written) {
            warn(db, "deferred structural repair: edge_adj manifest flush failed", written.error());
        } else if (*written) {
            log::info(kEngineTarget, "deferred structural repair: edge_adj manifest flushed",
                      {{"db", db.name}, {"entry_count", entry_count}});
        }
    }
    if (flags.property_idx && db.property_persistence) {
        const PropertyStamp stamp = stamp_property_index(db, hw);
        if (!stamp.manifest) {
            warn(db, "deferred structural repair: property_idx manifest flush failed", stamp.manifest.error());
        }
        if (!stamp.snapshot) {
            warn(db,
                 "deferred structural repair: property_idx snapshot write failed; next boot will replay the full "
                 "property log",
                 stamp.snapshot.error());
        }
    }
    if (flags.count_store) {
        if (auto written = stamp_count_store(db, hw); !written) {
            warn(db, "deferred structural repair: count_store snapshot flush failed", written.error());
        }
    }
}

}  // namespace

void write_structural_repair_progress(const fs::Path& path, uint64_t seen, uint64_t total) {
    write_text(path, "{\"seen\":" + std::to_string(seen) + ",\"total\":" + std::to_string(total) + "}\n");
}

void write_structural_repair_done(const Database& db) {
    const fs::Path path = db.layout.indexes / std::string(data_folder::kRepairDoneFile);
    const std::string text = "wal_high_water=" + std::to_string(db.wal_high_water_at_open) + "\n";
    Status written = [&]() -> Status {
        ORVANEL_ASSIGN(auto file, fs::File::open(path, fs::OpenMode::CreateTruncate));
        return file.write_all_at(as_bytes(text), 0);
    }();
    if (!written) {
        log::warn(kEngineTarget, "could not write structural-repair marker",
                  {{"error", written.error().display()}, {"db", db.name}});
    }
}

void spawn_structural_repair(std::shared_ptr<Database> db, const EngineSettings& settings) {
    const StructuralRepairFlags flags = db->repair_flags;
    if (!flags.any()) {
        write_structural_repair_done(*db);
        return;
    }
    if (auto removed = fs::remove_file(db->layout.indexes / std::string(data_folder::kRepairDoneFile)); !removed) {
        log::warn(kEngineTarget, "could not remove stale structural-repair marker",
                  {{"error", removed.error().display()}, {"db", db->name}});
    }
    const Database& ref = *db;
    spawn_job(
        kStructuralRepairThread, ref,
        [db = std::move(db), flags, settings] { structural_repair_pass(*db, flags, settings); },
        "could not spawn deferred structural repair; run with PENDRAKE_STRUCTURAL_REBUILD_ON_OPEN=1 or reindex "
        "to rebuild manifests");
}

RepairOutcome structural_repair_pass(Database& db, StructuralRepairFlags flags, const EngineSettings& settings) {
    const auto start = MonoClock::now();
    RepairOutcome out;
    log::warn(kEngineTarget, "deferred structural index repair started; UI/API were already ready",
              {{"db", db.name},
               {"rid_uuid", flags.rid_uuid},
               {"edge_adj", flags.edge_adj},
               {"count_store", flags.count_store},
               {"property_idx", flags.property_idx},
               {"thread", rt::current_thread_name()}});
    const bool node_pass = flags.rid_uuid;
    const bool record_pass = flags.edge_adj || flags.count_store || flags.property_idx;
    const LiveTally live = count_live(db, flags.count_store);
    if (flags.count_store) out.counts_seen = live.counted;
    const uint64_t passes = (node_pass ? 1 : 0) + (record_pass ? 1 : 0);
    Progress progress{.path = db.layout.indexes / std::string(data_folder::kRepairProgressFile),
                      .total = passes == 2 && live.live > UINT64_MAX / 2 ? UINT64_MAX : live.live * passes};
    // Every file of the run is written unless the database was dropped; a drop ends the run.
    auto guarded = [&](auto&& fn) {
        if (!db.drop_state.run_unless_dropped(fn)) out.stopped = true;
        return !out.stopped;
    };
    out.total = progress.total;
    if (!guarded([&] { write_structural_repair_progress(progress.path, 0, progress.total); })) return out;

    JobPause pause(settings);
    // Runs `step` on every live header, pausing by the rule; false once the database is dropped.
    auto walk = [&](auto&& step) {
        return for_each_live_header(db.records->record_index(), [&](const RecordHeader& h) {
            progress.step();
            if (!guarded([&] { step(h); })) return false;
            pause.step();
            return true;
        });
    };
    if (node_pass) {
        if (db.rid_uuid_persistence) db.rid_uuid_persistence->begin_rebuild();
        const bool walked = walk([&](const RecordHeader& h) {
            out.nodes_seen +=
                scan_node_uuids_of(*db.records, h, *db.read_view, db.rid_uuid_persistence.get(),
                                   "deferred structural repair (node UUID): skipping torn-page record", db.name);
        });
        if (!walked) return out;
    }
    if (record_pass) {
        if (flags.edge_adj && db.edge_adj_persistence) db.edge_adj_persistence->begin_rebuild();
        if (flags.property_idx && db.property_persistence) db.property_persistence->begin_rebuild();
        const bool walked = walk([&](const RecordHeader& h) {
            if (flags.edge_adj &&
                scan_edge_of(*db.records, h, *db.read_view,
                             "deferred structural repair (edge_adj): skipping torn-page record", db.name)) {
                ++out.edges_seen;
            }
            if (flags.property_idx) {
                out.props_seen += scan_properties_of(
                    *db.records, h, db.property_index, db.property_persistence.get(),
                    "deferred structural repair (property_idx): skipping torn-page record",
                    "deferred structural repair (property_idx): append failed; in-memory index still updated", db.name);
            }
        });
        if (!walked) return out;
    }
    out.seen = progress.seen;
    if (!guarded([&] { stamp_repaired(db, flags); })) return out;
    // From here on close and flush write these indexes' files like any other's.
    db.repair_outstanding.store(false);
    log::info(kEngineTarget, "deferred structural index repair completed",
              {{"db", db.name},
               {"nodes_seen", out.nodes_seen},
               {"edges_seen", out.edges_seen},
               {"props_seen", out.props_seen},
               {"counts_seen", out.counts_seen},
               {"elapsed_ms", elapsed_ms(start)}});
    guarded([&] {
        (void)fs::remove_file(progress.path);
        write_structural_repair_done(db);
    });
    return out;
}

}  // namespace orvanel::engine
