// WalSegment: one open segment file that commits append whole records to. Records are written
// one at a time under the segment's mutex; their syncs are shared (see core/group_commit.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/file.h"
#include "core/group_commit.h"
#include "wal/transaction.h"

namespace orvanel::wal {

class WalSegment final : private GroupCommit::Owner {
public:
    // Opens the file read-write, creating it when missing and keeping what it holds. A new
    // file's folder entry is synced, so that records synced into it survive a power loss.
    static Result<std::shared_ptr<WalSegment>> open(const fs::Path& path);

    const fs::Path& path() const { return file_.path(); }

    // The file's current end, where the next record goes. Picks up a length changed behind the
    // log's back (a replay that cut this segment) and finishes a rollback that failed earlier.
    Result<uint64_t> measure_end();

    // Appends the transaction as one record and returns its seq once a sync covers it: its
    // own, or one shared with the commits that wrote while another sync ran. On any failure
    // the file is cut back (see rollback) and the transaction is spent; a failed sync fails
    // every record it or a later sync would have covered.
    Result<uint64_t> append(WalTransaction& tx, uint64_t commit_micros);

    GroupCommit::Stats group_stats() const;

private:
    WalSegment(fs::File file, uint64_t size) : file_(std::move(file)), size_(size), group_(size) {}
    // Cuts the file back to size_ after a failed write; returns the error to report.
    EngineError rollback(EngineError cause);
    Status finish_pending_rollback();
    // Lets the kernel's cache go of the durable whole pages not let go of yet, outside `lock`.
    void let_go_of_durable_pages(std::unique_lock<std::mutex>& lock);

    Status sync_file() override;
    void appends_durable(size_t, uint64_t) override {}
    EngineError appends_failed(EngineError cause, size_t appends, uint64_t durable_end) override;

    mutable std::mutex mu_;
    fs::File file_;
    uint64_t next_seq_ = 1;
    // The file's written length: where the next record goes. Kept in 64 bits (the record
    // format bounds a segment to 32 bits, checked per append) so that a longer file is never
    // written in its middle.
    uint64_t size_ = 0;
    // A rollback could not cut the file: nothing is appended until the cut succeeds.
    bool rollback_pending_ = false;
    // Below it (a page boundary), the file's pages were let go of from the kernel's cache.
    uint64_t uncached_ = 0;
    GroupCommit group_;
};

}  // namespace orvanel::wal
