/*
 * Stores sessions in a sharded map under two budgets, session slots and name bytes, each claimed
 * on an atomic counter before the map is changed. insert() claims bytes first, then a slot, and
 * hands back what it ends up not using. sweep() returns both only after the silent sessions are
 * erased.
 */
#include "coord/sessions.h"

namespace orvanel::coord {

std::string session_id_debug_text(const SessionId& id) {
    std::string text = "SessionId([";
    for (size_t i = 0; i < id.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(id[i]);
    }
    return text + "])";
}

std::shared_ptr<Session> SessionRegistry::find(const SessionId& id) const {
    return sessions_.find(id).value_or(nullptr);
}

namespace {

uint64_t names_of(const Session& s) {
    return s.agent_name.size() + (s.engineer_id ? s.engineer_id->size() : 0);
}

}  // namespace

bool SessionRegistry::claim_name_bytes(uint64_t bytes) {
    uint64_t used = name_bytes_.load(std::memory_order_relaxed);
    do {
        // Compares by subtraction so that used + bytes cannot wrap: with a cap of 100 and 90 used,
        // 10 bytes pass and 11 fail.
        if (bytes > options_.max_name_bytes || used > options_.max_name_bytes - bytes) return false;
    } while (!name_bytes_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

SessionInsert SessionRegistry::insert(std::shared_ptr<Session> session) {
    const uint64_t names = names_of(*session);
    if (!claim_name_bytes(names)) return SessionInsert::NamesTooLarge;
    // What a replaced session held goes back.
    auto replace = [&](std::shared_ptr<Session>& stored) {
        release_name_bytes(names_of(*stored));
        stored = std::move(session);
    };
    // fetch_add returns the count before this claim: with a cap of 3, the values 0 to 2 get a slot
    // and 3 does not.
    if (reserved_.fetch_add(1) >= options_.max_sessions) {
        reserved_.fetch_sub(1);
        // A replacement takes no new room.
        bool replaced = sessions_.with_entry(session->session_id, [&](auto& entry) {
            if (!entry.get()) return false;
            replace(*entry.get());
            return true;
        });
        if (replaced) return SessionInsert::Stored;
        release_name_bytes(names);
        return SessionInsert::TooManySessions;
    }
    bool replaced = sessions_.with_entry(session->session_id, [&](auto& entry) {
        if (std::shared_ptr<Session>* stored = entry.get()) {
            replace(*stored);
            return true;
        }
        entry.get_or_insert() = std::move(session);
        return false;
    });
    // The replaced session's slot carries over to the new one, so the slot claimed above is
    // surplus.
    if (replaced) reserved_.fetch_sub(1);
    return SessionInsert::Stored;
}

size_t SessionRegistry::sweep(uint64_t now_micros) {
    const auto timeout = static_cast<uint64_t>(options_.timeout.count());
    uint64_t freed = 0;
    size_t removed = sessions_.erase_all_if([&](const SessionId&, const std::shared_ptr<Session>& s) {
        uint64_t last = s->last_heartbeat.load(std::memory_order_relaxed);
        // The first test keeps the unsigned subtraction from wrapping when a heartbeat is later
        // than now_micros, which would make a live session look silent.
        bool silent = now_micros > last && now_micros - last > timeout;
        if (silent) freed += names_of(*s);
        return silent;
    });
    reserved_.fetch_sub(removed);
    release_name_bytes(freed);
    return removed;
}

}  // namespace orvanel::coord
