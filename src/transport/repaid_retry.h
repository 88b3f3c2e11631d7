// One retry at a time of a take refused while promised room is owed: armed once, it runs when
// some is let go of (RequestMemory::when_repaid); refusals meanwhile arm nothing more, and one
// after it ran arms the next. Lives on its owner's strand.
#pragma once

#include <utility>

#include "core/request_memory.h"
#include "rt/task.h"

namespace orvanel::transport {

class RepaidRetry {
public:
    void arm(RequestMemory& memory, rt::Task retry) {
        if (armed_) return;
        armed_ = true;
        memory.when_repaid(std::move(retry));
    }
    // The retry runs: a later refusal arms another.
    void ran() { armed_ = false; }

private:
    bool armed_ = false;
};

}  // namespace orvanel::transport
