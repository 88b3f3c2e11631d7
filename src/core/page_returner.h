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

// Whether a return of free pages is worth its walk: since the last return, the resident size
// grew by `every` or more past what the charged memory explains. Memory let go of and taken again
// in place (calls given up and replaced while the budget stays full) leaves both where they were:
// its pages are in use again, and a return would walk every free run for nothing. Memory let go
// of and not taken again lowers the charge with the resident size still up; memory that grew past
// any charge (pieces the allocator cannot reuse) raises the resident size alone.
class ReturnWorth {
public:
    explicit ReturnWorth(size_t every) : every_(every) {}
    // `resident`: the process's anonymous resident bytes now; `charged`: what the budget holds;
    // `freed`: bytes freed outside any charge since the last return (large blocks kept no more).
    bool worth(size_t resident, size_t charged, size_t freed) const {
        return !seen_ || resident + freed + charged_ >= resident_ + charged + every_;
    }
    // A return ended with `resident` bytes resident and `charged` held.
    void returned(size_t resident, size_t charged) {
        seen_ = true;
        resident_ = resident;
        charged_ = charged;
    }

private:
    const size_t every_;
    bool seen_ = false;
    size_t resident_ = 0;
    size_t charged_ = 0;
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
