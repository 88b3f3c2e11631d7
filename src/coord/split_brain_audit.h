// The split-brain audit task: every period it asks the leader observer for the group's claims
// and audits them against the fence. A cycle that waits for an observer still sees the stop
// signal, so an observer that never answers cannot keep the task past shutdown.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "coord/leader_fence.h"
#include "coord/split_brain.h"
#include "rt/runtime.h"

namespace orvanel::coord {

using ClaimsReply = std::move_only_function<void(std::vector<LeaderClaim>)>;

// Knows what each node of the replicated group reports. Called from runtime threads.
class LeaderObserver {
public:
    virtual ~LeaderObserver() = default;
    // Answers the claims as they stand now by calling `reply` once, on any thread, before or
    // after returning.
    virtual void leader_claims(ClaimsReply reply) = 0;
};

// The running audit; stopping (or dropping) it ends the task, a cycle that waits for the
// observer included.
class SplitBrainAudit {
public:
    SplitBrainAudit() = default;
    SplitBrainAudit(SplitBrainAudit&&) noexcept = default;
    SplitBrainAudit& operator=(SplitBrainAudit&&) noexcept = default;
    ~SplitBrainAudit() { stop(); }

    void stop();
    bool active() const { return task_.active(); }

    struct State;

private:
    friend SplitBrainAudit spawn_split_brain_audit(rt::Runtime&, std::shared_ptr<LeaderObserver>,
                                                   std::shared_ptr<FenceState>, rt::Duration);
    std::shared_ptr<State> state_;
    rt::TaskHandle task_;
};

// First cycle one period after the start, each later one a period after the previous ended.
SplitBrainAudit spawn_split_brain_audit(rt::Runtime& runtime, std::shared_ptr<LeaderObserver> observer,
                                        std::shared_ptr<FenceState> fence, rt::Duration period);

}  // namespace orvanel::coord
