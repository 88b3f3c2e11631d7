// The order in which one connection's calls give up their room when a request with work needs
// it: by what they wait for, then oldest stream first. It is kept between asks, so that an ask
// that lets go of a call or two looks at those, not at every call the connection holds: a call
// is put in each time it comes to count as another kind, and what comes out is checked against
// what its call counts now (an entry whose call is gone or counts otherwise is passed over).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "transport/idle_room.h"

namespace orvanel::transport {

class GiveUpOrder {
public:
    struct Entry {
        Waiting kind;
        int32_t id;
    };

    // Call `id` now counts as waiting for `kind`; a call with nothing to wait for is left out.
    void counted(int32_t id, Waiting kind) {
        if (kind == Waiting::kNone) return;
        entries_.push_back({kind, id});
        std::ranges::push_heap(entries_, later);
    }
    // Takes out the first entry whose kind is `up_to` or before it; none when there is none.
    std::optional<Entry> next(Waiting up_to) {
        if (entries_.empty() || entries_.front().kind > up_to) return std::nullopt;
        std::ranges::pop_heap(entries_, later);
        const Entry first = entries_.back();
        entries_.pop_back();
        return first;
    }
    // Entries put in, those passed over since included.
    size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

private:
    static bool later(const Entry& a, const Entry& b) { return std::tie(a.kind, a.id) > std::tie(b.kind, b.id); }

    std::vector<Entry> entries_;  // a heap, first in front
};

}  // namespace orvanel::transport
