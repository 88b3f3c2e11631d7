// The session registry: every session opened by a handshake and kept alive by heartbeats.
// A session silent for longer than the timeout is swept; the registry holds at most
// `max_sessions`, and at most `max_name_bytes` of agent names and engineer ids (a handshake may
// carry megabytes of either), so a client that only ever handshakes cannot grow it without
// bound. The leases of a swept session are left to end by their own TTL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "coord/lease.h"
#include "core/sharded_map.h"
#include "wire/messages.h"

namespace orvanel::coord {

// "SessionId([b0, b1, ..., b15])": the bytes in unsigned decimal.
std::string session_id_debug_text(const SessionId& id);

struct Session {
    Session(SessionId id, std::string agent, std::optional<std::string> engineer, wire::SessionCaps caps,
            uint64_t now_micros)
        : session_id(id),
          agent_name(std::move(agent)),
          engineer_id(std::move(engineer)),
          granted_caps(caps),
          created_at(now_micros),
          last_heartbeat(now_micros) {}

    const SessionId session_id;
    const std::string agent_name;
    const std::optional<std::string> engineer_id;  // absent when the handshake sent none or ""
    const wire::SessionCaps granted_caps;
    const uint64_t created_at;             // wall-clock microseconds
    std::atomic<uint64_t> last_heartbeat;  // wall-clock microseconds
};

struct SessionRegistryOptions {
    std::chrono::microseconds timeout = std::chrono::seconds(90);
    std::chrono::microseconds sweep_period = std::chrono::seconds(5);
    size_t max_sessions = 1'000'000;
    uint64_t max_name_bytes = uint64_t{256} << 20;
};

enum class SessionInsert : uint8_t {
    Stored,
    TooManySessions,  // `max_sessions` reached
    NamesTooLarge,    // the session's names would pass `max_name_bytes`
};

class SessionRegistry {
public:
    explicit SessionRegistry(SessionRegistryOptions options = {}) : options_(options) {}

    std::shared_ptr<Session> find(const SessionId& id) const;
    // Registers the session, replacing one under the same id; nothing is stored when the
    // registry is full. A replacement needs room for its names before the replaced session's
    // are handed back (handshakes mint fresh ids, so none replaces).
    SessionInsert insert(std::shared_ptr<Session> session);
    size_t count() const { return sessions_.size(); }

    // Removes the sessions whose last heartbeat is more than the timeout before `now_micros`;
    // the number removed.
    size_t sweep(uint64_t now_micros);

    std::chrono::microseconds timeout() const { return options_.timeout; }
    std::chrono::microseconds sweep_period() const { return options_.sweep_period; }
    size_t max_sessions() const { return options_.max_sessions; }
    uint64_t max_name_bytes() const { return options_.max_name_bytes; }
    // Bytes of names the stored sessions hold.
    uint64_t name_bytes() const { return name_bytes_.load(std::memory_order_relaxed); }

private:
    const SessionRegistryOptions options_;
    ShardedMap<SessionId, std::shared_ptr<Session>> sessions_;
    bool claim_name_bytes(uint64_t bytes);
    void release_name_bytes(uint64_t bytes) { name_bytes_.fetch_sub(bytes, std::memory_order_relaxed); }

    std::atomic<size_t> reserved_{0};      // entries stored or being stored: enforces the cap exactly
    std::atomic<uint64_t> name_bytes_{0};  // names stored or being stored, against their cap
};

}  // namespace orvanel::coord
