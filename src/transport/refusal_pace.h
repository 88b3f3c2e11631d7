// Calls refused for want of request memory (or given up to requests with work, which a client
// replaces as readily) slow their connection, by one rule. Each costs the server a head decoded, a
// call made and undone and an answer written, and it is the server's state that refuses them, not
// anything the client did wrong: a connection is never cut for them, but past its own burst it is
// read no further until the refill has paid for each. At that rate many connections together would
// still refuse many thousands of calls a second (a core's worth for a client that replaces every
// refused call at once), so a connection past its own burst pays for each refusal into one pace for
// the whole server as well, from then on: its own bucket fills while the server's pace keeps it
// unread, and would otherwise let a whole burst through at each turn. A connection within its own
// burst (a client refused now and then) never waits on the server's pace.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/thread_annotations.h"
#include "transport/token_bucket.h"

namespace orvanel::transport {

class RefusalPace {
public:
    // The server's burst and refill, for all connections past their own together.
    RefusalPace(uint32_t burst, uint32_t per_second) : server_(burst, per_second) {}
    RefusalPace(const RefusalPace&) = delete;
    RefusalPace& operator=(const RefusalPace&) = delete;

    // One connection's refusals, against its own burst and refill.
    class Part {
    public:
        Part(RefusalPace& pace, uint32_t burst, uint32_t per_second) : pace_(pace), own_(burst, per_second) {}
        // A refused call: until when its connection is not read (the clock's epoch: not paused).
        std::chrono::steady_clock::time_point owe() {
            const auto own = own_.owe();
            if (own == std::chrono::steady_clock::time_point{} && !past_burst_) return {};
            past_burst_ = true;
            return std::max(own, pace_.owe());
        }

    private:
        RefusalPace& pace_;
        TokenBucket own_;
        bool past_burst_ = false;
    };

private:
    std::chrono::steady_clock::time_point owe() EXCLUDES(mu_) {
        Lock lock(mu_);
        return server_.owe();
    }

    Mutex mu_;
    TokenBucket server_ GUARDED_BY(mu_);
};

}  // namespace orvanel::transport
