// PageReturner: hands the allocator's free pages back to the system once what the process lets
// go of may have left them resident. Requests' memory is freed on many threads in blocks of every
// size, interleaved with the small objects of the calls that held them (and of those that keep
// coming): glibc keeps the freed space in its arenas, where only the top of each is ever given
// back, and under calls that come and go by the hundred thousand the resident size grows hundreds
// of MiB past what is held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/thread_annotations.h"

namespace orvanel {

// Whether a return of free pages is worth its walk. First, cheaply: since the last look, the
// resident size grew by `every` or more past what the charged memory explains. Memory let go of
// and taken again in place (calls given up and replaced while the budget stays full) leaves both
// where they were: its pages are in use again. Memory let go of and not taken again lowers the
// charge with the resident size still up; memory that grew past any charge raises the resident
// size alone. Then, as the allocator counts (a walk of its free lists, cheaper than the
// return's, which also unmaps): of that growth, `every` or more is free, not objects no charge
// counts (a call's state past its charge, the HTTP/2 state of streams), which a return could
// not give back. A growth found in use is where the next look starts from.
class ReturnWorth {
public:
    explicit ReturnWorth(size_t every) : every_(every) {}
    // `resident`: the process's anonymous resident bytes now; `charged`: what the budget holds;
    // `freed`: bytes freed outside any charge since the last look (large blocks kept no more).
    bool grown(size_t resident, size_t charged, size_t freed) const {
        return !seen_ || resident + freed + charged_ >= resident_ + charged + every_;
    }
    // After grown(): `heap_used`, the allocator's bytes in use now.
    bool free_grown(size_t resident, size_t heap_used) const {
        return !seen_ || resident + heap_used_ >= resident_ + heap_used + every_;
    }
    // A look ended (a return, or growth found in use) with these figures.
    void looked(size_t resident, size_t charged, size_t heap_used) {
        seen_ = true;
        resident_ = resident;
        charged_ = charged;
        heap_used_ = heap_used;
    }

private:
    const size_t every_;
    bool seen_ = false;
    size_t resident_ = 0;
    size_t charged_ = 0;
    size_t heap_used_ = 0;
};

class PageReturner {
public:
    // The process's, with its thread; never destroyed.
    static PageReturner& process();

    // Asks for a return, `charged` being what the request budget holds now: handled on the
    // returner's thread, which returns the free pages when ReturnWorth says so (one return at a
    // time, then a pause: see run).
    void ask(size_t charged) EXCLUDES(mu_);

    struct Counts {
        uint64_t answered = 0;  // asks handled, returned or not
        uint64_t returns = 0;
    };
    Counts counts() const EXCLUDES(mu_);

    // The process's anonymous resident bytes (/proc/self/statm), 0 when it cannot be read.
    static size_t resident_bytes();
    // The allocator's bytes in use: what a return of free pages cannot give back.
    static size_t heap_used();

private:
    PageReturner();
    [[noreturn]] void run() EXCLUDES(mu_);

    mutable Mutex mu_;
    CondVar cv_;
    bool asked_ GUARDED_BY(mu_) = false;
    size_t charged_ GUARDED_BY(mu_) = 0;
    Counts counts_ GUARDED_BY(mu_);
};

}  // namespace orvanel
