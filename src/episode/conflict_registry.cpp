/*
 * Moves conflicts from Open into a decided state and keeps each subject's list of open conflicts
 * in step. A conflict is stored and listed by open, changed under its shard lock by resolve or
 * escalate, and unlisted by close, which both of them share. transition builds on escalate and
 * adds the detail that goes with the chosen target. Refusals come back as error values and leave
 * the stored state as it was.
 */
#include "episode/conflict_registry.h"

#include <algorithm>

namespace orvanel::episode {
namespace {

using State = ConflictState;

std::unexpected<ConflictError> refuse(auto error) {
    return std::unexpected(ConflictError{std::move(error)});
}

// The party that gives way when `session` prevails: the first other party, else `session`.
SessionId yielding_party(const std::vector<SessionId>& parties, const SessionId& session) {
    // With parties {1, 2, 3} and session 2 this finds 1; with {2} alone, or with no parties, it
    // falls back to 2.
    auto other = std::find_if(parties.begin(), parties.end(), [&](const SessionId& p) { return p != session; });
    return other == parties.end() ? session : *other;
}

// The state a decision leads to from `open`, or the refusal of an auto-merge outside class B.
std::expected<State, ConflictError> decided(const State::Open& open, const ConflictResolution& resolution, Micros now) {
    const auto& r = resolution.value;
    if (auto* p = std::get_if<ConflictResolution::Prevail>(&r))
        return State{State::Rejected{yielding_party(open.parties, p->session), now}};
    if (auto* y = std::get_if<ConflictResolution::Yield>(&r)) return State{State::Rejected{y->session, now}};
    if (auto* m = std::get_if<ConflictResolution::AutoMerge>(&r)) {
        if (open.conflict_class != RegistryClass::B)
            return refuse(ConflictError::AutoMergeNotApplicable{open.conflict_class});
        return State{State::AutoMerged{m->merge_episode, now}};
    }
    if (auto* e = std::get_if<ConflictResolution::Escalate>(&r)) return State{State::Escalated{e->target, now}};
    // std::get throws on any other alternative, so a new kind of decision needs its own branch
    // above this line.
    return State{State::Resolved{std::get<ConflictResolution::ResolveFor>(r).session, now}};
}

}  // namespace

ConflictId ConflictRegistry::open(uint64_t subject, RegistryClass conflict_class, std::vector<SessionId> parties,
                                  Micros opened_at) {
    // Ids count up across all subjects. Relaxed order is enough because the number has to be
    // unique and orders no other memory.
    const ConflictId id{next_id_.fetch_add(1, std::memory_order_relaxed)};
    // Listing happens inside the conflict's shard lock: if it came after, a decision could slip in
    // between, find nothing to unlist, and leave a closed conflict listed as open.
    conflicts_.with_entry(Key{subject, id}, [&](auto& entry) {
        entry.get_or_insert() =
            std::make_unique<State>(State{State::Open{conflict_class, std::move(parties), opened_at}});
        open_by_subject_.with_entry(subject, [&](auto& list) { list.get_or_insert().push_back({id, opened_at}); });
    });
    return id;
}

void ConflictRegistry::close(uint64_t subject, ConflictId id, ConflictState& state, ConflictState next) {
    // Destroys the Open value, so pointers a caller holds into the old state dangle from here on.
    state = std::move(next);
    open_by_subject_.with_entry(subject, [&](auto& entry) {
        std::vector<OpenEntry>* list = entry.get();
        if (!list) return;
        std::erase_if(*list, [&](const OpenEntry& e) { return e.id == id; });
        if (list->empty()) entry.erase();
    });
}

ConflictRegistry::Outcome ConflictRegistry::resolve(uint64_t subject, ConflictId id, ConflictResolution resolution,
                                                    Micros now) {
    return get(subject, id, [&](State* state) -> Outcome {
        if (!state) return refuse(ConflictError::NotFound{id});
        const auto* open = std::get_if<State::Open>(&state->value);
        if (!open) return refuse(ConflictError::AlreadyTerminal{*state, id});
        // The next state is computed in full first, because `open` points into the state that
        // close overwrites.
        auto next = decided(*open, resolution, now);
        if (!next) return next;
        close(subject, id, *state, *next);
        return next;
    });
}

ConflictRegistry::Outcome ConflictRegistry::escalate(uint64_t subject, ConflictId id, EscalationTarget target,
                                                     Micros now) {
    return get(subject, id, [&](State* state) -> Outcome {
        if (!state) return refuse(ConflictError::NotFound{id});
        // Tested ahead of is_open, so that a repeated escalation is told apart from the other
        // decided states.
        if (std::holds_alternative<State::Escalated>(state->value)) return refuse(ConflictError::AlreadyEscalated{id});
        if (!state->is_open()) return refuse(ConflictError::AlreadyTerminal{*state, id});
        State next{State::Escalated{target, now}};
        close(subject, id, *state, next);
        return next;
    });
}

ConflictRegistry::TransitionOutcome ConflictRegistry::transition(uint64_t subject, ConflictId id,
                                                                 EscalationTarget target, std::string reason,
                                                                 Micros now) {
    auto escalated = escalate(subject, id, target, now);
    // A refused escalation returns here, before the rebase count is touched, so the count grows by
    // successful escalations alone.
    if (!escalated) return std::unexpected(std::move(escalated).error());
    if (target == EscalationTarget::Human)
        return std::pair{std::move(*escalated), EscalationDetail{EscalationDetail::Human{std::move(reason)}}};
    // Taken after the conflict's shard is released: the two are never held together.
    const uint64_t count = rebase_counts_.with_entry(subject, [](auto& entry) { return ++entry.get_or_insert(); });
    return std::pair{std::move(*escalated), EscalationDetail{EscalationDetail::Rebase{count}}};
}

std::optional<ConflictId> ConflictRegistry::any_open(uint64_t subject) const {
    std::optional<ConflictId> newest;
    open_by_subject_.visit(subject, [&](const std::vector<OpenEntry>& list) {
        const OpenEntry* best = nullptr;
        // The strict comparison keeps the earlier entry on a tie: times 5, 9, 9 give the second
        // entry.
        for (const OpenEntry& e : list)
            if (!best || e.opened_at.value > best->opened_at.value) best = &e;
        if (best) newest = best->id;
    });
    return newest;
}

}  // namespace orvanel::episode
