// Calls refused for want of request memory, for the whole server. Each connection pays for its
// own refusals past its burst (FloodGuard::owe), but at that rate many connections together
// still refuse many thousands of calls a second, each a head decoded, a call made and undone
// and an answer written: a core's worth for a client that replaces every refused call at once.
// A connection past its own burst pays into this pace too, so that past the server's burst all
// of them together are read no faster than its refill; a connection within its own burst (a
// client refused now and then) never waits on it.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/thread_annotations.h"
#include "transport/flood_guard.h"

namespace orvanel::transport {

class RefusalPace {
public:
    RefusalPace(uint32_t burst, uint32_t per_second) : bucket_(burst, per_second) {}

    // A refusal taken whether or not one is left: until when the refill has paid what the
    // server owes (the clock's epoch while it owes nothing).
    std::chrono::steady_clock::time_point owe() EXCLUDES(mu_) {
        Lock lock(mu_);
        return bucket_.owe(FloodGuard::RefusedCall);
    }

private:
    Mutex mu_;
    FloodGuard bucket_ GUARDED_BY(mu_);  // its refused calls only
};

}  // namespace orvanel::transport
