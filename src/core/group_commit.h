// GroupCommit: shares one sync of an append-only file among the appenders that arrive while
// another sync is running.
//
// The owner writes each append at the file's end under its own mutex and, still holding it,
// waits here with the end offset of what it wrote. With no sync running, the caller syncs at
// once: one writer alone pays one write and one sync, with no timer and no added wait. With
// one running, the caller waits for it (that sync started before its bytes were written, so it
// cannot cover them); when it ends, the first waiter to run syncs everything written so far on
// behalf of all of them. Only a sync that started after an append's bytes were written
// acknowledges it.
//
// A failed sync fails every pending append: the syncer's group and every append written while
// it ran. The owner cuts the file back to the last durable end (Owner::appends_failed), so no
// append behind a failure is ever acknowledged, and the next append starts there.
//
// Lock protocol: every call is made with the owner's mutex held; the sync itself runs without
// it, so appends go on while a sync is in flight. One sync runs at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"
#include "core/thread_annotations.h"

namespace orvanel {

class GroupCommit {
public:
    class Owner {
    public:
        // Forces the file's written bytes to disk. Called without the owner's mutex.
        virtual Status sync_file() = 0;
        // Under the mutex: the oldest `appends` pending appends, in write order, are durable;
        // the file is durable up to `end`.
        virtual void appends_durable(size_t appends, uint64_t end) = 0;
        // Under the mutex, after a failed sync: all `appends` pending appends are dropped. The
        // owner cuts its file back to `durable_end` and returns the error each of them reports.
        virtual EngineError appends_failed(EngineError cause, size_t appends, uint64_t durable_end) = 0;

    protected:
        ~Owner() = default;
    };

    // What the group knows about one append: its end offset and the failure it shares.
    class Ticket {
    private:
        friend class GroupCommit;
        struct Round {
            std::optional<EngineError> failure;
        };
        std::shared_ptr<Round> round;
        uint64_t end = 0;
    };

    // A state seen under the owner's mutex; for tests and benchmarks.
    struct Stats {
        uint64_t syncs = 0;  // syncs finished, failed ones included
        size_t pending = 0;  // appends written and not yet durable
        size_t waiting = 0;  // appenders asleep until a sync ends
        bool sync_running = false;
    };

    // `durable_end`: the file's length when the owner opened it (what it holds is on disk).
    explicit GroupCommit(uint64_t durable_end);
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Right after an append ending at `end` was written (end beyond every earlier one).
    Ticket appended(uint64_t end);

    // Returns once a sync covers the ticket's bytes, or with the failure of the sync that
    // dropped them. `lock` holds the owner's mutex; it is released while syncing or waiting.
    Status wait_durable(std::unique_lock<std::mutex>& lock, const Ticket& ticket, Owner& owner);
    // As above for an owner whose mutex carries the lock annotations: held on entry and return.
    Status wait_durable(Mutex& mu, const Ticket& ticket, Owner& owner) REQUIRES(mu);

    // Nothing pending and no sync running: the owner may measure or cut its file.
    bool idle() const { return pending_ == 0 && !sync_running_; }
    // The file was measured or cut while idle: all of its `end` bytes count as durable.
    void reset(uint64_t end);
    uint64_t durable_end() const { return durable_end_; }
    Stats stats() const { return Stats{syncs_, pending_, waiting_, sync_running_}; }

private:
    void run_sync(std::unique_lock<std::mutex>& lock, Owner& owner);

    std::condition_variable cv_;
    uint64_t durable_end_;
    uint64_t written_end_;
    size_t pending_ = 0;
    size_t waiting_ = 0;
    bool sync_running_ = false;
    uint64_t syncs_ = 0;
    // Shared by the appends written since the last failure; a failure marks it and starts anew.
    std::shared_ptr<Ticket::Round> round_;
};

}  // namespace orvanel
