/*
 * Files lease handles by deadline in a ring of slots and hands back those that are due. An insert
 * locks only its own slot, while a drain holds the cursor lock throughout and takes the slot locks
 * one at a time, so inserts go on during it.
 */
#include "coord/wheel.h"

#include <algorithm>

#include "core/check.h"

namespace orvanel::coord {

namespace {

// Rounds down where C++ division rounds toward zero: -5 / 10 gives 0 and becomes -1. Needs b above
// 0.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

ExpiryWheel::ExpiryWheel(int64_t tick_micros) : tick_(tick_micros) {
    ORVANEL_CHECK(tick_micros > 0, "expiry wheel tick must be above 0");
}

size_t ExpiryWheel::slot_of(int64_t deadline) const {
    return static_cast<size_t>(static_cast<uint64_t>(deadline / tick_) & (kSlots - 1));
}

void ExpiryWheel::insert(int64_t deadline, const LeaseHandle& handle) {
    Slot& slot = slots_[slot_of(deadline)];
    std::lock_guard lock(slot.mu);
    slot.entries.push_back({deadline, handle});
    // Counted under the slot lock, so no drain can subtract the entry before it was added.
    size_.fetch_add(1, std::memory_order_relaxed);
}

void ExpiryWheel::drain_slot(Slot& slot, int64_t cutoff, std::vector<WheelEntry>& out) {
    std::lock_guard lock(slot.mu);
    auto& entries = slot.entries;
    auto later = std::stable_partition(entries.begin(), entries.end(),
                                       [&](const WheelEntry& e) { return e.deadline <= cutoff; });
    size_t taken = static_cast<size_t>(later - entries.begin());
    if (taken == 0) return;
    out.insert(out.end(), entries.begin(), later);
    entries.erase(entries.begin(), later);
    // A slot emptied after a burst gives its memory back.
    if (entries.capacity() > 4 * entries.size() + 16) entries.shrink_to_fit();
    size_.fetch_sub(taken, std::memory_order_relaxed);
}

std::vector<WheelEntry> ExpiryWheel::take_due(int64_t cutoff) {
    std::lock_guard cursor(cursor_mu_);
    const int64_t last = floor_div(cutoff, tick_);
    int64_t first = next_tick_.value_or(last - static_cast<int64_t>(kSlots) + 1);
    // Visits no slot twice: with the cursor at 100 and a last tick of 5000, the walk starts at
    // 3977 and covers 1024 ticks.
    if (last - first >= static_cast<int64_t>(kSlots)) first = last - static_cast<int64_t>(kSlots) + 1;
    std::vector<WheelEntry> out;
    for (int64_t t = first; t <= last; ++t)
        drain_slot(slots_[static_cast<size_t>(static_cast<uint64_t>(t) & (kSlots - 1))], cutoff, out);
    // The cursor never moves back; a cutoff in an earlier tick drains nothing.
    if (!next_tick_ || last > *next_tick_) next_tick_ = last;
    return out;
}

}  // namespace orvanel::coord
