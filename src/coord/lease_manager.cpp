#include "coord/lease_manager.h"

#include <algorithm>
#include <limits>

#include "coord/metric_hooks.h"

namespace orvanel::coord {

namespace {

LeaseHandle handle_of(const Lease& lease, bool shared) {
    return {lease.session_id, lease.subject_rid, lease.intent_kind, lease.fencing_token, shared};
}

Lease new_lease(int64_t now, uint64_t rid, const SessionId& session, uint8_t intent_kind, LeaseDuration ttl,
                bool renewable, std::optional<U128> parent_intent, FencingToken token) {
    return Lease{session, rid, intent_kind, now, expiry_after(now, ttl), token, renewable, parent_intent};
}

int64_t saturating_sub(int64_t a, int64_t b) {
    if (a < std::numeric_limits<int64_t>::min() + b) return std::numeric_limits<int64_t>::min();
    return a - b;
}

}  // namespace

LeaseManager::LeaseManager(LeaseManagerOptions options)
    : wheel_(options.wheel_tick_micros), grace_(options.expiry_grace_micros), events_(std::move(options.events)) {}

void LeaseManager::emit(const LeaseEvent& event) {
    if (events_) events_->on_event(event);
}

void LeaseManager::filed(const Lease& lease, bool shared) {
    wheel_.insert(lease.expires_at, handle_of(lease, shared));
    if (events_) emit(LeaseAcquired{lease});
}

std::expected<Lease, LeaseError> LeaseManager::acquire_exclusive(int64_t now, uint64_t rid, const SessionId& session,
                                                                  uint8_t intent_kind, LeaseDuration ttl,
                                                                  bool renewable, std::optional<U128> parent_intent,
                                                                  std::optional<uint64_t> expected_generation) {
    if (!ttl_in_range(ttl)) return std::unexpected(TtlOutOfRange{ttl});
    if (expected_generation) {
        uint64_t actual = generations_.find(rid).value_or(0);
        if (actual != *expected_generation) return std::unexpected(StateStale{*expected_generation, actual});
    }
    auto granted = exclusive_.with_entry(rid, [&](auto& entry) -> std::expected<Lease, LeaseError> {
        Lease* held = entry.get();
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
    const int64_t expires_at = expiry_after(now, extension);
    if (is_exclusive_kind(intent_kind)) {
        return exclusive_.with_entry(rid, [&](auto& entry) -> std::expected<int64_t, RenewError> {
            Lease* lease = entry.get();
            if (!lease) return std::unexpected(RenewNotFound{intent_kind, rid});
            if (lease->fencing_token != presented)
                return std::unexpected(RenewStaleToken{lease->fencing_token, presented});
            if (lease->session_id != session) return std::unexpected(RenewSessionMismatch{});
            lease->expires_at = expires_at;
            if (events_) emit(LeaseRenewed{rid, presented, expires_at, intent_kind});
            return expires_at;
        });
    }
    return shared_.with_entry(rid, [&](auto& entry) -> std::expected<int64_t, RenewError> {
        SharedList* list = entry.get();
        if (!list) return std::unexpected(RenewNotFound{kSharedIntentKind, rid});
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
            entry.erase();
        });
    } else {
        shared_.with_entry(rid, [&](auto& entry) {
            SharedList* list = entry.get();
            if (!list) return;
            auto it = std::find_if(list->begin(), list->end(), [&](const Lease& l) {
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

LeaseManager::Settlement LeaseManager::settle(const WheelEntry& entry, int64_t cutoff) {
    const LeaseHandle& h = entry.handle;
    Settlement out;
    // Decided under the table's lock, so a renewal either lands first (and is kept) or finds
    // the lease gone.
    auto decide = [&](Lease& lease) {
        out.lease = lease;
        out.outcome = lease.expires_at <= cutoff ? Settled::Removed : Settled::Refile;
    };
    if (!h.shared) {
        exclusive_.with_entry(h.subject_rid, [&](auto& slot) {
            Lease* lease = slot.get();
            if (!lease || lease->fencing_token != h.fencing_token) return;  // released or taken over
            decide(*lease);
            if (out.outcome == Settled::Removed) slot.erase();
        });
        return out;
    }
    shared_.with_entry(h.subject_rid, [&](auto& slot) {
        SharedList* list = slot.get();
        if (!list) return;
        auto it = std::find_if(list->begin(), list->end(),
                               [&](const Lease& l) { return l.fencing_token == h.fencing_token; });
        if (it == list->end()) return;
        decide(*it);
        if (out.outcome != Settled::Removed) return;
        list->erase(it);
        if (list->empty()) slot.erase();
    });
    return out;
}

size_t LeaseManager::sweep(int64_t now) {
    const int64_t cutoff = saturating_sub(now, grace_);
    size_t removed = 0;
    for (const WheelEntry& entry : wheel_.take_due(cutoff)) {
        Settlement s = settle(entry, cutoff);
        if (s.outcome == Settled::Refile) {
            wheel_.insert(s.lease.expires_at, handle_of(s.lease, entry.handle.shared));
        } else if (s.outcome == Settled::Removed) {
            ++removed;
            if (events_) emit(LeaseReleased{s.lease, ReleaseTrigger::Expiry});
        }
    }
    if (removed > 0) metric_hooks::leases_expired(removed);
    return removed;
}

size_t LeaseManager::shared_count(uint64_t rid) const {
    size_t n = 0;
    shared_.visit(rid, [&](const SharedList& list) { n = list.size(); });
    return n;
}

}  // namespace orvanel::coord
