// A lane the test runs by hand: forwarding passes wait in a queue until the test drains it,
// so every step of a subscription can be observed between two passes.
#pragma once

#include <deque>
#include <map>
#include <utility>

#include "feed/subscription.h"

namespace orvanel::feed::testing {

struct ManualLane {
    std::deque<rt::Task> queue;
    std::map<DropReason, int> dropped;
    bool refuse = false;

    ForwardingLane lane() {
        return ForwardingLane{[this](rt::Task t) {
                                  if (refuse) return false;
                                  queue.push_back(std::move(t));
                                  return true;
                              },
                              [this](DropReason r) { ++dropped[r]; }};
    }
    // Runs queued passes (and those they queue) until none is left.
    void settle() {
        while (!queue.empty()) {
            rt::Task t = std::move(queue.front());
            queue.pop_front();
            rt::run_guarded(t);
        }
    }
    int count(DropReason r) const {
        auto it = dropped.find(r);
        return it == dropped.end() ? 0 : it->second;
    }
};

}  // namespace orvanel::feed::testing
