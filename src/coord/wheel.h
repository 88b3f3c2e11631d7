// The expiry wheel: a fixed ring of 1024 deadline slots, one tick wide each, where every
// granted lease is filed under its expiry. The lease sweeper drains the slots whose ticks have
// passed; entries of a later round of the ring (1024 ticks on) stay in their slot, and an entry
// filed behind the sweep (the wall clock went back) is found when the ring comes round.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "coord/lease.h"

namespace orvanel::coord {

// Which lease a wheel entry stands for. The token tells a lease from its successors on the
// same record (take-overs, several shared leases of one session).
struct LeaseHandle {
    SessionId session_id{};
    uint64_t subject_rid = 0;
    uint8_t intent_kind = 0;
    FencingToken fencing_token = 0;
    bool shared = false;  // which table holds it
};

struct WheelEntry {
    int64_t deadline = 0;  // the lease's expires_at when filed
    LeaseHandle handle;
};

class ExpiryWheel {
public:
    static constexpr size_t kSlots = 1024;

    // tick_micros > 0
    explicit ExpiryWheel(int64_t tick_micros);

    int64_t tick() const { return tick_; }
    // The slot of a deadline: its tick number (truncated toward zero) modulo the ring.
    size_t slot_of(int64_t deadline) const;

    void insert(int64_t deadline, const LeaseHandle& handle);
    // Takes out the entries whose deadline is at or before `cutoff`, from the slots of the
    // ticks since the previous call up to the tick of `cutoff` (every slot on the first call
    // or after a gap of a whole round). The cutoff's own tick is visited again next time,
    // since entries later in that tick were not yet due.
    std::vector<WheelEntry> take_due(int64_t cutoff);
    // Entries filed and not yet taken.
    size_t size() const { return size_.load(std::memory_order_relaxed); }

private:
    struct Slot {
        std::mutex mu;
        std::vector<WheelEntry> entries;
    };

    void drain_slot(Slot& slot, int64_t cutoff, std::vector<WheelEntry>& out);

    std::array<Slot, kSlots> slots_;
    const int64_t tick_;
    std::atomic<size_t> size_{0};
    std::mutex cursor_mu_;  // one drain at a time
    std::optional<int64_t> next_tick_;
};

}  // namespace orvanel::coord
