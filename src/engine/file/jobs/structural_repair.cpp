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

void warn(const Database& db, const char* message, const EngineError& error) {
    log::warn(kEngineTarget, message, {{"error", error.display()}, {"db", db.name}});
}

// The flush step: the property index's manifest and snapshot at the WAL position of the open.
void stamp_repaired(Database& db) {
    if (!db.property_persistence) return;
    const PropertyStamp stamp = stamp_property_index(db, db.wal_high_water_at_open);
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
    // Turned off: the indexes stay outstanding (and unstamped) for this run.
    if (!settings.structural_background_rebuild_enabled) return;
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
    // Every file of the run is written, and every line of it said, unless the database was dropped
    // or ended; a drop ends the run. The engine's end, which waits for the hold, comes after each
    // (and so does whatever the stop logs next).
    auto guarded = [&](auto&& fn) {
        if (!db.drop_state.run_unless_dropped(fn)) out.stopped = true;
        return !out.stopped;
    };
    if (!guarded([&] {
            log::warn(kEngineTarget, "deferred structural index repair started; UI/API were already ready",
                      {{"db", db.name},
                       {"rid_uuid", false},
                       {"edge_adj", false},
                       {"count_store", false},
                       {"property_idx", flags.property_idx},
                       {"thread", rt::current_thread_name()}});
        }))
        return out;
    // The open rebuilds the node UUIDs, the edges and the counters itself whatever the store's
    // size (recovery.cpp), so only the property index is ever left to this job; the log keeps
    // the other three indexes' flags (false) and counts (0) for its readers.
    Progress progress{.path = db.layout.indexes / std::string(data_folder::kRepairProgressFile),
                      .total = tally_live_headers(db.records->record_index()).live};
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
    if (flags.property_idx) {
        if (db.property_persistence) db.property_persistence->begin_rebuild();
        const bool walked = walk([&](const RecordHeader& h) {
            out.props_seen += scan_properties_of(
                *db.records, h, db.property_index, db.property_persistence.get(),
                "deferred structural repair (property_idx): skipping torn-page record",
                "deferred structural repair (property_idx): append failed; in-memory index still updated", db.name);
        });
        if (!walked) return out;
    }
    out.seen = progress.seen;
    if (flags.property_idx && !guarded([&] { stamp_repaired(db); })) return out;
    // From here on close and flush write these indexes' files like any other's.
    db.repair_outstanding.store(false);
    guarded([&] {
        log::info(kEngineTarget, "deferred structural index repair completed",
                  {{"db", db.name},
                   {"nodes_seen", uint64_t{0}},
                   {"edges_seen", uint64_t{0}},
                   {"props_seen", out.props_seen},
                   {"counts_seen", uint64_t{0}},
                   {"elapsed_ms", elapsed_ms(start)}});
        (void)fs::remove_file(progress.path);
        write_structural_repair_done(db);
    });
    return out;
}

}  // namespace orvanel::engine
