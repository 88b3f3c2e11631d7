// What a walk asks of the records it reaches: whether one is visible at the walk's time. The
// read-view keeps no node times; the engine answers from the record store's header copies.
#pragma once

#include <cstdint>

#include "core/ids.h"

namespace orvanel::graph {

class NodeVisibility {
public:
    virtual ~NodeVisibility() = default;
    // Called during a walk with the view's read locks held: it must not call into the view.
    virtual bool visible(Rid node, int64_t as_of) const = 0;
};

}  // namespace orvanel::graph
