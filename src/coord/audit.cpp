/*
 * Runs a periodic task that asks the observer for leader claims and audits them against the fence.
 * The observer answers through a callback, so a cycle sleeps on a condition variable until the
 * claims arrive or the audit is stopped. Cycles, callbacks and stop() meet in one shared State,
 * whose mutex guards the stop flag and the claims.
 */
#include "coord/audit.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace orvanel::coord {

struct SplitBrainAudit::State {
    std::shared_ptr<LeaderObserver> observer;
    std::shared_ptr<FenceState> fence;
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
};

namespace {

struct Answer {
    std::optional<std::vector<LeaderClaim>> claims;  // guarded by State::mu
};

void run_cycle(const std::shared_ptr<SplitBrainAudit::State>& state) {
    // No lock is held while the observer is called, so one that answers before returning does not
    // deadlock.
    auto answer = std::make_shared<Answer>();
    // The reply may come after the audit stopped: it holds the state, not the task.
    state->observer->leader_claims([state, answer](std::vector<LeaderClaim> claims) {
        {
            std::lock_guard lock(state->mu);
            answer->claims = std::move(claims);
        }
        state->cv.notify_all();
    });
    std::vector<LeaderClaim> claims;
    {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->stopped || answer->claims.has_value(); });
        // A stop wins even when the claims have arrived.
        if (state->stopped) return;
        claims = std::move(*answer->claims);
    }
    audit_leader_claims(claims, *state->fence);
}

}  // namespace

void SplitBrainAudit::stop() {
    // The waiting cycle is woken before the task is stopped: its wait has no timeout, so without
    // an answer it would stay blocked.
    if (state_) {
        {
            std::lock_guard lock(state_->mu);
            state_->stopped = true;
        }
        state_->cv.notify_all();
    }
    task_.stop();
}

SplitBrainAudit spawn_split_brain_audit(rt::Runtime& runtime, std::shared_ptr<LeaderObserver> observer,
                                        std::shared_ptr<FenceState> fence, rt::Duration period) {
    SplitBrainAudit audit;
    audit.state_ = std::make_shared<SplitBrainAudit::State>();
    audit.state_->observer = std::move(observer);
    audit.state_->fence = std::move(fence);
    // The blocking lane: a cycle may wait on the observer.
    audit.task_ = runtime.spawn_interval(period, period, rt::TickSchedule::AfterEnd, rt::Lane::Blocking,
                                         [state = audit.state_] { run_cycle(state); });
    return audit;
}

}  // namespace orvanel::coord
