// The edge-adjacency index: EdgeAdjPersistence (the log in page bucket 9201 and the manifest
// "edge_adj.manifest", shared by the open and the graph read-view) and EdgeAdjIndex::open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/file.h"
#include "index/edge_adj_record.h"
#include "index/fast_path.h"
#include "index/index_log.h"
#include "index/log_manifest.h"
#include "page/manager.h"

namespace orvanel::index {

// Appends since the last manifest from which the read-view should write one.
inline constexpr uint32_t kEdgeAdjCheckpointAfter = 4096;

class EdgeAdjPersistence {
public:
    // Creates the indexes folder (and parents); its failure means no edge log this process.
    static Result<std::shared_ptr<EdgeAdjPersistence>> create(const fs::Path& indexes_dir,
                                                              std::shared_ptr<page::PageManager> pages);

    // Appends one record (insert, or a removal with op Delete); returns its end.
    Result<uint64_t> append(const EdgeAdjRecord& record);
    // Appends the records back to back in one page-layer append; on failure nothing is counted
    // and the next append lands where the batch began. An empty batch returns the log's end.
    Result<uint64_t> append_batch(std::span<const EdgeAdjRecord> records);
    // 4096 or more appends wait for a manifest.
    bool needs_checkpoint() const;
    // Writes the manifest with `entry_count` (the read-view's edge count, read before the
    // call), the log length and the WAL position taken under `source`.
    Result<LogManifest> write_manifest(uint64_t entry_count, const WalPositionSource& source);
    // The group commit while writers run: writes the manifest once 4096 or more appends wait
    // (checked again after taking the writer's turn), or with `now` whatever waits, with
    // `entry_count` read where the WAL position is taken, so that it counts the edges of the
    // writes up to that position; true when it wrote. The caller must not hold the commit gate
    // (the source takes it).
    Result<bool> maybe_group_commit(const std::function<uint64_t()>& entry_count, const WalPositionSource& source,
                                    bool now = false);
    // A rebuild that appends every live edge begins (clears an earlier failed append).
    void begin_rebuild() { log_.begin_rebuild(); }

    LogState state() const { return log_.state(); }
    const fs::Path& manifest_path() const { return log_.manifest_path(); }
    ManifestOnDisk<LogManifest> read_manifest() const { return log_.read_manifest(); }
    IndexLog& log() { return log_; }

    EdgeAdjPersistence(const fs::Path& indexes_dir, std::shared_ptr<page::PageManager> pages);

private:
    IndexLog log_;
};

struct EdgeAdjEntry {
    Rid source;
    Rid target;
    Rid edge;
    uint32_t type_id = 0;

    friend bool operator==(const EdgeAdjEntry&, const EdgeAdjEntry&) = default;
};

// A trusted open's content: one entry per edge rid whose last record is an insert, the edges whose
// last record is a pending one, both in no particular order, and the manifest.
struct EdgeAdjRecovered {
    std::vector<EdgeAdjEntry> edges;
    std::vector<Rid> pending;
    uint64_t log_end = 0;
    LogManifest manifest;
};

struct EdgeAdjIndex {
    // Trusts the manifest and log or gives the reason to rebuild; as RidUuidIndex::open (a
    // refusal resets the counters and removes the manifest). Also refused: fewer edges than
    // the manifest's entry count.
    static FastPathOutcome<EdgeAdjRecovered> open(EdgeAdjPersistence& persistence, uint64_t wal_high_water,
                                                  const env::Environment& env = env::process());
    // As open, without installing the replay: the caller trusts it (trust) once it has checked
    // what it needs, or refuses it (the log's refuse) so that a rebuild writes the log anew. With
    // `behind_ok` a manifest behind the WAL passes too: its log holds what the writes up to its
    // last_wal_lsn placed, and the caller adds what the writes after it changed.
    // `manifest` is the persistence's manifest as the caller read it (read_manifest).
    static FastPathOutcome<EdgeAdjRecovered> replay(EdgeAdjPersistence& persistence,
                                                    const ManifestOnDisk<LogManifest>& manifest,
                                                    uint64_t wal_high_water, const env::Environment& env,
                                                    bool behind_ok = false);
    // Installs a replay: the next append lands right after the replayed log.
    static void trust(EdgeAdjPersistence& persistence, const EdgeAdjRecovered& recovered);
};

Result<LogManifest> read_edge_adj_manifest(const fs::Path& path);

}  // namespace orvanel::index
