// Moving the index logs' durable points on with the WAL.
#include "engine/file/upkeep/index_logs.h"

#include <string>
#include <string_view>

#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/upkeep/wal_position.h"

namespace orvanel::engine {

namespace {

void warn_failed(const Database& db, std::string_view index, const Result<bool>& committed) {
    if (committed) return;
    log::warn(kEngineTarget, std::string(index) + " group commit failed; next boot will rebuild",
              {{"error", committed.error().display()}, {"db", db.name}});
}

bool property_commit_allowed(const Database& db) {
    // While the property index is partial its log lacks the records the repair has not reached
    // yet: no manifest may vouch for it until the repair stamps its own.
    return db.property_persistence && !db.property_index_partial();
}

}  // namespace

// Each log writes its manifest at a position the open can start from after an unclean stop: its
// appends are made under the commit gate, and the position is taken under the gate held
// exclusively.
void commit_index_logs(Database& db, bool now) {
    const auto live = [&db] { return live_wal_position(db.records, db.layout.wal); };
    if (const auto& uuids = db.rid_uuid_persistence; uuids && (now || uuids->group_commit_due())) {
        warn_failed(db, "rid_uuid", uuids->maybe_group_commit(live(), now));
    }
    if (const auto& edges = db.edge_adj_persistence; edges && (now || edges->needs_checkpoint())) {
        warn_failed(db, "edge_adj", db.read_view->group_commit_edge_log(now));
    }
    if (const auto& properties = db.property_persistence;
        property_commit_allowed(db) && (now || properties->group_commit_due())) {
        warn_failed(db, "property_idx", properties->maybe_group_commit(live(), now));
    }
}

void commit_due_index_logs(Database& db) {
    const bool due = (db.rid_uuid_persistence && db.rid_uuid_persistence->group_commit_due()) ||
                     (db.edge_adj_persistence && db.edge_adj_persistence->needs_checkpoint()) ||
                     (property_commit_allowed(db) && db.property_persistence->group_commit_due());
    if (due) db.drop_state.run_unless_dropped([&] { commit_index_logs(db, false); });
}

}  // namespace orvanel::engine
