// Appending a record to a segment, and putting the segment back when the append fails.
#include "wal/segment.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "core/storage_metrics.h"

namespace orvanel::wal {

namespace {

constexpr std::string_view kNoSpace = "No space left on device";

// Durable pages are let go of a MiB at a time at least: a commit of a few KiB asks for nothing of
// its own, and a large one for its pages at once.
constexpr uint64_t kUncacheStep = uint64_t{1} << 20;

uint64_t page_floor(uint64_t offset) {
    static const uint64_t kPage = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return offset / kPage * kPage;
}

// The I/O error's own text where there is one, else the error's display text.
std::string error_text(const EngineError& e) {
    if (e.kind() == EngineError::Kind::Io) return e.io_error().display();
    if (e.kind() == EngineError::Kind::FsyncFailed) return e.detail();
    return e.display();
}

// Maps a failed write or sync of a segment to what a commit reports.
EngineError map_append_error(EngineError e, const fs::Path& path) {
    switch (e.kind()) {
        case EngineError::Kind::DiskFull:
            return EngineError::disk_full(path.string());
        case EngineError::Kind::Io: {
            const IoError& io = e.io_error();
            if (io.code == ENOSPC || io.text.find(kNoSpace) != std::string::npos)
                return EngineError::disk_full(path.string());
            if (io.code == EINTR) return EngineError::wal("EINTR on " + path.string() + ": " + io.display());
            return e;
        }
        case EngineError::Kind::FsyncFailed:
            if (e.detail().find(kNoSpace) != std::string::npos) return EngineError::disk_full(path.string());
            return EngineError::fsync_failed(path.string(), e.detail());
        default:
            return e;
    }
}

}  // namespace

Result<std::shared_ptr<WalSegment>> WalSegment::open(const fs::Path& path) {
    bool existed = fs::path_exists(path);
    ORVANEL_ASSIGN(fs::File file, fs::File::open(path, fs::OpenMode::Create));
    ORVANEL_ASSIGN(uint64_t size, file.size());
    if (!existed) ORVANEL_TRY(fs::sync_dir(path.parent_path().empty() ? fs::Path(".") : path.parent_path()));
    return std::shared_ptr<WalSegment>(new WalSegment(std::move(file), size));
}

Status WalSegment::finish_pending_rollback() {
    if (!rollback_pending_) return {};
    auto cut = file_.truncate(size_);
    if (!cut)
        return fail(EngineError::wal("rollback set_len(" + std::to_string(size_) + ") on " + path().string() + ": " +
                                     error_text(cut.error())));
    rollback_pending_ = false;
    return {};
}

Result<uint64_t> WalSegment::measure_end() {
    std::lock_guard lock(mu_);
    if (rollback_pending_) {
        ORVANEL_TRY(finish_pending_rollback());
        return size_;
    }
    // Records waiting for a sync are the log's own: only a quiet segment is measured.
    if (!group_.idle()) return size_;
    ORVANEL_ASSIGN(size_, file_.size());
    group_.reset(size_);
    uncached_ = std::min(uncached_, page_floor(size_));
    return size_;
}

GroupCommit::Stats WalSegment::group_stats() const {
    std::lock_guard lock(mu_);
    return group_.stats();
}

EngineError WalSegment::rollback(EngineError cause) {
    --next_seq_;
    rollback_pending_ = true;
    if (auto cut = finish_pending_rollback(); !cut) return cut.error();
    return cause;
}

Status WalSegment::sync_file() {
    if (auto synced = file_.datasync(); !synced) return fail(map_append_error(std::move(synced).error(), path()));
    return {};
}

EngineError WalSegment::appends_failed(EngineError cause, size_t appends, uint64_t durable_end) {
    // Every record past the last durable end goes, with the seqs it took.
    next_seq_ -= appends;
    size_ = durable_end;
    rollback_pending_ = true;
    if (auto cut = finish_pending_rollback(); !cut) return cut.error();
    return cause;
}

Result<uint64_t> WalSegment::append(WalTransaction& tx, uint64_t commit_micros) {
    std::unique_lock lock(mu_);
    ORVANEL_TRY(finish_pending_rollback());

    std::lock_guard tx_lock(tx.mu_);
    auto& record = tx.record_;
    const uint64_t total_len = tx.referenced_bytes_ + record.size() + kFooterLen;
    if (size_ + total_len > UINT32_MAX) return fail(EngineError::wal("segment_size overflow"));

    const uint64_t seq = next_seq_++;
    TxHeader header;
    header.subject = tx.subject_;
    header.op = tx.op_;
    header.writer_tag = tx.tag_;
    header.seq = seq;
    header.commit_micros = commit_micros;
    header.delta_count = tx.delta_count_;
    header.total_len = static_cast<uint32_t>(total_len);
    encode_tx_header(header, std::span<uint8_t, kHeaderLen>(record.data(), kHeaderLen));
    const size_t footer_at = record.size();
    record.resize(footer_at + kFooterLen);
    encode_footer(header.total_len, std::span<uint8_t, kFooterLen>(record.data() + footer_at, kFooterLen));

    // The whole record at the segment's end (its referenced bodies gathered from where they
    // lie), then a sync that covers it (fdatasync also persists the grown length).
    auto written =
        tx.referenced_.empty() ? file_.write_all_at(record, size_) : file_.write_all_gathered(tx.pieces(), size_);
    if (!written) return fail(rollback(map_append_error(written.error(), path())));
    size_ += total_len;
    const GroupCommit::Ticket ticket = group_.appended(size_);
    ORVANEL_TRY(group_.wait_durable(lock, ticket, *this));
    storage_metrics::raise(storage_metrics::Counter::WalTxCommits);
    storage_metrics::raise(storage_metrics::Counter::WalBytesWritten, total_len);
    let_go_of_durable_pages(lock);
    return seq;
}

// A segment is read again only when the log is replayed. Kept in the kernel's cache once durable,
// its pages grew the cache by every byte logged, and each append took fresh pages, which cost the
// kernel several times the copy into them (a large record is logged and then written to its
// bucket file); let go of, they are the next writes' pages. The page the durable end falls in
// stays: an append into it would read it back first.
void WalSegment::let_go_of_durable_pages(std::unique_lock<std::mutex>& lock) {
    const uint64_t end = page_floor(group_.durable_end());
    if (end < uncached_ + kUncacheStep) return;
    const uint64_t from = std::exchange(uncached_, end);
    lock.unlock();
    file_.drop_cached(from, end - from);
}

}  // namespace orvanel::wal
