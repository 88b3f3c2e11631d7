// The record-index checkpoint, its dirty-page trigger, and the replay step of the open.
#include <algorithm>
#include <chrono>

#include "core/data_folder_names.h"
#include "core/log.h"
#include "store/high_water.h"
#include "store/record_store.h"
#include "store/snapshot.h"
#include "wal/replay.h"

namespace orvanel::store {

Status WalBackedRecordStore::checkpoint(Status* snapshot) {
    Lock one_at_a_time(checkpoint_mu_);
    // The position first, with no write between its frame and its index update: every write
    // below it has its frame in a page (flushed next) and its entry in the index (copied
    // after). Writes that land after it may be copied too; the next open replays them.
    Result<uint64_t> high_water = [&] {
        const CommitGate::Exclusive exclusive(gate_);
        logged_since_checkpoint_.store(0, std::memory_order_relaxed);
        return wal_high_water(wal_->folder());
    }();
    ORVANEL_TRY(pages_->flush());

    const fs::Path file = wal_->folder() / data_folder::kRecordIndexSnapshotFile;
    auto written = [&]() -> Status {
        ORVANEL_ASSIGN(uint64_t h, std::move(high_water));
        return write_record_index_snapshot(file, h, index_);
    }();
    if (!written)
        log::warn(wal::kWalTarget, "record-index snapshot write failed; next boot will replay WAL",
                  {{"db", options_.db}, {"error", written.error().display()}, {"file", file.string()}});
    if (snapshot) *snapshot = written;
    return {};
}

void WalBackedRecordStore::after_write(uint64_t logged) {
    if (!options_.scheduler) return;
    const uint64_t since = logged_since_checkpoint_.fetch_add(logged, std::memory_order_relaxed) + logged;
    const bool log_due = options_.checkpoint_log_bytes > 0 && since >= options_.checkpoint_log_bytes;
    if (!log_due && !pages_->dirty_pages_at_capacity()) return;
    if (checkpoint_pending_.exchange(true, std::memory_order_acq_rel)) return;
    std::weak_ptr<WalBackedRecordStore> weak = weak_from_this();
    if (weak.expired()) {
        checkpoint_pending_.store(false, std::memory_order_release);
        return;
    }
    // Clears the pending mark when the task is done or dropped unrun.
    struct PendingMark {
        std::weak_ptr<WalBackedRecordStore> store;
        PendingMark(std::weak_ptr<WalBackedRecordStore> s) : store(std::move(s)) {}
        PendingMark(PendingMark&&) = default;
        ~PendingMark() {
            if (auto s = store.lock()) s->checkpoint_pending_.store(false, std::memory_order_release);
        }
    };
    const bool posted = options_.scheduler([mark = PendingMark(weak)]() mutable {
        auto self = mark.store.lock();
        if (!self) return;
        const auto start = std::chrono::steady_clock::now();
        const size_t dirty = self->pages_->dirty_pages();
        const uint64_t logged = self->logged_since_checkpoint_.load(std::memory_order_relaxed);
        auto r = self->checkpoint();
        if (r && self->options_.after_checkpoint) self->options_.after_checkpoint();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (r)
            log::debug(wal::kWalTarget, "record-index checkpoint after dirty pages or log bytes reached their limit",
                       {{"db", self->options_.db},
                        {"dirty_pages", dirty},
                        {"logged_bytes", logged},
                        {"elapsed_ms", ms.count()}});
        else
            log::warn(wal::kWalTarget,
                      "record-index checkpoint after dirty pages or log bytes reached their limit failed",
                      {{"db", self->options_.db}, {"error", r.error().display()}});
    });
    if (!posted) checkpoint_pending_.store(false, std::memory_order_release);
}

Status WalBackedRecordStore::apply_replayed_tx(const wal::ReplayedTx& tx) {
    for (const wal::ReplayedDelta& d : tx.deltas) {
        // Only the header is needed: the payload is the frame, written back as it is.
        if (d.bytes.size() < kRecordHeaderSize) continue;
        auto decoded = decode_record_frame(std::span<const uint8_t>(d.bytes.data(), kRecordHeaderSize));
        if (!decoded) continue;
        const Rid location = Rid::make(d.head.file_id, d.head.page_no);
        ORVANEL_TRY(pages_->write_at(location, d.bytes));
        pages_->bump_append_cursor(d.head.file_id, d.head.page_no + d.bytes.size());
        index_.set(decoded->header.rid.raw(), RecordIndexEntry{d.bytes.size(), location, decoded->header});
    }
    return {};
}

}  // namespace orvanel::store
