// Close and index flush over one database and over the registry.
#include "engine/file/close.h"

#include <mutex>
#include <shared_mutex>

#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/recovery/wal_position.h"

namespace orvanel::engine {
namespace {

enum class Mode { Close, Flush };

void warn(const Database& db, const char* message, const EngineError& error) {
    log::warn(kEngineTarget, message, {{"error", error.display()}, {"db", db.name}});
}

index::WalPositionSource live_position(const Database& db) {
    return live_wal_position(db.records, db.layout.wal);
}

// The steps shared by close and flush; `mode` decides which failures end them.
Status write_index_files(const Database& db, Mode mode) {
    const bool close = mode == Mode::Close;

    // A property index left for the deferred structural repair (or with that repair turned off) is
    // incomplete: a manifest written now would have the next open trust it, so it keeps none until
    // the repair has run.
    const bool property_pending = db.property_index_partial();

    if (db.rid_uuid_persistence) {
        if (auto written = db.rid_uuid_persistence->write_manifest(live_position(db)); !written) {
            if (!close) return fail(written.error());
            warn(db, "could not flush rid_uuid manifest on close; next boot will rebuild", written.error());
        }
    }
    if (db.read_view) {
        if (auto written = db.read_view->flush_edge_adj_manifest(); !written) {
            if (!close) return fail(written.error());
            warn(db, "could not flush edge_adj manifest on close; next boot will rebuild", written.error());
        }
    }
    if (auto flushed = property_pending ? Result<bool>(false) : flush_property_index(db); !flushed) {
        warn(db,
             close ? "could not flush property index manifest on close; next boot will rebuild"
                   : "could not flush property index manifest on flush_indexes; next boot will rebuild",
             flushed.error());
    }
    // Only the page flush fails here; a snapshot file that cannot be written is the store's to log.
    ORVANEL_TRY(db.records->checkpoint());
    // The vector node log's pages are on disk now, so its manifest may name them. At a close
    // the log is first brought down to about one record per node, so that the next open
    // reads the index before it reports ready instead of deferring a long replay; a flush
    // rewrites it past the live bound, or to make good a failed append that would otherwise
    // keep the manifest away.
    if (db.ann) {
        compact_vector_node_log(db, close ? hnsw::kNodeLogBoundClose : hnsw::kNodeLogBoundLive);
        if (auto written = db.ann->hnsw()->flush_manifest(); !written) {
            warn(db,
                 close ? "could not flush HNSW manifest on close; next boot will rebuild"
                       : "could not flush HNSW manifest on flush_indexes; next boot will rebuild",
                 written.error());
        }
    }
    if (auto snapshot = snapshot_count_store(db); !snapshot) {
        warn(db,
             close ? "could not snapshot count_store on close; next boot will rebuild"
                   : "could not snapshot count_store on flush_indexes; next boot will rebuild",
             snapshot.error());
    }
    return {};
}

Status unless_dropped(const Database& db, Mode mode) {
    Status result;
    db.drop_state.run_unless_dropped([&] { result = write_index_files(db, mode); });
    return result;
}

}  // namespace

Status close_database(const Database& db) {
    return unless_dropped(db, Mode::Close);
}

Status flush_indexes(const Database& db) {
    return unless_dropped(db, Mode::Flush);
}

Result<bool> flush_property_index(const Database& db) {
    if (!db.property_persistence) return false;
    index::PropertyIndex& persistence = *db.property_persistence;
    uint64_t entries;
    {
        std::shared_lock lock(db.property_index.lock);
        entries = db.property_index.map.len();
    }
    // Neither the commit gate nor the property lock may be held here: writers hold the gate
    // while they wait for the lock.
    ORVANEL_TRY(persistence.write_manifest(entries, live_position(db)));
    std::shared_lock lock(db.property_index.lock);
    if (auto written = persistence.write_snapshot(db.property_index.map); !written) {
        warn(db, "property index snapshot write failed; next boot will replay the full property log", written.error());
    }
    return true;
}

void compact_vector_node_log(const Database& db, const hnsw::NodeLogBound& bound) {
    if (db.ann) compact_vector_node_log(*db.ann, db.name, bound);
}

void compact_vector_node_log(hnsw::AnnIndex& ann, std::string_view db, const hnsw::NodeLogBound& bound) {
    if (!ann.node_log_over(bound)) return;
    if (auto compacted = ann.compact_node_log(bound); !compacted) {
        log::warn(kEngineTarget, "could not compact the HNSW node log; it is replayed as it stands",
                  {{"error", compacted.error().display()}, {"db", db}});
    }
}

void keep_vector_node_log_bounded(hnsw::AnnIndex& ann, std::string_view db) {
    compact_vector_node_log(ann, db, hnsw::kNodeLogBoundLive);
}

Status snapshot_count_store(const Database& db) {
    // The counters are copied under the commit gate together with the high-water, so the
    // snapshot matches the position it records.
    ORVANEL_TRY(db.counts->save(db.layout.indexes, live_position(db)));
    return {};
}

Status close_all_databases(const DatabaseRegistry& registry) {
    for (const std::string& name : registry.names()) {
        Status result;
        registry.visit(name, [&](const Database& db) { result = close_database(db); });
        if (!result) return result;
    }
    return {};
}

Status flush_all_indexes(const DatabaseRegistry& registry) {
    for (const std::string& name : registry.names()) {
        registry.visit(name, [&](const Database& db) {
            if (auto flushed = flush_indexes(db); !flushed) {
                warn(db, "flush_all_indexes: per-db flush failed; next boot may rebuild this index", flushed.error());
            }
        });
    }
    return {};
}

}  // namespace orvanel::engine
