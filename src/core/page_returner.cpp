#include "core/page_returner.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/allocator.h"
#include "core/large_block_pool.h"
#include "core/request_memory.h"

namespace orvanel {

PageReturner& PageReturner::process() {
    static PageReturner* const returner = new PageReturner();  // never destroyed: its thread runs on
    return *returner;
}

PageReturner::PageReturner() {
    std::thread([this] { run(); }).detach();
}

void PageReturner::ask(size_t charged) {
    {
        Lock lock(mu_);
        asked_ = true;
        charged_ = charged;
    }
    cv_.notify_one();
}

PageReturner::Counts PageReturner::counts() const {
    Lock lock(mu_);
    return counts_;
}

size_t PageReturner::resident_bytes() {
    size_t pages = 0, resident = 0, shared = 0;
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (f == nullptr) return 0;
    const bool read = std::fscanf(f, "%zu %zu %zu", &pages, &resident, &shared) == 3;
    std::fclose(f);
    if (!read) return 0;
    return (resident - std::min(resident, shared)) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

size_t PageReturner::heap_used() {
    return allocator::bytes_in_use();
}

// A return of free pages makes one madvise per free run, against the faults of every other thread:
// from milliseconds to a second under load (glibc's walks every run of every arena, returned or
// not, holding each arena's lock as it goes; jemalloc's holds no thread that allocates). So it runs
// only when ReturnWorth finds free pages worth it, at most once per pause; after one that took long (a
// heap left in pieces by calls by the ten thousand) it pauses four times as long, so that a client
// leaving many calls at once has it take a fifth of a core at most while their memory comes back.
// Large blocks kept for reuse that no call took since the last sweep, a second ago at least, go back at an ask.
void PageReturner::run() {
    static constexpr std::chrono::milliseconds kPause{250};
    ReturnWorth worth(RequestMemory::process().parts().return_every());
    size_t freed = 0;  // by the pool since the last look
    for (;;) {
        size_t charged = 0;
        {
            Lock lock(mu_);
            while (!asked_) cv_.wait(mu_);
            asked_ = false;
            charged = charged_;
        }
        freed += LargeBlockPool::process().free_idle(std::chrono::steady_clock::now());
        bool returning = false;
        std::chrono::steady_clock::duration took{};
        if (const size_t resident = resident_bytes(); worth.grown(resident, charged, freed)) {
            const size_t used = heap_used();
            returning = worth.free_grown(resident, used);
            if (returning) {
                const auto started = std::chrono::steady_clock::now();
                allocator::return_free_pages();
                took = std::chrono::steady_clock::now() - started;
                worth.looked(resident_bytes(), charged, heap_used());
            } else {
                worth.looked(resident, charged, used);
            }
            freed = 0;
        }
        {
            Lock lock(mu_);
            ++counts_.answered;
            counts_.returns += returning ? 1 : 0;
        }
        if (returning) std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(kPause, 4 * took));
    }
}

}  // namespace orvanel
