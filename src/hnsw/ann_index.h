// AnnIndex: one database's vector-index handle, the graph with its compactor, compaction task
// and node log, and the operations through which the engine opens, fills and restores it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine_env.h"
#include "core/env.h"
#include "core/file.h"
#include "core/record.h"
#include "core/thread_annotations.h"
#include "hnsw/compaction.h"
#include "hnsw/graph.h"
#include "hnsw/paged_node_log.h"
#include "page/manager.h"
#include "rt/runtime.h"

namespace orvanel::hnsw {

struct PersistenceOutcome {
    std::string reason;
    uint64_t node_count = 0;  // nodes loaded into the graph; 0 unless restored
    bool restored = false;    // loaded from the log, and the log is attached
    bool degraded = false;    // replay ended short of the manifest, or loaded fewer nodes than it counts
};

// One vector-blob record as the record store hands it over: its rid, header and body.
struct VectorBlobRecord {
    uint64_t id = 0;
    RecordHeader header;
    std::span<const uint8_t> body;
};

enum class AttachMode : uint8_t {
    // The log starts at offset 0 of the bucket (a rebuild writes it afresh).
    Fresh,
    // The bucket holds a log that a later open_persistence will replay: appends go after it.
    AfterExisting,
};

// When a node log is rewritten as one record per node: once its end passes max(floor_bytes,
// factor x nodes x the largest record a node usually takes: a full level-0 list and one upper
// list). A log just rewritten lies below that, whatever the lists hold.
struct NodeLogBound {
    uint64_t floor_bytes = 0;
    uint64_t factor = 1;
    // After a failed append, rewrite even when the last rewrite failed and no append has gone
    // through since: a close tries once more, as the disk may have room again.
    bool retry_mend = false;
};
// While the index takes inserts: the log stays within a few times the live index.
inline constexpr NodeLogBound kNodeLogBoundLive{uint64_t{16} << 20, 4};
// At a clean close: the next open reads about one record per node.
inline constexpr NodeLogBound kNodeLogBoundClose{uint64_t{1} << 20, 1, true};

// Where a call's node-log appends begin, to learn afterwards whether one of them failed.
struct AppendMark {
    std::shared_ptr<PagedNodeLog> log;
    uint64_t losses = 0;
};

// The body as exactly `dims` little-endian f32 values, or nothing for another length or a
// NaN or infinite value.
std::optional<std::vector<float>> vector_from_body(std::span<const uint8_t> body, uint16_t dims);

class AnnIndex {
public:
    AnnIndex(std::shared_ptr<Hnsw> hnsw, std::shared_ptr<HnswCompactor> compactor, uint16_t dims,
             DistanceMetric metric);
    AnnIndex(const AnnIndex&) = delete;
    AnnIndex& operator=(const AnnIndex&) = delete;
    ~AnnIndex();  // stops the compaction task

    const std::shared_ptr<Hnsw>& hnsw() const { return hnsw_; }
    const std::shared_ptr<HnswCompactor>& compactor() const { return compactor_; }
    uint16_t dims() const { return dims_; }
    DistanceMetric metric() const { return metric_; }
    std::shared_ptr<PagedNodeLog> node_log() const;
    bool compaction_running() const;
    // When the compaction task's next pass is due; nullopt without a task.
    std::optional<rt::Clock::time_point> next_compaction_due() const;

    // Builds a new node log over bucket 9001 and attaches it; writes `hnsw.manifest` when the
    // folder has none (that write's failure is ignored). Fails only when the folder cannot be
    // created; nothing is attached then.
    Status attach_persistence(std::shared_ptr<page::PageManager> pages, const fs::Path& folder,
                              AttachMode mode = AttachMode::Fresh);

    // Reads `hnsw.manifest`, replays the node log and loads the nodes (Hnsw::restore_nodes:
    // requests may already be writing). Without a readable manifest the log is replayed whole
    // (degraded). Never fails: every problem is a reason with restored false, and nothing is
    // attached. With `live`, replayed nodes whose record is absent or
    // deleted are left out (a delete writes nothing to the log) and the others take the
    // record's header. Nodes that do not decode to this index's dimensions under its codec are
    // left out and make the outcome degraded. The manifest's entry point is restored when its
    // node loads and the graph held none higher.
    PersistenceOutcome open_persistence(std::shared_ptr<page::PageManager> pages, const fs::Path& folder,
                                        const LiveHeader& live = {});

    // Rewrites the attached node log as one record per node when its end passes `bound`
    // (NodeLogBound), or when one of its appends failed; true when rewritten. Inserts and
    // searches go on meanwhile: appends wait only while the nodes are copied and while the new
    // file takes the old one's place. A log attached after an existing one that a deferred
    // restore has still to read is left alone.
    Result<bool> compact_node_log(const NodeLogBound& bound);
    bool node_log_over(const NodeLogBound& bound) const;
    // For a log attached after one that no replay can use (its manifest or records unusable):
    // the bucket is rewritten to hold what the graph holds now, so that nothing of the old log
    // lies in front of the new records, where a replay would stop at it. True when rewritten.
    Result<bool> drop_unreadable_log();
    // Makes every node-log record appended so far durable, with a manifest that covers them
    // (Hnsw::flush_manifest). Nothing without a log. Fails while a failed append is not mended.
    Status sync_node_log();
    AppendMark append_mark() const;
    // The error of a node-log append that failed since the mark, on the log attached then or on
    // one attached since. Any insert's append counts, not only the caller's: calls that run
    // beside a failed append fail with it, as the log they rely on is short of a record.
    Status appends_since(const AppendMark& mark) const;

    // The indexing step of a vector-blob write: a body of exactly dims f32 values is inserted
    // under `id`; any other body is left unindexed. True when inserted.
    bool index_vector_blob(uint64_t id, const RecordHeader& header, std::span<const uint8_t> body);

    // As index_vector_blob for a refill beside live writes (Hnsw::insert_live): inserted only
    // while the graph lacks the id and `live` gives the record a header, which is the one kept.
    bool refill_vector_blob(uint64_t id, std::span<const uint8_t> body, const LiveHeader& live);

    // After a restore: inserts every given live vector blob the graph does not hold (appends lost
    // with an unclean shutdown); with `live`, as refill_vector_blob does. Callers may hand the
    // records over in batches. Returns how many were inserted.
    size_t insert_missing(std::span<const VectorBlobRecord> live_blobs, const LiveHeader& live = {});

    // Starts the compaction task once: false when one runs already, without an interval, or
    // when the runtime is shutting down.
    bool start_compaction(rt::Runtime& runtime, std::optional<rt::Duration> interval);
    // Same, with the interval from ORVANEL_HNSW_COMPACTION_INTERVAL_SECS (0: no task).
    bool start_compaction(rt::Runtime& runtime, const env::Environment& env);
    // Stops the task: no pass starts afterwards (a running one finishes). Used when the
    // database is dropped while others still hold the index.
    void stop_compaction();

private:
    void put_log(std::shared_ptr<PagedNodeLog> log);

    const std::shared_ptr<Hnsw> hnsw_;
    const std::shared_ptr<HnswCompactor> compactor_;
    mutable Mutex compaction_mu_;
    std::optional<CompactionHandle> compaction_ GUARDED_BY(compaction_mu_);
    // One rewrite at a time, and none while open_persistence reads the bucket.
    Mutex rewrite_mu_ ACQUIRED_BEFORE(log_mu_);
    mutable Mutex log_mu_;
    std::shared_ptr<PagedNodeLog> node_log_ GUARDED_BY(log_mu_);
    const uint16_t dims_;
    const DistanceMetric metric_;
};

// The graph (m 16, ef_construction 64, ef_search 32, seed 0xBAD5EED, cosine; RaBitQ with a
// centroid of dims zeros and magnitude 1 for that kind, else no codec) and its compactor (seed
// 0xC04C0C4C, no codec). No compaction task, no node log. Never fails.
std::shared_ptr<AnnIndex> build_ann_index(uint16_t dims, std::optional<fs::Path> index_folder, HnswCodecKind codec);

}  // namespace orvanel::hnsw
