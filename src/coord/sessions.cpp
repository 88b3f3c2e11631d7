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

bool SessionRegistry::insert(std::shared_ptr<Session> session) {
    if (reserved_.fetch_add(1) >= options_.max_sessions) {
        reserved_.fetch_sub(1);
        // A replacement takes no new room.
        return sessions_.with_entry(session->session_id, [&](auto& entry) {
            if (!entry.get()) return false;
            *entry.get() = std::move(session);
            return true;
        });
    }
    bool replaced = sessions_.with_entry(session->session_id, [&](auto& entry) {
        bool existed = entry.get() != nullptr;
        entry.get_or_insert() = std::move(session);
        return existed;
    });
    if (replaced) reserved_.fetch_sub(1);
    return true;
}

size_t SessionRegistry::sweep(uint64_t now_micros) {
    const auto timeout = static_cast<uint64_t>(options_.timeout.count());
    size_t removed = sessions_.erase_all_if([&](const SessionId&, const std::shared_ptr<Session>& s) {
        uint64_t last = s->last_heartbeat.load(std::memory_order_relaxed);
        return now_micros > last && now_micros - last > timeout;
    });
    reserved_.fetch_sub(removed);
    return removed;
}

}  // namespace orvanel::coord
