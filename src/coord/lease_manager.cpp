/*
 * Grants, renews, releases and expires leases kept in two sharded tables, one lease per record for
 * exclusive ones and a list per record for shared ones. A grant takes a fresh fencing token, is
 * stored, and then gets a wheel entry at its expiry. Renewal changes only the stored lease, so a
 * wheel entry is just a hint: the sweep looks the lease up again by token and then removes it,
 * files a new entry or drops the old one. Wheel insertions wait until the table lock is released.
 */
#include "coord/lease_manager.h"

#include <algorithm>
#include <tuple>

#include "coord/metric_hooks.h"
#include "core/saturating.h"

namespace orvanel::coord {

namespace {

// The token identifies the grant, so a handle left behind by a released or replaced lease does not
// match its successor.
LeaseHandle handle_of(const Lease& lease, bool shared) {
    return {lease.session_id, lease.subject_rid, lease.intent_kind, lease.fencing_token, shared};
}

Lease new_lease(int64_t now, uint64_t rid, const SessionId& session, uint8_t intent_kind, LeaseDuration ttl,
                bool renewable, std::optional<U128> parent_intent, FencingToken token) {
    return Lease{session, rid, intent_kind, now, expiry_after(now, ttl), token, renewable, parent_intent};
}

}  // namespace

LeaseManager::LeaseManager(LeaseManagerOptions options)
    : wheel_(options.wheel_tick_micros), grace_(options.expiry_grace_micros), events_(std::move(options.events)) {}

void LeaseManager::emit(const LeaseEvent& event) {
    if (events_) events_->on_event(event);
}

// Both acquire paths call this once the lease is stored and its table lock is released, as the
// lock order requires.
void LeaseManager::filed(const Lease& lease, bool shared) {
    wheel_.insert(lease.expires_at, handle_of(lease, shared));
    if (events_) emit(LeaseAcquired{lease});
}

std::expected<Lease, LeaseError> LeaseManager::acquire_exclusive(int64_t now, uint64_t rid, const SessionId& session,
                                                                 uint8_t intent_kind, LeaseDuration ttl, bool renewable,
                                                                 std::optional<U128> parent_intent,
                                                                 std::optional<uint64_t> expected_generation) {
    if (!ttl_in_range(ttl)) return std::unexpected(TtlOutOfRange{ttl});
    if (expected_generation) {
        // A record without a generation reads as 0, so an expected 0 passes while an expected 5 is
        // refused with StateStale{5, 0}.
        uint64_t actual = generations_.find(rid).value_or(0);
        if (actual != *expected_generation) return std::unexpected(StateStale{*expected_generation, actual});
    }
    auto granted = exclusive_.with_entry(rid, [&](auto& entry) -> std::expected<Lease, LeaseError> {
        Lease* held = entry.get();
        // A lease is already expired when now equals its expiry: with an expiry of 100, a request
        // at 99 conflicts and one at 100 takes over.
        if (held && now < held->expires_at) return std::unexpected(LeaseConflict{*held});
        // Taken over in place when expired; the token is issued under the same lock.
        Lease& slot = held ? *held : entry.get_or_insert();
        slot = new_lease(now, rid, session, intent_kind, ttl, renewable, parent_intent, fencing_.next(rid));
        return slot;
    });
    if (granted) filed(*granted, false);
    return granted;
}

std::expected<Lease, LeaseError> LeaseManager::acquire_shared(int64_t now, uint64_t rid, const SessionId& session,
                                                              uint8_t intent_kind, LeaseDuration ttl, bool renewable,
                                                              std::optional<U128> parent_intent) {
    if (!ttl_in_range(ttl)) return std::unexpected(TtlOutOfRange{ttl});
    std::optional<Lease> blocking;
    exclusive_.visit(rid, [&](const Lease& held) {
        if (now < held.expires_at) blocking = held;
    });
    if (blocking) return std::unexpected(LeaseConflict{std::move(*blocking)});
    Lease lease = new_lease(now, rid, session, intent_kind, ttl, renewable, parent_intent, fencing_.next(rid));
    shared_.with_entry(rid, [&](auto& entry) { entry.get_or_insert().push_back(lease); });
    filed(lease, true);
    return lease;
}

std::expected<int64_t, RenewError> LeaseManager::renew(int64_t now, uint64_t rid, uint8_t intent_kind,
                                                       const SessionId& session, FencingToken presented,
                                                       LeaseDuration extension) {
    // The extension counts from now, not from the old expiry, so a renewal can also shorten a
    // lease: one expiring at 100 s, renewed at 50 s by 10 s, then expires at 60 s.
    const int64_t expires_at = expiry_after(now, extension);
    if (is_exclusive_kind(intent_kind)) {
        return exclusive_.with_entry(rid, [&](auto& entry) -> std::expected<int64_t, RenewError> {
            Lease* lease = entry.get();
            if (!lease) return std::unexpected(RenewNotFound{intent_kind, rid});
            if (lease->fencing_token != presented)
                return std::unexpected(RenewStaleToken{lease->fencing_token, presented});
            if (lease->session_id != session) return std::unexpected(RenewSessionMismatch{});
            // The wheel keeps its entry at the old expiry; after an extension, the sweep that
            // takes it files the lease again.
            lease->expires_at = expires_at;
            if (events_) emit(LeaseRenewed{rid, presented, expires_at, intent_kind});
            return expires_at;
        });
    }
    return shared_.with_entry(rid, [&](auto& entry) -> std::expected<int64_t, RenewError> {
        SharedList* list = entry.get();
        if (!list) return std::unexpected(RenewNotFound{kSharedIntentKind, rid});
        // The token selects the lease from the list, so a wrong one gives RenewNotFound here,
        // where the exclusive table answers RenewStaleToken.
        auto it = std::find_if(list->begin(), list->end(), [&](const Lease& l) {
            return l.intent_kind == kSharedIntentKind && l.fencing_token == presented;
        });
        if (it == list->end()) return std::unexpected(RenewNotFound{kSharedIntentKind, rid});
        if (it->session_id != session) return std::unexpected(RenewSessionMismatch{});
        it->expires_at = expires_at;
        if (events_) emit(LeaseRenewed{rid, presented, expires_at, kSharedIntentKind});
        return expires_at;
    });
}

std::optional<Lease> LeaseManager::release(uint64_t rid, uint8_t intent_kind, FencingToken token,
                                           ReleaseTrigger trigger) {
    std::optional<Lease> removed;
    if (is_exclusive_kind(intent_kind)) {
        exclusive_.with_entry(rid, [&](auto& entry) {
            Lease* lease = entry.get();
            if (!lease || (token != 0 && token != lease->fencing_token)) return;
            removed = *lease;
            // The wheel entry stays behind; the sweep drops it when it comes due and finds no
            // lease with its token.
            entry.erase();
        });
    } else {
        shared_.with_entry(rid, [&](auto& entry) {
            SharedList* list = entry.get();
            if (!list) return;
            auto it = std::find_if(list->begin(), list->end(), [&](const Lease& l) {
                // Token 0 matches the first shared lease in the list, whichever session holds it.
                return l.intent_kind == kSharedIntentKind && (token == 0 || l.fencing_token == token);
            });
            if (it == list->end()) return;
            removed = *it;
            list->erase(it);
            // An empty list answers every later call as a missing one would.
            if (list->empty()) entry.erase();
        });
    }
    if (removed && events_) emit(LeaseReleased{*removed, trigger});
    return removed;
}

// Decided under the lease's table lock, so a renewal either lands first (and is kept) or
// finds the lease gone.
void LeaseManager::settle(const Lease& lease, bool shared, int64_t now, SweepOutcome& out) const {
    // With a grace of 60 s, a lease that expired at 100 s is kept at 159 s and removed from 160 s
    // on.
    if (lease.expires_at <= saturating_sub(now, grace_)) {
        out.removed.push_back(lease);
        return;
    }
    // Renewed: due again at its new expiry; expired within the grace: at the grace's end.
    int64_t at = lease.expires_at > now ? lease.expires_at : saturating_add(lease.expires_at, grace_);
    // Collected rather than filed here, because the callers still hold the table lock.
    out.refiles.push_back({at, handle_of(lease, shared)});
}

void LeaseManager::settle_exclusive(const LeaseHandle& handle, int64_t now, SweepOutcome& out) {
    exclusive_.with_entry(handle.subject_rid, [&](auto& slot) {
        Lease* lease = slot.get();
        if (!lease || lease->fencing_token != handle.fencing_token) return;  // released or taken over
        // settle() reports a removal only by appending to out.removed, so a grown vector means the
        // table entry must go.
        size_t before = out.removed.size();
        settle(*lease, false, now, out);
        if (out.removed.size() > before) slot.erase();
    });
}

// One pass over the record's list for all of its due entries (`tokens`, sorted): a busy record
// can hold a great many shared leases.
void LeaseManager::settle_shared(uint64_t rid, std::span<const FencingToken> tokens, int64_t now, SweepOutcome& out) {
    shared_.with_entry(rid, [&](auto& slot) {
        SharedList* list = slot.get();
        if (!list) return;
        // Compacts the list in place: `kept` marks where the next surviving lease goes, so tokens
        // 1, 2, 3 with 2 removed become 1, 3 and the tail is cut off once.
        auto kept = list->begin();
        for (auto it = list->begin(); it != list->end(); ++it) {
            size_t before = out.removed.size();
            if (std::binary_search(tokens.begin(), tokens.end(), it->fencing_token)) settle(*it, true, now, out);
            if (out.removed.size() > before) continue;
            if (kept != it) *kept = std::move(*it);
            ++kept;
        }
        list->erase(kept, list->end());
        if (list->empty()) slot.erase();
    });
}

size_t LeaseManager::sweep(int64_t now) {
    // Entries are filed at the lease's expiry: one whose lease was released or taken over goes
    // then, one whose lease is still stored waits for the end of its grace.
    std::vector<WheelEntry> due = wheel_.take_due(now);
    // Exclusive entries are settled one by one and need no order. Sorting the shared ones puts a
    // record's entries side by side with ascending tokens, which the binary search in
    // settle_shared() requires.
    auto shared_begin = std::partition(due.begin(), due.end(), [](const WheelEntry& e) { return !e.handle.shared; });
    std::sort(shared_begin, due.end(), [](const WheelEntry& a, const WheelEntry& b) {
        return std::tie(a.handle.subject_rid, a.handle.fencing_token) <
               std::tie(b.handle.subject_rid, b.handle.fencing_token);
    });
    SweepOutcome out;
    for (auto it = due.begin(); it != shared_begin; ++it) settle_exclusive(it->handle, now, out);
    std::vector<FencingToken> tokens;
    // The inner loop moves `it` past a record's whole run: entries (7, 1), (7, 4), (9, 2) give one
    // call for record 7 with tokens 1 and 4, then one for record 9.
    for (auto it = shared_begin; it != due.end();) {
        const uint64_t rid = it->handle.subject_rid;
        tokens.clear();
        for (; it != due.end() && it->handle.subject_rid == rid; ++it) tokens.push_back(it->handle.fencing_token);
        settle_shared(rid, tokens, now, out);
    }
    // The table locks are released by now, so the wheel may be locked.
    for (const auto& [at, handle] : out.refiles) wheel_.insert(at, handle);
    if (events_)
        for (const Lease& lease : out.removed) emit(LeaseReleased{lease, ReleaseTrigger::Expiry});
    if (!out.removed.empty()) metric_hooks::leases_expired(out.removed.size());
    return out.removed.size();
}

size_t LeaseManager::shared_count(uint64_t rid) const {
    size_t n = 0;
    // A record without an entry leaves the count at 0.
    shared_.visit(rid, [&](const SharedList& list) { n = list.size(); });
    return n;
}

}  // namespace orvanel::coord
