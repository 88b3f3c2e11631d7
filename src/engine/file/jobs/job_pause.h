// The pause rule of the long background walks: after every `every` units of work the job
// sleeps `pause`, so foreground requests keep the processor and the locks the job shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "engine/file/settings.h"

namespace orvanel::engine {

class JobPause {
public:
    explicit JobPause(const EngineSettings& settings)
        : every_(settings.hnsw_rebuild_yield_every), pause_(settings.hnsw_rebuild_yield_ms) {}

    // One more unit done; sleeps when it completes a round.
    void step() {
        if (++since_ < every_) return;
        std::this_thread::sleep_for(pause_);
        since_ = 0;
    }

private:
    uint64_t every_;
    std::chrono::milliseconds pause_;
    uint64_t since_ = 0;
};

}  // namespace orvanel::engine
