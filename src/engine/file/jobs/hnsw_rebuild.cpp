// The deferred vector-index rebuild.
#include "engine/file/jobs/hnsw_rebuild.h"

#include <algorithm>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "engine/file/jobs/header_chunks.h"
#include "engine/file/jobs/job_pause.h"
#include "engine/file/log_target.h"
#include "engine/file/recovery/boot_scan.h"
#include "engine/file/recovery/vector_recovery.h"
#include "engine/file/upkeep/log_bounds.h"
#include "rt/thread.h"

namespace orvanel::engine {

HnswRebuildOutcome hnsw_rebuild_job(Database& db, const EngineSettings& settings) {
    const auto start = MonoClock::now();
    HnswRebuildOutcome out;
    // Each line of the job is said inside a hold, as its writes are: the engine's end, which waits
    // for the hold, comes after it (and so does whatever the stop logs next), or it is not said.
    auto say = [&](auto&& line) { (void)db.drop_state.run_unless_dropped(line); };
    hnsw::PersistenceOutcome restore;
    const auto& records = db.records;
    if (!db.drop_state.run_unless_dropped([&] {
            log::info(kEngineTarget,
                      "deferred HNSW recovery started (manifest \u2192 node-log \u2192 VectorBlob rebuild); "
                      "structural graph is already ready",
                      {{"db", db.name}, {"thread", rt::current_thread_name()}});
            restore = restore_vector_nodes(db);
        })) {
        out.stopped = true;
        return out;
    }
    const uint64_t live_vectorblobs = db.counts->get(to_byte(RecordKind::VectorBlob));
    if (!restore.restored || restore.node_count == 0) {
        say([&] {
            log::warn(kEngineTarget, "deferred HNSW recovery found no usable node-log; rebuilding from VectorBlobs",
                      {{"db", db.name}, {"reason", restore.reason}});
        });
        // The log the open left for this restore is of no use now: the refill's appends after it
        // are rewritten whenever they pass the bound, as any others.
        if (auto log = db.ann->node_log()) log->forget_unreplayed();
    } else {
        // The restore may have appended the links of vectors written before it (the log it
        // replayed may also lie past the bound).
        db.drop_state.run_unless_dropped([&] {
            keep_vector_node_log_bounded(*db.ann, db.name);
            (void)db.ann->hnsw()->flush_manifest();
        });
        if (!restore.degraded && !vector_index_short(live_vectorblobs, restore.node_count)) {
            out.recovered = true;
            // Within the slack, yet a blob whose append a kill lost is still one search misses.
            say([&] {
                out.inserted = insert_missing_vectors(db);
                log::info(kEngineTarget, "deferred HNSW recovery succeeded; index complete vs durable VectorBlobs",
                          {{"db", db.name},
                           {"node_count", restore.node_count},
                           {"live_vectorblobs", live_vectorblobs},
                           {"elapsed_ms", elapsed_ms(start)}});
            });
            return out;
        }
        say([&] {
            log::warn(kEngineTarget,
                      "deferred HNSW recovery incomplete vs durable VectorBlobs \u2014 repairing the missing vectors "
                      "from VectorBlobs (resumable, non-blocking)",
                      {{"db", db.name}, {"node_count", restore.node_count}, {"live_vectorblobs", live_vectorblobs}});
        });
    }

    JobPause pause(settings);
    // Records written while the walk runs are indexed by their own write path. The header copies
    // may be older than a delete or re-timing made since: the insert asks the record index again.
    const hnsw::Hnsw& graph = *db.ann->hnsw();
    const hnsw::LiveHeader live = live_record_header(db);
    const bool walked = for_each_live_header(records->record_index(), [&](const RecordHeader& h) {
        if (h.kind != RecordKind::VectorBlob) return true;
        ++out.seen;
        if (graph.contains(h.rid.raw())) {
            ++out.skipped;
            return true;
        }
        bool handed = false;
        // Each insert appends to the node log in the database's folder.
        if (!db.drop_state.run_unless_dropped([&] {
                handed = scan_vector_of(*records, h, *db.ann,
                                        "deferred HNSW rebuild: skipping torn-page vector blob; re-index to recover",
                                        db.name, live);
            })) {
            return false;
        }
        if (!handed) return true;
        ++out.inserted;
        pause.step();
        return true;
    });
    if (!walked) {
        out.stopped = true;
        return out;
    }
    settle_refilled_node_log(db);
    say([&] {
        if (auto written = db.ann->hnsw()->flush_manifest(); !written) {
            log::warn(kEngineTarget,
                      "deferred HNSW rebuild completed but manifest flush failed; next boot may defer again",
                      {{"error", written.error().display()}, {"db", db.name}});
        }
        log::info(kEngineTarget, "deferred HNSW VectorBlob rebuild completed (resumable, non-blocking)",
                  {{"db", db.name},
                   {"seen", out.seen},
                   {"inserted", out.inserted},
                   {"skipped", out.skipped},
                   {"elapsed_ms", elapsed_ms(start)}});
    });
    return out;
}

}  // namespace orvanel::engine
