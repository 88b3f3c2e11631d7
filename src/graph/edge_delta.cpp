// Delta appends, inspection copies and the restore after a failed freeze.
#include "graph/edge_delta.h"

#include <new>

namespace orvanel::graph {

void EdgeDelta::append(DeltaKey key, const DeltaEdge& edge) {
    if ((size_ & kChunkMask) == 0 && (size_ >> kChunkBits) == chunks_.size()) {
        // The storage holds the slots from here on (an aggregate's objects begin their life there).
        chunks_.emplace_back(static_cast<Slot*>(::operator new(sizeof(Slot) * (kChunkMask + 1))));
    }
    uint64_t at = size_++;
    slot_mut(at) = Slot{edge, key, kEnd};
    auto [it, inserted] = groups_.try_emplace(key, Chain{at, at});
    if (!inserted) {
        slot_mut(it->second.tail).next = at;
        it->second.tail = at;
    }
}

std::vector<DeltaEdge> EdgeDelta::group(DeltaKey key) const {
    std::vector<DeltaEdge> out;
    for_each_in_group(key, [&](const DeltaEdge& e) {
        out.push_back(e);
        return true;
    });
    return out;
}

EdgeDelta::Groups EdgeDelta::groups() const {
    Groups out;
    for (uint64_t i = 0; i < size_; ++i) out[slot(i).key].push_back(slot(i).edge);
    return out;
}

void EdgeDelta::put_back(EdgeDelta taken) {
    for (uint64_t i = 0; i < size_; ++i) taken.append(slot(i).key, slot(i).edge);
    *this = std::move(taken);
}

}  // namespace orvanel::graph
