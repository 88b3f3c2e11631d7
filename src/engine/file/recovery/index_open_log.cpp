// The index log opens' shared log lines.
#include "engine/file/recovery/index_open_log.h"

#include "core/log.h"
#include "engine/file/log_target.h"

namespace orvanel::engine {

// Reports an index log that could not be created or was refused, each with the database's name and
// the cause; falling back is left to the caller.
void warn_not_created(const Database& db, std::string_view message, const EngineError& error) {
    log::warn(kEngineTarget, message, {{"db", db.name}, {"error", error.display()}});
}

void log_refused(const Database& db, std::string_view index, std::string_view unavailable, index::FastPathKind kind,
                 std::string_view reason) {
    // Stale has a fixed message that names no index, so `index` goes in as a field; `unavailable`
    // is used only for the other kinds.
    if (kind == index::FastPathKind::Stale) {
        log::warn(kEngineTarget, "manifest stale (recovered LSN < WAL high-water), falling back to iter_live rebuild",
                  {{"db", db.name}, {"index", index}, {"reason", reason}});
    } else {
        log::info(kEngineTarget, unavailable, {{"db", db.name}, {"reason", reason}});
    }
}

}  // namespace orvanel::engine
