// The node log of one database: node records appended to the node-log page bucket of its
// record-store page manager, `hnsw.manifest` in its indexes folder, and the replay that reads the log back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/thread_annotations.h"
#include "hnsw/node_log.h"
#include "page/buckets.h"
#include "page/manager.h"

namespace orvanel::hnsw {

class PagedNodeLog final : public HnswNodeLog {
public:
    // Creates the folder (and its parents) when missing; end 0, appends 0, dirty.
    static Result<std::shared_ptr<PagedNodeLog>> create(std::shared_ptr<page::PageManager> pages, fs::Path folder);

    // end = max(end, record start + record length); counts one append. A failed append counts
    // nothing but a loss: the log no longer holds every node state the graph went through.
    Result<uint64_t> append(const HnswNode& node) override;
    // Appends a sync mark (none when no append came since the last one), writes the bucket's
    // pages to disk, then the manifest with last_wal_lsn = the end after the mark, through
    // "hnsw.manifest.tmp", a sync and a rename; then appends = 0. A failure after the mark went
    // in withdraws it. Writers take turns. Once it returns, a replay after any crash finds every
    // record appended before the call, whatever manifest it finds. Io errors unchanged. While a loss is not mended (see
    // lost_append) nothing is written and the failed append's error is returned: a manifest over an end past a lost
    // record would have a replay bring back the node's older state, or none.
    Result<HnswManifest> write_manifest(uint64_t entry_id, uint8_t entry_level, uint64_t node_count) override;
    bool needs_checkpoint() override;
    // Whether a manifest written since covers the log up to `end` (waits for one being written):
    // a sync that asks for it may skip its own write. Never while a loss is not mended.
    bool covers(uint64_t end);
    // Failed appends since the log was created, and the error of the last one: a caller
    // compares two readings to learn whether one of the appends it made in between failed.
    uint64_t losses() const;
    std::optional<EngineError> last_loss() const;
    // The error of the last failed append while a loss is not mended: a rewrite of the log from
    // a snapshot of the graph taken after it (install_rewrite) mends it.
    std::optional<EngineError> lost_append() const;
    // Whether a rewrite to mend a loss is worth trying: not again before an append has gone
    // through since a rewrite that failed. A full disk fails every try the same way, and each
    // would first copy the whole graph while appends wait.
    bool mend_due() const;
    void note_failed_rewrite();
    bool take_dirty() override;

    // After a replay: end = the replayed end (never lowered: appends may already have moved
    // it), appends = 0.
    void set_replayed(uint64_t end);
    // Makes later appends land after the log the bucket holds now, so that a log left for a
    // later replay is not overwritten meanwhile: after the end its manifest records or its last
    // sync mark, whichever is later, or after the bucket's whole pages when neither bounds it;
    // end follows.
    void append_after_existing();
    // Whether append_after_existing found a log before this one (left for a later replay).
    bool holds_unreplayed() const;
    // Once the graph holds every vector again (a refill has ended), the log before this one is
    // no longer wanted: this log may be rewritten like any other.
    void forget_unreplayed();

    uint64_t end() const;
    uint32_t appends() const;

    // A rewrite of the log as one record per node, in two steps so that appends wait only for
    // the second. write_rewrite writes the records of `nodes`, the log's state at its end
    // `cut`, to a synced file beside the bucket's.
    // `losses` is losses() read at the cut: the snapshot holds the state of every node whose
    // append failed before it.
    struct Rewrite {
        fs::Path file;
        uint64_t cut = 0;      // the log's end that the nodes cover
        uint64_t losses = 0;   // failed appends before the cut, mended by this rewrite
        uint64_t written = 0;  // bytes of records in the file
    };
    Result<Rewrite> write_rewrite(std::span<const HnswNode> nodes, uint64_t cut, uint64_t losses);
    // With no append running or starting: adds the records appended since the cut, puts the
    // file in the bucket's place and writes the manifest over the new end. A crash in between
    // leaves a manifest that has the next open read whichever file the bucket then is in full.
    Result<HnswManifest> install_rewrite(const Rewrite& rewrite, uint64_t entry_id, uint8_t entry_level,
                                         uint64_t node_count);
    const fs::Path& manifest_path() const { return manifest_path_; }

private:
    PagedNodeLog(std::shared_ptr<page::PageManager> pages, fs::Path folder);
    Result<HnswManifest> write_manifest_locked(uint64_t entry_id, uint8_t entry_level, uint64_t node_count)
        REQUIRES(manifest_mu_);
    // The mark of a sync (node_record.h) at the log's end, where it is; nothing when no append
    // came since the last one.
    Result<std::optional<Rid>> append_sync_mark() REQUIRES(manifest_mu_);
    void withdraw_sync_mark(Rid mark) REQUIRES(manifest_mu_);

    const fs::Path folder_;
    const fs::Path manifest_path_;
    const std::shared_ptr<page::PageManager> pages_;
    Mutex manifest_mu_ ACQUIRED_BEFORE(mu_);         // one manifest write (or rewrite install) at a time
    uint64_t covered_ GUARDED_BY(manifest_mu_) = 0;  // last_wal_lsn of the last manifest written
    mutable Mutex mu_;
    uint64_t end_ GUARDED_BY(mu_) = 0;
    uint64_t marked_end_ GUARDED_BY(mu_) = 0;  // end of the last sync mark appended; 0 when none stands
    uint32_t appends_ GUARDED_BY(mu_) = 0;     // wrapping
    bool dirty_ GUARDED_BY(mu_) = true;
    bool after_existing_ GUARDED_BY(mu_) = false;
    uint64_t losses_ GUARDED_BY(mu_) = 0;                         // failed appends
    uint64_t mended_ GUARDED_BY(mu_) = 0;                         // failed appends that a rewrite made good
    std::optional<EngineError> loss_ GUARDED_BY(mu_);             // the error of the last failed append
    std::optional<uint64_t> failed_rewrite_end_ GUARDED_BY(mu_);  // end when a rewrite last failed
};

struct NodeLogReplay {
    std::vector<HnswNode> nodes;  // the last record of each id taken, in no defined order
    uint64_t consumed = 0;        // end of the last record or sync mark taken
    uint64_t skipped = 0;         // damaged stretches stepped over among what was taken
};

// Walks the whole bucket item by item (node records and sync marks, node_record.h) and takes
// the records that end within `manifest_end` or lie before a sync mark that vouches, keeping the
// last record of each id. With no manifest end and no mark in the log (one written before
// marks, its manifest lost), every whole record is taken. A run of zero bytes up to the end of
// a page is padding (appends resumed at a page boundary) and is stepped over. Bytes that do not
// decode otherwise are damage: the walk goes on at the next whole item, since the log only ever
// grows and what follows is newer. A page read failure is returned and nothing is kept.
Result<NodeLogReplay> replay_node_log(page::PageManager& pages, uint16_t bucket, std::optional<uint64_t> manifest_end);

// The end of the bucket's last vouching sync mark that lies past `floor`, read backwards from
// the bucket's end; nothing when there is none, or on a read failure.
std::optional<uint64_t> last_sync_mark_end(page::PageManager& pages, uint16_t bucket, uint64_t floor);

}  // namespace orvanel::hnsw
