// One syncer at a time; everyone else waits for the sync that started after their bytes.
#include "core/group_commit.h"

#include "core/check.h"

namespace orvanel {

GroupCommit::GroupCommit(uint64_t durable_end)
    : durable_end_(durable_end), written_end_(durable_end), round_(std::make_shared<Ticket::Round>()) {}

GroupCommit::Ticket GroupCommit::appended(uint64_t end) {
    ORVANEL_CHECK(end > written_end_, "group commit: an append must end beyond the previous one");
    written_end_ = end;
    ++pending_;
    Ticket t;
    t.round = round_;
    t.end = end;
    return t;
}

void GroupCommit::reset(uint64_t end) {
    ORVANEL_CHECK(idle(), "group commit: reset while appends are pending");
    durable_end_ = written_end_ = end;
}

Status GroupCommit::wait_durable(std::unique_lock<std::mutex>& lock, const Ticket& ticket, Owner& owner) {
    for (;;) {
        if (ticket.round->failure) return fail(*ticket.round->failure);
        if (durable_end_ >= ticket.end) return {};
        if (!sync_running_) {
            run_sync(lock, owner);
            continue;
        }
        ++waiting_;
        cv_.wait(lock);
        --waiting_;
    }
}

Status GroupCommit::wait_durable(Mutex& mu, const Ticket& ticket, Owner& owner) {
    std::unique_lock<std::mutex> held(mu.mu_, std::adopt_lock);
    Status durable = wait_durable(held, ticket, owner);
    held.release();
    return durable;
}

void GroupCommit::run_sync(std::unique_lock<std::mutex>& lock, Owner& owner) {
    // Everything written up to now, by this caller and by those waiting, rides on this sync.
    const uint64_t target = written_end_;
    const size_t covered = pending_;
    sync_running_ = true;
    lock.unlock();
    Status synced = owner.sync_file();
    lock.lock();
    sync_running_ = false;
    ++syncs_;
    if (synced) {
        durable_end_ = target;
        pending_ -= covered;
        owner.appends_durable(covered, target);
    } else {
        // Appends written during the failed sync go too: the file is cut back behind them.
        round_->failure = owner.appends_failed(std::move(synced).error(), pending_, durable_end_);
        round_ = std::make_shared<Ticket::Round>();
        pending_ = 0;
        written_end_ = durable_end_;
    }
    cv_.notify_all();
}

}  // namespace orvanel
