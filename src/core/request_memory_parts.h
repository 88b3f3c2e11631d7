// The parts of the request memory budget, each named once: every user reads its part from here.
// docs/ARCHITECTURE.md ("The request memory") lists what holds room in which part.
#pragma once

#include <algorithm>
#include <cstddef>

namespace orvanel {

// The process's budget: 512 MiB (the README lists it).
inline constexpr size_t kRequestMemoryBudget = size_t{512} << 20;

struct RequestMemoryParts {
    constexpr explicit RequestMemoryParts(size_t budget) : budget(budget) {}

    const size_t budget;

    // Kept free for requests (a sixteenth): reply bytes made ahead of their clients take only
    // what is spare past it, so requests find room without anyone giving theirs up.
    constexpr size_t kept_for_requests() const { return budget / 16; }
    // What may be promised beyond the budget while the calls giving their room up end (an
    // eighth): a request with work gets its room at once, and what is held passes the budget by
    // no more than this.
    constexpr size_t most_owed() const { return budget / 8; }
    // The least one ask of the reclaimers is for (a thousand-and-twenty-fourth): a full budget
    // asks once per many small takes, without emptying any one holder at once.
    constexpr size_t least_ask() const { return budget / 1024; }
    // The subscriptions' share (an eighth), a budget of its own beside this one: their replies
    // never end, so they have nothing to give up and take no room of requests.
    constexpr size_t subscriptions() const { return budget / 8; }
    // Heads that came before their client had the server's settings, held uncharged for their
    // request's first bytes a round trip later (a sixty-fourth, for the whole server): a client
    // that opens its calls as it connects has window for the first one's message only.
    constexpr size_t held_heads() const { return budget / 64; }
    // Request bytes kept uncharged while the take for them waits for room promised to it (a
    // sixteenth, beside the budget): a whole request is not refused for room on its way, and what
    // its client sends meanwhile is bounded by its stream's window and, for all calls, by this.
    constexpr size_t awaiting_promise() const { return budget / 16; }
    // Of that share, the last part, kept for the waits of clients that hold less than it (an
    // eighth of the share): one client's waits, however many, never fill it against another's.
    constexpr size_t awaiting_kept_for_others() const { return awaiting_promise() / 8; }
    // The objects of calls answered for want of room (refused, or given up), which stay until
    // their answers have gone out (a thirty-second, beside the budget: 2,048 calls of 8 KiB, for
    // the whole server): past it a connection holding any reads no further until its own have gone.
    constexpr size_t answered_calls() const { return budget / 32; }
    // Let go of between two asks to the allocator to return its free pages (a sixteenth, 1 MiB
    // at least).
    static constexpr size_t kReturnAtLeast = size_t{1} << 20;
    constexpr size_t return_every() const { return std::max(budget / 16, kReturnAtLeast); }
    // What the process holds for requests past their charge (calls' objects beyond it, the
    // HTTP/2 state of streams, what the allocator keeps, kept_blocks among it): 64 MiB.
    static constexpr size_t kRest = size_t{64} << 20;
    // Freed blocks of 64 KiB and more kept for the next of their size (LargeBlockPool), out of the
    // rest (a thirty-second, a quarter of the rest at most: 16 MiB for 512). Past it the process's
    // pool keeps only what fits in the budget's free room, so it adds nothing to resident_bound.
    constexpr size_t kept_blocks() const { return std::min(budget / 32, kRest / 4); }
    // How far the resident size may grow whatever clients hold (704 MiB for 512): the budget,
    // what may be owed beyond it, the subscriptions' share and the rest. The e2e tests of the
    // request memory assert this bound. (Bytes awaiting a promise are bounded apart, by
    // awaiting_promise, and the calls answered for want of room by answered_calls.)
    constexpr size_t resident_bound() const { return budget + most_owed() + subscriptions() + kRest; }
};

}  // namespace orvanel
