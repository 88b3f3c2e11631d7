// The index maintenance loop and its tick.
#include "engine/file/jobs/maintenance.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/upkeep/index_logs.h"

namespace orvanel::engine {
namespace {

// Longest sleep asked of the clock at once; a period beyond it only means no tick ever comes.
constexpr uint64_t kMaxPeriodSecs = uint64_t{1} << 31;

}  // namespace

uint64_t prune_property_index(Database& db, int64_t cutoff) {
    const store::RecordIndex& records = db.records->record_index();
    // The one cross-subsystem order: property write lock, then record index read lock (taken
    // and released per id inside find).
    Lock lock(db.property_index.lock);
    return db.property_index.map.retain([&](const auto&, uint64_t rid) {
        const std::optional<store::RecordIndexEntry> entry = records.find(rid);
        if (!entry || !entry->live()) return false;
        const int64_t invalid_at = entry->header.invalid_at;
        return invalid_at == kOpenInvalidAt || invalid_at >= cutoff;
    });
}

TickOutcome index_maintenance_tick(Database& db, uint64_t fold_threshold, const RamTierSettings& ram,
                                   int64_t now_micros) {
    TickOutcome out;
    const uint64_t delta_entries = db.read_view->out_delta_entries() + db.read_view->in_delta_entries();
    if (delta_entries >= fold_threshold) {
        const auto start = MonoClock::now();
        if (auto frozen = db.read_view->freeze_deltas(); frozen) {
            out.folded = true;
            log::info(kEngineTarget, "index maintenance: edge delta frozen into CSR",
                      {{"db", db.name}, {"folded_entries", delta_entries}, {"elapsed_ms", elapsed_ms(start)}});
        } else {
            log::warn(kEngineTarget, "index maintenance: edge CSR freeze failed; delta stays on heap until next tick",
                      {{"db", db.name}, {"error", frozen.error().display()}});
        }
    }
    if (ram.ram_tier_enabled) {
        out.dropped = prune_property_index(db, ram.cutoff(now_micros));
        if (out.dropped > 0) {
            log::info(kEngineTarget, "index maintenance: pruned dead/cold rids from prop_index",
                      {{"db", db.name}, {"dropped", out.dropped}});
        }
    }
    // Dirty pages are never evicted: without a write-back they would pin the cache and keep
    // the log tail that the next open replays growing. The index logs' durable points follow
    // the records' for the same reason.
    if (db.records->page_manager()->dirty_pages() > 0) {
        if (auto done = db.records->checkpoint(); done) {
            out.checkpointed = true;
            commit_index_logs(db, true);
        } else {
            log::warn(kEngineTarget,
                      "index maintenance: record-index checkpoint failed; next boot will replay WAL tail",
                      {{"db", db.name}, {"error", done.error().display()}});
        }
    }
    return out;
}

void index_maintenance_loop(const std::weak_ptr<Database>& weak, uint64_t period_secs, const JobEnv& env) {
    const auto period = std::chrono::seconds(std::min(period_secs, kMaxPeriodSecs));
    for (;;) {
        std::this_thread::sleep_for(period);
        std::shared_ptr<Database> db = weak.lock();
        if (!db || db->drop_state.dropped()) return;
        const uint64_t threshold = env.fold_threshold();
        // The freeze writes the adjacency files and the checkpoint the record snapshot: both
        // belong to the database's folder, which a drop may be removing.
        if (!db->drop_state.run_unless_dropped(
                [&] { index_maintenance_tick(*db, threshold, load_ram_tier_settings(), unix_micros_now()); })) {
            return;
        }
        db->maintenance_ticks.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace orvanel::engine
