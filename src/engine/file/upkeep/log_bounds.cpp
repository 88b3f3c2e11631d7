// Rewriting the endpoint log and the vector node log past their bounds.
#include "engine/file/upkeep/log_bounds.h"

#include <algorithm>
#include <shared_mutex>
#include <vector>

#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/upkeep/node_uuid.h"
#include "index/property_map.h"

namespace orvanel::engine {

Result<bool> rewrite_endpoint_log(Database& db, bool force) {
    if (!db.endpoint_log || (!force && !db.endpoint_log->past_bound())) return false;
    const auto live = [&db](Rid rid) {
        const auto entry = db.records->record_index().find(rid.raw());
        return entry && entry->live();
    };
    // Whether a live node carries the id, from the property index; while that index is partial
    // (the deferred repair still filling it, or turned off) it may miss one, so every id counts
    // as carried.
    const auto carried = [&db](std::string_view uuid) {
        if (db.property_index_partial()) return true;
        const auto key = index::property_key(to_byte(RecordKind::Node), "id", uuid);
        std::vector<uint64_t> candidates;
        {
            SharedLock lock(db.property_index.lock);
            candidates = db.property_index.map.lookup(key);
        }
        return std::ranges::any_of(candidates, [&](uint64_t rid) {
            auto read = db.records->read(Rid(rid));
            return read && *read && node_uuid_of_stored(**read) == uuid;
        });
    };
    Result<bool> rewritten = false;
    // The log is a file in the database's folder: never written once a drop has begun.
    db.drop_state.run_unless_dropped([&] { rewritten = db.read_view->rewrite_endpoint_log(live, carried, force); });
    return rewritten;
}

void keep_endpoint_log_bounded(Database& db, bool force) {
    if (auto rewritten = rewrite_endpoint_log(db, force); !rewritten) {
        log::warn(kEngineTarget, "edge endpoints: endpoint log rewrite failed; it is tried again after a later write",
                  {{"db", db.name}, {"error", rewritten.error().display()}});
    }
}

void compact_vector_node_log(const Database& db, const hnsw::NodeLogBound& bound) {
    if (db.ann) compact_vector_node_log(*db.ann, db.name, bound);
}

void compact_vector_node_log(hnsw::AnnIndex& ann, std::string_view db, const hnsw::NodeLogBound& bound) {
    if (!ann.node_log_over(bound)) return;
    if (auto compacted = ann.compact_node_log(bound); !compacted) {
        log::warn(kEngineTarget, kNodeLogCompactionFailed, {{"error", compacted.error().display()}, {"db", db}});
    }
}

void keep_vector_node_log_bounded(hnsw::AnnIndex& ann, std::string_view db) {
    compact_vector_node_log(ann, db, hnsw::kNodeLogBoundLive);
}

}  // namespace orvanel::engine
