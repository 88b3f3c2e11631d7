// Waits for a state in tests: polls `done` until it holds. The bound only turns a hang into a
// failure; no test relies on how fast the state is reached. A shorter bound suits a wait whose
// end without the state is an outcome too.
#pragma once

#include <chrono>
#include <thread>

namespace orvanel::testing {

template <typename P>
bool eventually(P done, std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace orvanel::testing
