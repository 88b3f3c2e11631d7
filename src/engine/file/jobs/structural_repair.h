// The deferred structural repair: the property index, when the open could not trust it on a
// store too large to rebuild it during the open, is rebuilt from the live records on a
// background thread, stamped, and marked done. Two marker files in the indexes folder tell operators how
// far it got; the engine never reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/file.h"
#include "engine/file/database.h"
#include "engine/file/settings.h"

namespace orvanel::engine {

// The progress file is rewritten each time this many more headers were visited.
inline constexpr uint64_t kRepairProgressEvery = 25'000;

struct RepairOutcome {
    uint64_t total = 0;
    uint64_t seen = 0;
    uint64_t props_seen = 0;
    bool stopped = false;  // the database was dropped mid-way
};

// Boot only: with nothing flagged writes the done marker; otherwise removes it and starts the
// repair thread with a strong reference and a copy of the flags. Failures are logged.
void spawn_structural_repair(std::shared_ptr<Database> db, const EngineSettings& settings);

// The repair itself (the thread body's work): the property index, the one index an open leaves
// to it. It holds writers back only briefly: the headers are copied in short chunks, and the
// walk pauses by the vector rebuild's rule.
RepairOutcome structural_repair_pass(Database& db, StructuralRepairFlags flags, const EngineSettings& settings);

// `{"seen":S,"total":T}` and a line feed; failures ignored.
void write_structural_repair_progress(const fs::Path& path, uint64_t seen, uint64_t total);
// "wal_high_water=" and the high-water at open, a line feed; a failure is logged.
void write_structural_repair_done(const Database& db);

}  // namespace orvanel::engine
