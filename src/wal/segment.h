// WalSegment: one open segment file that commits append whole records to, one sync each.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/file.h"
#include "wal/transaction.h"

namespace orvanel::wal {

class WalSegment {
public:
    // Opens the file read-write, creating it when missing and keeping what it holds. A new
    // file's folder entry is synced, so that records synced into it survive a power loss.
    static Result<std::shared_ptr<WalSegment>> open(const fs::Path& path);

    const fs::Path& path() const { return file_.path(); }

    // The file's current end, where the next record goes. Picks up a length changed behind the
    // log's back (a replay that cut this segment) and finishes a rollback that failed earlier.
    Result<uint64_t> measure_end();

    // Appends the transaction as one record and syncs it; returns the record's seq. On any
    // failure the file is left as it was before (see rollback), and the transaction is spent.
    Result<uint64_t> append(WalTransaction& tx, uint64_t commit_micros);

private:
    explicit WalSegment(fs::File file, uint64_t size) : file_(std::move(file)), size_(size) {}
    // Cuts the file back to size_ after a failed write or sync; returns the error to report.
    EngineError rollback(EngineError cause);
    Status finish_pending_rollback();

    std::mutex mu_;
    fs::File file_;
    uint64_t next_seq_ = 1;
    // The file's length between appends. Kept in 64 bits (the record format bounds a segment
    // to 32 bits, checked per append) so that a longer file is never written in its middle.
    uint64_t size_ = 0;
    // A rollback could not cut the file: nothing is appended until the cut succeeds.
    bool rollback_pending_ = false;
};

}  // namespace orvanel::wal
