// Close and index flush over one database and over the registry.
#include "engine/file/close.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/data_folder_names.h"
#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/upkeep/log_bounds.h"
#include "engine/file/upkeep/wal_position.h"
#include "page/bucket.h"
#include "page/buckets.h"

namespace orvanel::engine {
namespace {

enum class Mode { Close, Flush };

// Where a close's failures go: each is logged with the file that failed, and collected (each file
// once) when the caller asked for them.
class Failures {
public:
    Failures(const Database& db, std::vector<UnwrittenFile>* unwritten) : db_(db), unwritten_(unwritten) {}

    void note(std::string_view message, const fs::Path& file, const EngineError& error) const {
        const fs::Path failed = failed_file(file, error);
        log::warn(kEngineTarget, message, {{"error", error.display()}, {"db", db_.name}, {"file", failed.string()}});
        add(failed, error);
    }
    // One that its writer logged itself.
    void add(const fs::Path& file, const EngineError& error) const {
        if (!unwritten_) return;
        const fs::Path failed = failed_file(file, error);
        if (std::ranges::any_of(*unwritten_, [&](const UnwrittenFile& u) { return u.file == failed; })) return;
        unwritten_->push_back({failed, error});
    }

private:
    // The file that failed when writing `file` failed: another file of the database that the error
    // names (a log bucket whose pages a manifest waits for), else `file` itself (the error names
    // it, its temporary file or its folder, or no file at all).
    fs::Path failed_file(const fs::Path& file, const EngineError& error) const {
        using K = EngineError::Kind;
        if (error.kind() != K::DiskFull && error.kind() != K::FsyncFailed && error.kind() != K::ShortWrite) return file;
        const fs::Path named(error.text());
        const std::string& root = db_.layout.root.string();
        if (!named.string().starts_with(root + "/") || named == fs::tmp_sibling(file) || named == file.parent_path())
            return file;
        return named;
    }

    const Database& db_;
    std::vector<UnwrittenFile>* unwritten_;
};

index::WalPositionSource live_position(const Database& db) {
    return live_wal_position(db.records, db.layout.wal);
}

fs::Path index_file(const Database& db, std::string_view name) {
    return db.layout.indexes / name;
}

fs::Path node_log_file(const Database& db) {
    return db.layout.paged_records / page::bucket_file_name(page::kHnswNodeLogBucket, page::kPageSize);
}

// Writes the property index's manifest and then its snapshot (a snapshot failure is noted and
// does not count). False when the database has no property persistence; the manifest's error
// otherwise.
Result<bool> flush_property_index(const Database& db, const Failures& failures) {
    if (!db.property_persistence) return false;
    index::PropertyIndex& persistence = *db.property_persistence;
    uint64_t entries;
    {
        SharedLock lock(db.property_index.lock);
        entries = db.property_index.map.len();
    }
    // Neither the commit gate nor the property lock may be held here: writers hold the gate
    // while they wait for the lock.
    ORVANEL_TRY(persistence.write_manifest(entries, live_position(db)));
    SharedLock lock(db.property_index.lock);
    if (auto written = persistence.write_snapshot(db.property_index.map); !written) {
        failures.note("property index snapshot write failed; next boot will replay the full property log",
                      index_file(db, data_folder::kPropertySnapshotFile), written.error());
    }
    return true;
}

// The steps shared by close and flush; `mode` decides which failures end them.
Status write_index_files(const Database& db, Mode mode, const Failures& failures) {
    const bool close = mode == Mode::Close;

    // A property index left for the deferred structural repair (or with that repair turned off) is
    // incomplete: a manifest written now would have the next open trust it, so it keeps none until
    // the repair has run.
    const bool property_pending = db.property_index_partial();

    if (db.rid_uuid_persistence) {
        if (auto written = db.rid_uuid_persistence->write_manifest(live_position(db)); !written) {
            if (!close) return fail(written.error());
            failures.note("could not flush rid_uuid manifest on close; next boot will rebuild",
                          index_file(db, data_folder::kRidUuidManifestFile), written.error());
        }
    }
    if (db.read_view) {
        if (auto written = db.read_view->flush_edge_adj_manifest(); !written) {
            if (!close) return fail(written.error());
            failures.note("could not flush edge_adj manifest on close; next boot will rebuild",
                          index_file(db, data_folder::kEdgeAdjManifestFile), written.error());
        }
    }
    if (auto flushed = property_pending ? Result<bool>(false) : flush_property_index(db, failures); !flushed) {
        failures.note(close ? "could not flush property index manifest on close; next boot will rebuild"
                            : "could not flush property index manifest on flush_indexes; next boot will rebuild",
                      index_file(db, data_folder::kPropertyManifestFile), flushed.error());
    }
    // Only the page flush fails here; the snapshot file's failure the store logs itself.
    Status snapshot;
    ORVANEL_TRY(db.records->checkpoint(&snapshot));
    if (!snapshot) failures.add(db.layout.wal / data_folder::kRecordIndexSnapshotFile, snapshot.error());
    // The vector node log's pages are on disk now, so its manifest may name them. At a close
    // the log is first brought down to about one record per node, so that the next open
    // reads the index before it reports ready instead of deferring a long replay; a flush
    // rewrites it past the live bound, or to make good a failed append that would otherwise
    // keep the manifest away.
    if (db.ann) {
        if (const hnsw::NodeLogBound& bound = close ? hnsw::kNodeLogBoundClose : hnsw::kNodeLogBoundLive;
            db.ann->node_log_over(bound)) {
            if (auto compacted = db.ann->compact_node_log(bound); !compacted)
                failures.note(kNodeLogCompactionFailed, node_log_file(db), compacted.error());
        }
        if (auto written = db.ann->hnsw()->flush_manifest(); !written) {
            failures.note(close ? "could not flush HNSW manifest on close; next boot will rebuild"
                                : "could not flush HNSW manifest on flush_indexes; next boot will rebuild",
                          index_file(db, data_folder::kHnswManifestFile), written.error());
        }
    }
    if (auto snapshot = snapshot_count_store(db); !snapshot) {
        failures.note(close ? "could not snapshot count_store on close; next boot will rebuild"
                            : "could not snapshot count_store on flush_indexes; next boot will rebuild",
                      index_file(db, data_folder::kCountSnapshotFile), snapshot.error());
    }
    return {};
}

Status unless_dropped(const Database& db, Mode mode, std::vector<UnwrittenFile>* unwritten) {
    Status result;
    db.drop_state.run_unless_dropped([&] { result = write_index_files(db, mode, Failures(db, unwritten)); });
    return result;
}

// Ends the open transaction, if any, as the stop drops it: nothing may commit it any more.
void drop_open_transaction(Database& db) {
    std::optional<TxBuffer> dropped;
    {
        Lock lock(db.tx.mu);
        dropped = db.tx.take();
    }
    if (!dropped) return;
    // A create that a delete of its provisional id took back was acknowledged twice and leaves
    // nothing either way.
    const auto withdrawn = std::ranges::count_if(dropped->writes, [](const PendingWrite& w) { return w.withdrawn; });
    const uint64_t writes = dropped->writes.size() - static_cast<uint64_t>(withdrawn) + dropped->deletes.size();
    log::warn(kEngineTarget, "graceful shutdown: open transaction dropped; its writes were never committed",
              {{"db", db.name}, {"writes", writes}});
}

}  // namespace

Status close_database(const Database& db, std::vector<UnwrittenFile>* unwritten) {
    return unless_dropped(db, Mode::Close, unwritten);
}

Status flush_indexes(const Database& db) {
    return unless_dropped(db, Mode::Flush, nullptr);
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
                log::warn(kEngineTarget, "flush_all_indexes: per-db flush failed; next boot may rebuild this index",
                          {{"error", flushed.error().display()}, {"db", db.name}});
            }
        });
    }
    return {};
}

std::vector<UnwrittenFile> close_for_stop(const DatabaseRegistry& registry) {
    std::vector<UnwrittenFile> unwritten;
    for (const std::string& name : registry.names()) {
        registry.visit(name, [&](Database& db) {
            drop_open_transaction(db);
            if (Status closed = close_database(db, &unwritten); !closed)
                Failures(db, &unwritten).note("shutdown: WAL sync failed", db.layout.paged_records, closed.error());
        });
    }
    return unwritten;
}

void end_all_databases(const DatabaseRegistry& registry) {
    for (const std::string& name : registry.names()) {
        registry.visit(name, [](Database& db) {
            // The compaction task writes its marker into the indexes folder.
            if (db.ann) db.ann->stop_compaction();
            db.drop_state.mark_closed();
        });
    }
}

}  // namespace orvanel::engine
