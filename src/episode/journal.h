// The episode journal: the durable, append-only file of a database's episodes ("episodes.journal"),
// one frame per episode, and the index of everything replayed from it or appended since.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include <deque>

#include "core/error.h"
#include "core/file.h"
#include "core/group_commit.h"
#include "episode/index.h"
#include "episode/record.h"

namespace orvanel::episode {

struct JournalAppend {
    // The new frame's number, or, when the id was already journaled, the stored record's
    // header episode_id.
    uint32_t number = 0;
    bool written = false;  // false: the id was already present and nothing was written
};

// Appends that arrive while another append's sync runs share the next sync (see
// core/group_commit.h): frames are written one at a time under the writer lock, numbered in
// write order, and become visible (index, durable visitor) in that order once a sync covers
// them. A failed sync fails every append it or a later sync would have covered, and the file
// is cut back to the last durable frame.
class EpisodeJournal final : private GroupCommit::Owner {
public:
    // Called once per record with its frame number (1 for the first frame).
    using ReplayVisitor = std::function<void(uint32_t frame_no, const EpisodeRecord&)>;

    // The database's own journal: opens or creates the file and replays it, handing each record
    // to `visit`. Bytes after the last complete frame (a torn frame, or anything behind a zero
    // length field) are cut away before the first append, so that frames appended later stay
    // readable. `on_durable` sees every appended record once it is on disk and indexed, in
    // frame order, under the writer lock (it must not call back into the journal).
    static Result<std::unique_ptr<EpisodeJournal>> open(const fs::Path& path, const ReplayVisitor& visit = {},
                                                        ReplayVisitor on_durable = {});
    // Every record of the file in file order; a torn last frame ends the replay without error.
    static Result<std::vector<EpisodeRecord>> replay(const fs::Path& path);
    // The whole file, read without changing it; a failure is Io with the system's error.
    static Result<std::vector<uint8_t>> read_image(const fs::Path& path);

    // Appends one record durably and files it in the index; see JournalAppend for the answer.
    // A failed write or sync leaves the file, the frame counter and the index as they were
    // before the frames it failed. An id being appended by another caller is waited for.
    Result<JournalAppend> append(const EpisodeRecord& record);
    // Sets what must rise with the frame numbers (an id, a time) on a record about to be
    // appended; runs under the writer lock, so it must not call back into the journal.
    using Stamp = std::function<void(EpisodeRecord&)>;
    // As append, with `stamp` run on `record` first, in the journal's append order; the id it
    // sets is the one checked against the journal. The record is encoded under the writer lock.
    Result<JournalAppend> append_stamped(EpisodeRecord& record, const Stamp& stamp);

    const fs::Path& path() const { return path_; }
    uint32_t next_frame_no() const;
    GroupCommit::Stats group_stats() const;

    // Runs `f(const EpisodeIndex&)` under the index's shared lock and returns its result.
    template <typename F>
    decltype(auto) read_index(F&& f) const {
        std::shared_lock lock(index_mu_);
        return std::forward<F>(f)(index_);
    }

    EpisodeJournal(const EpisodeJournal&) = delete;
    EpisodeJournal& operator=(const EpisodeJournal&) = delete;

private:
    EpisodeJournal(fs::Path path, fs::File file) : path_(std::move(path)), file_(std::move(file)), group_(0) {}
    // Cuts the file back to end_offset_; under writer_mu_ (or before the journal is shared).
    Status cut_tail();
    // Cuts after a failed write or sync; a failed cut is retried by the next append.
    void cut_after_failure();
    bool holds(const EpisodeUlid& ulid, uint32_t* episode_id) const;
    // Numbers, writes and syncs an encoded frame of `record` unless its id is journaled.
    Result<JournalAppend> append_locked(std::unique_lock<std::mutex>& lock, const EpisodeRecord& record,
                                        std::span<const uint8_t> frame);

    Status sync_file() override;
    void appends_durable(size_t appends, uint64_t end) override;
    EngineError appends_failed(EngineError cause, size_t appends, uint64_t durable_end) override;

    // A frame written and waiting for its sync; `record` is the appender's, alive while it waits.
    struct Pending {
        const EpisodeRecord* record;
        uint32_t frame_no;
        GroupCommit::Ticket ticket;
    };

    const fs::Path path_;

    mutable std::mutex writer_mu_;  // before index_mu_
    fs::File file_;
    uint64_t end_offset_ = 0;  // end of the last frame written
    bool tail_dirty_ = false;  // bytes past end_offset_ still need cutting
    uint32_t next_frame_no_ = 1;
    GroupCommit group_;
    std::deque<Pending> pending_;  // in frame order
    ReplayVisitor on_durable_;

    mutable std::shared_mutex index_mu_;
    EpisodeIndex index_;
};

}  // namespace orvanel::episode
