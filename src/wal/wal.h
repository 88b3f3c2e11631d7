// Wal: the write-ahead log of one database. A commit appends one transaction record to the
// current segment and returns once a sync covers it; once it returns, the change survives a
// crash. Commits that arrive while a sync runs share the next one (core/group_commit.h).
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "core/file.h"
#include "core/thread_annotations.h"
#include "wal/format.h"
#include "wal/segment.h"
#include "wal/segment_name.h"
#include "wal/transaction.h"

namespace orvanel::wal {

struct WalOptions {
    // Segment size at which a commit moves on to the next segment. Only tests change it.
    uint64_t rotate_at_bytes = kSegmentRotateBytes;
};

class Wal {
public:
    // Creates the folder when missing and continues its highest-numbered segment (a new
    // 000001.wal when there is none, or when the highest is 0). Errors: Io, or FsyncFailed when
    // the folder entry of a newly created segment cannot be synced.
    static Result<std::shared_ptr<Wal>> open(const fs::Path& folder, WalOptions options = {});

    // Appends the transaction as one record and returns the record's seq (1 for the first
    // record a segment object takes) once it is on disk. On failure the log ends before the
    // record, and before every record that a failed sync would have covered. A commit that
    // rotates first waits for the commits still appending to the full segment: a later segment
    // never holds a record while an earlier one may still get a torn one, so replay can take
    // damage in a segment that later ones follow for damage, never for a crash's torn tail.
    Result<uint64_t> commit(WalTransaction tx) EXCLUDES(writer_mu_);

    const fs::Path& folder() const { return folder_; }
    uint64_t current_segment_number() const EXCLUDES(writer_mu_);
    // The current segment's sync sharing, as it is at this moment.
    GroupCommit::Stats group_stats() const EXCLUDES(writer_mu_);

private:
    Wal(fs::Path folder, WalOptions options, uint64_t number, std::shared_ptr<WalSegment> segment)
        : folder_(std::move(folder)), options_(options), number_(number), current_(std::move(segment)) {}

    const fs::Path folder_;
    const WalOptions options_;
    // The current segment and the rotation's wait; never held during an append.
    mutable Mutex writer_mu_;
    uint64_t number_ GUARDED_BY(writer_mu_);
    // Shared: a commit keeps the segment it took even when another commit rotates meanwhile.
    std::shared_ptr<WalSegment> current_ GUARDED_BY(writer_mu_);
    // Commits that took current_ and have not finished their append; a rotation waits for none.
    uint64_t appending_ GUARDED_BY(writer_mu_) = 0;
    // Notified when appending_ falls to 0.
    CondVar appends_done_;
};

}  // namespace orvanel::wal
