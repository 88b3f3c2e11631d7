// Bounds on the times of a database's records, so that a walk can take the nodes it reaches
// without looking each one up when no record could be invisible at its time. Edge records are
// left out (their ends are common and walks rarely reach them); a walk looks up every record
// in the Edge bucket it reaches.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/record.h"

namespace orvanel::engine {

class RecordTimeBounds {
public:
    // Every header written, whatever the write, and every live one at open. The bounds only
    // widen: a later delete or a later time leaves them as they are.
    void note(const RecordHeader& h) {
        if (h.kind == RecordKind::Edge) return;
        int64_t seen = latest_valid_at_.load(std::memory_order_relaxed);
        while (h.valid_at > seen && !latest_valid_at_.compare_exchange_weak(seen, h.valid_at)) {
        }
        seen = earliest_end_.load(std::memory_order_relaxed);
        while (h.invalid_at < seen && !earliest_end_.compare_exchange_weak(seen, h.invalid_at)) {
        }
    }
    // True when every record noted, Edge records aside, is visible at t.
    bool all_visible_at(int64_t t) const { return visible_at(latest_valid_at_.load(), earliest_end_.load(), t); }

private:
    std::atomic<int64_t> latest_valid_at_{INT64_MIN};
    std::atomic<int64_t> earliest_end_{kOpenInvalidAt};
};

}  // namespace orvanel::engine
