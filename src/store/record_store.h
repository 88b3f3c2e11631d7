// WalBackedRecordStore: one database's records as frames in bucket files (bucket = kind),
// made durable by one log transaction per write, found through the in-memory record index.
//
// Every write goes page, then log commit, then index, inside a shared hold of the commit gate
// (see commit_gate.h), so the index never points at a frame whose log record is missing and a
// checkpoint never records a position in the middle of a write. Reads never take the gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/ids.h"
#include "core/record.h"
#include "page/manager.h"
#include "rt/task.h"
#include "store/commit_gate.h"
#include "store/record_frame.h"
#include "store/record_index.h"
#include "wal/reader.h"
#include "wal/wal.h"

namespace orvanel::store {

inline constexpr uint64_t kCheckpointLogBytes = uint64_t{32} << 20;

struct RecordStoreOptions {
    // The database name carried as `db` by the store's events.
    std::string db;
    // Where the checkpoint that the dirty-page and log-bytes triggers ask for runs. Empty: no
    // trigger (the writer never runs a checkpoint itself: it may be inside a caller's hold of
    // the gate).
    rt::Scheduler scheduler;
    // Log bytes after which a checkpoint is asked for, so that a crash during a long load
    // replays at most about this much; 0: no such trigger.
    uint64_t checkpoint_log_bytes = kCheckpointLogBytes;
    // Runs on the triggered checkpoint's task once that checkpoint succeeded: where the owner
    // moves on the log positions of what it keeps beside the records (its index logs), so that
    // an unclean start reads no more of the log for them than for the records.
    std::function<void()> after_checkpoint;
    // Log options; only tests change them.
    wal::WalOptions wal;
};

// Called once a write's records have their ids, before its log transaction is committed: a
// failure ends the write with nothing committed.
using BeforeCommit = std::function<Status(std::span<const Rid>)>;

class WalBackedRecordStore : public std::enable_shared_from_this<WalBackedRecordStore> {
public:
    // Built by open_record_store; `pages` must be empty of records or its cursors set.
    WalBackedRecordStore(std::shared_ptr<wal::Wal> wal, std::shared_ptr<page::PageManager> pages,
                         RecordStoreOptions options);
    WalBackedRecordStore(const WalBackedRecordStore&) = delete;
    WalBackedRecordStore& operator=(const WalBackedRecordStore&) = delete;

    // --- writes: one log transaction (one sync) each. The forms taking a `CommitGate::Shared`
    // run inside the caller's hold of this store's gate (it aborts on a hold of another gate);
    // the others take the gate for the call. Every write that stages anything ends, failed or
    // not and still inside the hold, with the dirty-page check (after_write).

    // A new record in bucket = header.kind; its id is its location. header.rid is ignored.
    Result<Rid> create(const RecordHeader& header, std::span<const uint8_t> body, std::string_view label)
        EXCLUDES(gate_);
    Result<Rid> create(const CommitGate::Shared& hold, const RecordHeader& header, std::span<const uint8_t> body,
                       std::string_view label, const BeforeCommit& before = {}) REQUIRES_SHARED(gate_);

    // A new frame for header.rid; the id stays, the location moves. Existence is not checked.
    Result<Rid> update(const RecordHeader& header, std::span<const uint8_t> body, std::string_view label)
        EXCLUDES(gate_);
    Result<Rid> update(const CommitGate::Shared& hold, const RecordHeader& header, std::span<const uint8_t> body,
                       std::string_view label) REQUIRES_SHARED(gate_);

    // Creates (header.rid 0) and updates in one transaction with `subject`; ids in input order.
    // An empty list writes nothing. A failure leaves nothing committed or indexed.
    Result<std::vector<Rid>> write_batch(std::span<const RawRecord> records, std::string_view label, uint64_t subject)
        EXCLUDES(gate_);
    Result<std::vector<Rid>> write_batch(const CommitGate::Shared& hold, std::span<const RawRecord> records,
                                         std::string_view label, uint64_t subject, const BeforeCommit& before = {})
        REQUIRES_SHARED(gate_);

    // Writes each record's frame again where it lies (header.rid names it), in one transaction
    // with `subject`: for a change that keeps the frame's length, such as a header flag. A frame
    // of another length than the one it replaces is refused (Codec) before anything is written,
    // RecordNotFound for an id without an entry. The pages change only once the log commit
    // succeeded, so a failure leaves every record as it was. The bodies are written from where
    // they lie, copied nowhere.
    Status rewrite_in_place(const CommitGate::Shared& hold, std::span<const RawRecord> records, std::string_view label,
                            uint64_t subject) REQUIRES_SHARED(gate_);

    // Tombstones the record: RecordNotFound for an id without an entry. The tombstone reaches
    // the page only after the log commit succeeded, so a failed delete leaves the record whole.
    // Deleting a deleted id writes a second tombstone and succeeds.
    Status delete_record(Rid id, std::string_view label) EXCLUDES(gate_);
    Status delete_record(const CommitGate::Shared& hold, Rid id, std::string_view label) REQUIRES_SHARED(gate_);

    // --- reads

    // The live record, or nullopt (no entry, deleted, or an unknown kind byte in its frame,
    // which is counted process-wide and warned about on occurrences 1-10 and every 1000th).
    Result<std::optional<RawRecord>> read(Rid id) const;
    // Every id in the index, deleted ones included, in the index's own order.
    std::vector<Rid> all_rids() const;
    // Headers of the live entries whose kind byte is not 0.
    std::vector<RecordHeader> iter_live() const;
    // The index itself, for scans under its read lock (record_index().read()).
    const RecordIndex& record_index() const { return index_; }

    // --- checkpoint and replay (checkpoint.cpp)

    // Takes the gate exclusively to read the WAL high-water H, flushes every dirty page, copies
    // the index and writes record_index.snapshot recording H (temp file, sync, rename). A page
    // flush failure is returned; a high-water or file failure is logged (WARN "record-index
    // snapshot write failed; next boot will replay WAL", with the file) and the call succeeds,
    // the failure given in `snapshot` when the caller asks for it. Checkpoints run one at a time.
    Status checkpoint(Status* snapshot = nullptr) EXCLUDES(checkpoint_mu_, gate_);

    // Reinstates each delta's frame at its page key and its index entry; a payload that does
    // not decode is skipped. Used by the open's replay, before the store is shared.
    Status apply_replayed_tx(const wal::ReplayedTx& tx);

    CommitGate& gate() RETURN_CAPABILITY(gate_) { return gate_; }
    const std::shared_ptr<wal::Wal>& wal() const { return wal_; }
    const std::shared_ptr<page::PageManager>& page_manager() const { return pages_; }
    const std::string& db() const { return options_.db; }

    // Index access for the open while it installs a snapshot.
    RecordIndex& mutable_record_index() { return index_; }

    // The process-wide count of reads that met an unknown kind byte.
    static uint64_t unknown_kind_skips();

private:
    struct WrittenFrame {
        RecordHeader header;
        uint64_t frame_len;
        Rid location;
    };
    // A frame at a fresh location, staged in `tx` and written to its pages; a new record (rid 0)
    // takes the location as its id.
    Result<WrittenFrame> write_frame(wal::WalTransaction& tx, RecordHeader header, std::span<const uint8_t> body,
                                     bool is_create);
    // The one path of create and update.
    Result<Rid> write_one(const CommitGate::Shared& hold, const RecordHeader& header, std::span<const uint8_t> body,
                          std::string_view label, bool is_create, const BeforeCommit& before = {})
        REQUIRES_SHARED(gate_);
    void check_hold(const CommitGate::Shared& hold) const;
    // After a write that logged `logged` bytes: when dirty pages reached the cache's capacity,
    // or the log grew by checkpoint_log_bytes since the last checkpoint, ask the scheduler for
    // a checkpoint unless one is already pending.
    void after_write(uint64_t logged);

    std::shared_ptr<wal::Wal> wal_;
    std::shared_ptr<page::PageManager> pages_;
    RecordStoreOptions options_;
    RecordIndex index_;
    CommitGate gate_;
    Mutex checkpoint_mu_ ACQUIRED_BEFORE(gate_);        // one checkpoint at a time
    std::atomic<bool> checkpoint_pending_{false};       // a triggered checkpoint is queued or running
    std::atomic<uint64_t> logged_since_checkpoint_{0};  // log bytes committed since the last one began
};

}  // namespace orvanel::store
