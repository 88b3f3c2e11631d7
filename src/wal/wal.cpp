// Opening the log and committing to it, with rotation to a new segment at the size limit.
#include "wal/wal.h"

#include "core/clock.h"

namespace orvanel::wal {

Result<std::shared_ptr<Wal>> Wal::open(const fs::Path& folder, WalOptions options) {
    ORVANEL_TRY(fs::create_dirs(folder));
    ORVANEL_ASSIGN(auto segments, list_wal_segments(folder));
    uint64_t number = 1;
    fs::Path path = folder / segment_file_name(number);
    // Continue the file that holds the highest number, whatever its padding.
    if (!segments.empty() && segments.back().number != 0) {
        number = segments.back().number;
        path = segments.back().path;
    }
    ORVANEL_ASSIGN(auto segment, WalSegment::open(path));
    return std::shared_ptr<Wal>(new Wal(folder, options, number, std::move(segment)));
}

uint64_t Wal::current_segment_number() const {
    Lock lock(writer_mu_);
    return number_;
}

GroupCommit::Stats Wal::group_stats() const {
    std::shared_ptr<WalSegment> segment;
    {
        Lock lock(writer_mu_);
        segment = current_;
    }
    return segment->group_stats();
}

Result<uint64_t> Wal::commit(WalTransaction tx) {
    std::shared_ptr<WalSegment> segment;
    {
        Lock lock(writer_mu_);
        for (;;) {
            ORVANEL_ASSIGN(uint64_t end, current_->measure_end());
            if (end < options_.rotate_at_bytes) break;
            // Measured again once they are done: a failed append may have shortened it.
            if (appending_ > 0) {
                appends_done_.wait(writer_mu_);
                continue;
            }
            if (number_ == UINT64_MAX) return fail(EngineError::wal("segment number overflow"));
            ORVANEL_ASSIGN(auto next, WalSegment::open(folder_ / segment_file_name(number_ + 1)));
            current_ = std::move(next);
            ++number_;
            break;
        }
        segment = current_;
        ++appending_;
    }
    auto appended = segment->append(tx, static_cast<uint64_t>(unix_micros_now()));
    {
        Lock lock(writer_mu_);
        if (--appending_ == 0) appends_done_.notify_all();
    }
    return appended;
}

}  // namespace orvanel::wal
