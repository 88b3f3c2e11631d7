// The index maintenance thread: per tick it folds the read-view's edge deltas once they are
// large enough, prunes dead and cold record ids from the property index (RAM tier), and writes
// the record store's dirty pages back through a checkpoint so that the cache and the log tail
// stay bounded while a server writes for days.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/file/database.h"
#include "engine/file/jobs/background.h"
#include "engine/file/settings.h"

namespace orvanel::engine {

struct TickOutcome {
    bool folded = false;
    uint64_t dropped = 0;       // record ids pruned from the property index
    bool checkpointed = false;  // dirty pages were written back
};

// One tick on a held database (not dropped): fold, prune (when the RAM tier is on), checkpoint.
TickOutcome index_maintenance_tick(Database& db, uint64_t fold_threshold, const RamTierSettings& ram,
                                   int64_t now_micros);

// Removes from the property index every record id whose record is gone or deleted (dead), or
// whose invalid_at lies before `cutoff` (cold); keys left empty go. The number removed.
uint64_t prune_property_index(Database& db, int64_t cutoff);

// The thread body: a tick every `period_secs` (> 0), the first one period after the start;
// ends at the first wake-up after the database is gone or dropped.
void index_maintenance_loop(const std::weak_ptr<Database>& weak, uint64_t period_secs, const JobEnv& env);

}  // namespace orvanel::engine
