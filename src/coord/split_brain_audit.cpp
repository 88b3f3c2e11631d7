#include "coord/split_brain_audit.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace orvanel::coord {

// Shared by the task and by every reply it awaits. The references to the observer and the
// fence go at the stop: an observer that keeps an unanswered reply then holds this small
// record only, not itself.
struct SplitBrainAudit::State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::shared_ptr<LeaderObserver> observer;  // guarded by mu
    std::shared_ptr<FenceState> fence;         // guarded by mu
};

namespace {

struct Answer {
    std::optional<std::vector<LeaderClaim>> claims;  // guarded by State::mu
};

void run_cycle(const std::shared_ptr<SplitBrainAudit::State>& state) {
    std::shared_ptr<LeaderObserver> observer;
    std::shared_ptr<FenceState> fence;
    {
        std::lock_guard lock(state->mu);
        if (state->stopped) return;
        observer = state->observer;
        fence = state->fence;
    }
    auto answer = std::make_shared<Answer>();
    // The reply may come after the audit stopped: it holds the state, not the task.
    observer->leader_claims([state, answer](std::vector<LeaderClaim> claims) {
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
        if (state->stopped) return;
        claims = std::move(*answer->claims);
    }
    audit_leader_claims(claims, *fence);
}

}  // namespace

void SplitBrainAudit::stop() {
    task_.stop();
    if (!state_) return;
    std::shared_ptr<LeaderObserver> observer;
    std::shared_ptr<FenceState> fence;
    {
        std::lock_guard lock(state_->mu);
        state_->stopped = true;
        observer = std::move(state_->observer);
        fence = std::move(state_->fence);
    }
    state_->cv.notify_all();
    state_.reset();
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
