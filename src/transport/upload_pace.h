// How fast a connection's uploads come: the request bytes of DATA frames past each stream's first,
// over about the last second. A client sends the calls of one connection largely one after another,
// so an upload in part may wait over a second behind its siblings' frames, and its own pace says
// nothing of its client; its connection's says whether the client keeps sending.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvanel::transport {

class UploadPace {
public:
    using Clock = std::chrono::steady_clock;

    void moved(size_t bytes, Clock::time_point now) {
        const uint64_t slot = slot_of(now);
        for (uint64_t s = std::max(newest_ + 1, slot < kSlots ? 0 : slot - kSlots + 1); s <= slot; ++s)
            bytes_[s % kSlots] = 0;
        if (slot > newest_) newest_ = slot;
        bytes_[newest_ % kSlots] += bytes;
    }
    // What came within the last second (up to a slot more).
    uint64_t lately(Clock::time_point now) const {
        const uint64_t slot = slot_of(now);
        if (slot >= newest_ + kSlots) return 0;
        uint64_t sum = 0;
        for (uint64_t s = slot < kSlots - 1 ? 0 : slot - (kSlots - 1); s <= newest_ && s <= slot; ++s)
            sum += bytes_[s % kSlots];
        return sum;
    }

private:
    static constexpr std::chrono::milliseconds kSlot{250};
    static constexpr uint64_t kSlots = 5;  // the slot in hand and the four before it: a second at least
    static uint64_t slot_of(Clock::time_point t) { return uint64_t(t.time_since_epoch() / kSlot); }

    std::array<uint64_t, kSlots> bytes_{};
    uint64_t newest_ = 0;  // the slot last counted in
};

}  // namespace orvanel::transport
