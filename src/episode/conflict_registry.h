// The conflict registry: conflicts in memory, keyed by subject record id and conflict id, with
// the checked transitions out of Open and each subject's rebase count. Nothing is persisted and
// no entry is ever removed.
//
// Beside the conflicts, each subject's open conflicts are listed in the order they were opened,
// so that finding a subject's newest open conflict costs what that subject holds open, not
// every conflict ever stored. Lock order: a conflict's shard, then its subject's shard of that
// list; rebase counts are locked alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sharded_map.h"
#include "episode/conflict.h"

namespace orvanel::episode {

class ConflictRegistry {
public:
    using Outcome = std::expected<ConflictState, ConflictError>;
    using TransitionOutcome = std::expected<std::pair<ConflictState, EscalationDetail>, ConflictError>;

    // Files an Open conflict under (subject, a fresh id) and returns the id.
    ConflictId open(uint64_t subject, RegistryClass conflict_class, std::vector<SessionId> parties, Micros opened_at);

    // Runs fn(ConflictState*) with the conflict's shard write-locked (null when absent) and
    // returns what fn returns. fn must not call back into the registry.
    template <typename F>
    decltype(auto) get(uint64_t subject, ConflictId id, F&& fn) {
        return conflicts_.with_entry(Key{subject, id}, [&](auto& entry) {
            auto* slot = entry.get();
            return fn(slot ? slot->get() : static_cast<ConflictState*>(nullptr));
        });
    }

    // Applies the decision to an Open conflict; the state is unchanged on every refusal.
    // NotFound, AlreadyTerminal (Escalated included), AutoMergeNotApplicable (class not B).
    Outcome resolve(uint64_t subject, ConflictId id, ConflictResolution resolution, Micros now);
    // Open becomes Escalated. NotFound, AlreadyEscalated, AlreadyTerminal.
    Outcome escalate(uint64_t subject, ConflictId id, EscalationTarget target, Micros now);
    // escalate, then: Human carries `reason`; Rebase raises the subject's rebase count (across
    // all its conflicts) and carries the new count.
    TransitionOutcome transition(uint64_t subject, ConflictId id, EscalationTarget target, std::string reason,
                                 Micros now);
    // The subject's open conflict with the largest opened_at; among equal times the first
    // opened. A conflict decided meanwhile may still be named: a caller that resolves it must
    // expect AlreadyTerminal.
    std::optional<ConflictId> any_open(uint64_t subject) const;

private:
    struct Key {
        uint64_t subject = 0;
        ConflictId id;
        friend bool operator==(const Key&, const Key&) = default;
        template <typename H>
        friend H AbslHashValue(H h, const Key& k) {
            return H::combine(std::move(h), k.subject, k.id);
        }
    };
    struct OpenEntry {
        ConflictId id;
        Micros opened_at;
    };

    // Replaces an Open state by `next` and drops the conflict from its subject's open list;
    // called with the conflict's shard held.
    void close(uint64_t subject, ConflictId id, ConflictState& state, ConflictState next);

    // Boxed: the map moves its values when it grows, and a state is moved more cheaply as a
    // pointer than as a variant holding a party list.
    ShardedMap<Key, std::unique_ptr<ConflictState>> conflicts_;
    ShardedMap<uint64_t, std::vector<OpenEntry>> open_by_subject_;
    ShardedMap<uint64_t, uint64_t> rebase_counts_;
    std::atomic<uint64_t> next_id_{1};
};

}  // namespace orvanel::episode
