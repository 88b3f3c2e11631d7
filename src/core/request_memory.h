// RequestMemory: the one budget of memory that the server holds on behalf of requests (decoded
// request messages, bulk buffers and the copies their writes make, transaction buffers). Every
// holder takes its bytes before it allocates them and gives them back when it lets go, so what
// all requests hold together stays within the limit, whatever each is allowed on its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/request_memory_parts.h"
#include "core/thread_annotations.h"

namespace orvanel {

class LargeBlockPool;

// An item of a batch written in one go (BulkInsert, BulkCreateVectorBlobs) whose body is stored
// anew (its own first bytes read as a property blob's head: it is stored behind an empty one)
// holds that copy beside the body sent until the batch is written; any other body is handed to
// the store as it came, and the log writes it from where it lies.
inline constexpr size_t kBatchWriteCopies = 1;
// A request written alone holds, until its commit is durable, the stored body that typed
// properties heading the client's bytes make (without them the client's body is stored as it
// is, not copied); the log writes the body from where it lies, beside a small record of its own.
inline constexpr size_t kSingleWriteCopies = 1;

class RequestMemory {
public:
    // Holds part of the budget for requests that wait on their clients with nothing to do, and
    // lets it go when asked: a request with work must not be refused while such holds fill the
    // budget.
    class Reclaimer {
    public:
        // Asks for about `bytes` to be let go of, soon and on other threads: returns how much
        // will be (at most `bytes`), each part followed by repaid() once it is let go of (or
        // found busy again).
        virtual size_t reclaim(size_t bytes) = 0;

    protected:
        ~Reclaimer() = default;
    };

    explicit RequestMemory(size_t limit) : parts_(limit), limit_(limit), return_every_(parts_.return_every()) {}
    RequestMemory(const RequestMemory&) = delete;
    RequestMemory& operator=(const RequestMemory&) = delete;

    // The budget every request of the process draws on. It is never destroyed, so a hold may
    // outlive whatever made it.
    static RequestMemory& process();

    // Takes on the calling thread never wait for room promised to them: an io thread, where the
    // give-up it would wait for may be queued behind the wait itself (a connection it serves).
    static void never_wait_on_this_thread();

    // Bytes held on behalf of requests; a hold lets go of its own when it is dropped. A default
    // hold holds nothing. The budget must outlive its holds.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                budget_ = std::exchange(other.budget_, nullptr);
                bytes_ = std::exchange(other.bytes_, 0);
            }
            return *this;
        }
        ~Hold() { release(); }

        // Takes `more` bytes from the budget that made this hold; false, holding what it held,
        // when they do not fit.
        bool grow(size_t more);
        // The same, never waiting for promised room: for a take that waits for it without a
        // thread (PromisedRoomWait) where it is refused.
        bool grow_at_once(size_t more);
        // The same, from what is free now only: it asks no reclaimer for room.
        bool grow_free(size_t more);
        // Gives back what it holds beyond `bytes`.
        void shrink_to(size_t bytes);
        size_t bytes() const { return bytes_; }
        // Hands `bytes` of what it holds (at most all) to a hold of their own.
        Hold split(size_t bytes) {
            const size_t part = std::min(bytes, bytes_);
            bytes_ -= part;
            return Hold(budget_, part);
        }
        // Takes over what `other`, a hold of the same budget, holds.
        void merge(Hold&& other) {
            bytes_ += std::exchange(other.bytes_, 0);
            if (!budget_) budget_ = other.budget_;
        }

    private:
        friend class RequestMemory;
        Hold(RequestMemory* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
        void release();

        RequestMemory* budget_ = nullptr;
        size_t bytes_ = 0;
    };

    // A hold of `bytes`, or nothing when they do not fit beside what is held already.
    std::optional<Hold> take(size_t bytes);
    // The same, from what is free now only: for what has no work to do yet (a call whose request
    // has not come), which must not take the room that reclaimers give to requests with work.
    std::optional<Hold> take_free(size_t bytes);
    // An empty hold that grows from this budget.
    Hold empty() { return Hold(this, 0); }

    // The same as take_free, past the part of the budget kept free for requests (a sixteenth):
    // for reply bytes made ahead of a client that may not read them. Requests then find room
    // without asking anyone to give theirs up, also while such replies fill the rest.
    std::optional<Hold> take_spare(size_t bytes);
    // A wait for spare room, in the order waits began: `wake` runs once, on the thread that let
    // go of room, when `bytes` are spare beside what the waits before it were woken for (at once
    // when they are already). Room is not reserved: the woken take_spare it, and wait again if
    // another took it first. Dropping the wait (or cancel()) before it is woken drops `wake`.
    class SpareRoomWait {
    public:
        ~SpareRoomWait() { cancel(); }
        void cancel() EXCLUDES(memory_.waits_mu_);

    private:
        friend class RequestMemory;
        SpareRoomWait(RequestMemory& memory, size_t bytes) : memory_(memory), bytes_(bytes) {}
        RequestMemory& memory_;
        const size_t bytes_;
        // Guarded by memory_.waits_mu_; not annotated, as the budget reaches it through the wait
        // under its own waits_mu_, which the analysis cannot tell is the same mutex.
        std::move_only_function<void()> wake_;
    };
    std::shared_ptr<SpareRoomWait> wait_spare(size_t bytes, std::move_only_function<void()> wake) EXCLUDES(waits_mu_);
    // The same as take_spare, and where no room is spare, room that reclaimers promise beyond it
    // (never waiting for it): for the replies of a client that reads them, which calls waiting on
    // their clients with nothing to do must not keep out.
    std::optional<Hold> take_spare_reclaiming(size_t bytes) EXCLUDES(reclaim_mu_);
    // Waits queued, dropped ones not yet passed over included.
    size_t spare_waits_queued() EXCLUDES(waits_mu_) {
        Lock lock(waits_mu_);
        return waits_.size();
    }

    // Lets `pool` keep freed blocks in the room this budget has free, and frees what it keeps as
    // takes need the room (LargeBlockPool::draw_on). Called once, before the budget is shared.
    void lend_free_room_to(LargeBlockPool& pool);

    size_t limit() const { return limit_; }
    const RequestMemoryParts& parts() const { return parts_; }
    size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

    // A take that does not fit asks the reclaimers for room, and is granted what they promised
    // before it is let go of: what is held may pass the limit by at most parts().most_owed()
    // while the promised holds end. Where the promises are at that most, a take waits for them
    // to be kept as PromisedRoomWait does (except on threads that never wait, and grow_at_once),
    // holding its thread: for takes inside engine work on the blocking lane. The reclaimer must
    // stay until removed.
    void add_reclaimer(Reclaimer* reclaimer) EXCLUDES(reclaim_mu_);
    void remove_reclaimer(Reclaimer* reclaimer) EXCLUDES(reclaim_mu_);
    // `bytes` that a reclaimer promised have been let go of.
    void repaid(size_t bytes) EXCLUDES(repaid_mu_);
    // Runs `fn` once, on the thread that next reports promised room let go of or room at work
    // done (AtWork; at once where none is owed nor at work): a take refused while promises were
    // at their most may find room then.
    void when_repaid(std::move_only_function<void()> fn) EXCLUDES(repaid_mu_);
    // Promised and not yet let go of.
    size_t owed() const { return owed_.load(std::memory_order_relaxed); }

    // Room a producer reads into (a reply stream's chunk), out of the reclaim's sight until the
    // read is done and its call has counted it: a take with work refused meanwhile waits for it
    // to end as for promised room (PromisedRoomWait), rather than be refused while the room that
    // is about to become reclaimable, or to be let go of, is being read into.
    class AtWork {
    public:
        AtWork() = default;
        AtWork(RequestMemory& memory, size_t bytes);
        AtWork(AtWork&& other) noexcept { swap(other); }
        // What it marked before ends with `other`.
        AtWork& operator=(AtWork other) noexcept {
            swap(other);
            return *this;
        }
        ~AtWork() { end(); }
        void swap(AtWork& other) noexcept {
            std::swap(memory_, other.memory_);
            std::swap(bytes_, other.bytes_);
        }
        // Takes over what `other`, of the same budget, marks.
        void merge(AtWork&& other) {
            if (!memory_) memory_ = other.memory_;
            bytes_ += std::exchange(other.bytes_, 0);
            other.memory_ = nullptr;
        }
        size_t bytes() const { return bytes_; }
        // Counted where the reclaim looks, or let go of: the takes waiting for it try again.
        void end();

    private:
        RequestMemory* memory_ = nullptr;
        size_t bytes_ = 0;
    };
    size_t at_work() const { return at_work_.load(std::memory_order_relaxed); }
    // Kept for takes with work that wait for promised room (PromisedRoomWait): not spare.
    size_t claimed() const { return claimed_.load(std::memory_order_relaxed); }

private:
    friend class PromisedRoomWait;
    void claim(size_t bytes) { claimed_.fetch_add(bytes, std::memory_order_relaxed); }
    void unclaim(size_t bytes);
    // The bytes of the last reclaiming take of this budget refused on this thread (0 when that was
    // another budget's, or larger than this one), forgotten as they are read.
    size_t refused_here();
    bool reserve(size_t bytes) EXCLUDES(repaid_mu_, reclaim_mu_);
    bool reserve_now(size_t bytes) EXCLUDES(reclaim_mu_);
    bool try_reserve_now(size_t bytes) EXCLUDES(reclaim_mu_);
    // Asks the reclaimers for `want` bytes, counted owed from the ask: how much they promised.
    size_t promise(size_t want) REQUIRES(reclaim_mu_);
    bool try_reserve(size_t bytes);
    bool try_reserve_free(size_t bytes);
    bool try_reserve_within(size_t bytes, size_t room);
    void give_back(size_t bytes);
    // Promised room let go of, or room at work done: the waits for either try again.
    void tell_waits(size_t work_done = 0) EXCLUDES(repaid_mu_);
    // Promised room is owed, or room is at work: a refused take with work waits for it.
    bool under_way() const { return owed() != 0 || at_work() != 0; }
    void wake_spare_waits() EXCLUDES(waits_mu_);
    // What take_spare leaves free.
    size_t kept_for_requests() const { return parts_.kept_for_requests(); }

    const RequestMemoryParts parts_;
    const size_t limit_;
    LargeBlockPool* pool_ = nullptr;  // keeps blocks in the free room (lend_free_room_to)
    // Let go of since the allocator was last asked to return its free pages: see give_back.
    const size_t return_every_;
    std::atomic<size_t> in_use_{0};
    std::atomic<size_t> owed_{0};
    std::atomic<size_t> claimed_{0};
    std::atomic<size_t> at_work_{0};
    // One reclaim at a time. Held while the reclaimers are asked, so their own locks come after
    // it (the server's connections: their list's, then their ledger's, then a connection inbox's),
    // and a ledger repays under its lock, so repaid_mu_ comes after those in turn. The analysis
    // cannot check that part of the order: the reclaimers take their locks behind the virtual
    // reclaim, and they are not this module's to name.
    Mutex reclaim_mu_ ACQUIRED_BEFORE(repaid_mu_, waits_mu_);
    Mutex repaid_mu_;  // waits for promises kept; nothing is taken under it
    CondVar repaid_cv_;
    std::atomic<uint64_t> repaid_count_{0};
    std::vector<std::move_only_function<void()>> when_repaid_ GUARDED_BY(repaid_mu_);
    std::vector<Reclaimer*> reclaimers_ GUARDED_BY(reclaim_mu_);
    Mutex waits_mu_;  // nothing is taken under it: the woken run after it is let go of
    std::deque<std::weak_ptr<SpareRoomWait>> waits_ GUARDED_BY(waits_mu_);
    size_t live_waits_ GUARDED_BY(waits_mu_) = 0;  // of waits_, those not yet dropped or woken
    std::atomic<size_t> waiting_{0};               // waits_.size(), read without the lock
};

// The one wait of a take with work for room promised to it past the budget (the calls giving it
// up end on their connections' threads, maybe the very thread that takes): refused while some
// is still owed, it waits for the promises to be kept, trying again each time promised room is
// let go of (RequestMemory::when_repaid), for as long as give-ups are under way, however long a
// busy machine takes to run them. It is refused once none is and its retry found nothing idle
// left to give up. A request message's decode and a bulk call's buffer wait so, holding no
// thread; the takes inside engine work, on their blocking-lane thread.
// While it waits, the room its take needs is claimed: what the give-ups let go of is not spare
// (take_spare and wait_spare leave it), so that replies made ahead of clients that may not read
// them cannot take it back before the take, asking a part at a time, fits. (Calls without work
// still take free room: a head without it waits in a share its connection may be pushed out of.)
class PromisedRoomWait {
public:
    PromisedRoomWait() = default;
    // Its claim moves with it (a held head's wait moves with the head), and is let go of once.
    PromisedRoomWait(PromisedRoomWait&& other) noexcept
        : retried_(other.retried_),
          repaid_seen_(other.repaid_seen_),
          claimed_from_(std::exchange(other.claimed_from_, nullptr)),
          claimed_(std::exchange(other.claimed_, 0)) {}
    PromisedRoomWait& operator=(PromisedRoomWait&& other) noexcept {
        if (this != &other) {
            let_go();
            retried_ = other.retried_;
            repaid_seen_ = other.repaid_seen_;
            claimed_from_ = std::exchange(other.claimed_from_, nullptr);
            claimed_ = std::exchange(other.claimed_, 0);
        }
        return *this;
    }
    ~PromisedRoomWait() { let_go(); }

    // After a refused take (the last one of `memory` refused on this thread): whether it waits
    // for promised room (and is tried again once some is let go of) rather than be refused.
    bool may_wait(RequestMemory& memory);
    // The take went through: a later refusal waits afresh.
    void reset() {
        retried_ = false;
        repaid_seen_.reset();
        let_go();
    }

private:
    void let_go();

    bool retried_ = false;  // refused with nothing owed: the next such refusal is final
    // Promises kept as it last looked: one kept since came of give-ups under way, however soon
    // after its take asked for them (another thread may run them before the refused take looks).
    std::optional<uint64_t> repaid_seen_;
    RequestMemory* claimed_from_ = nullptr;
    size_t claimed_ = 0;
};

// The refusal of a request that would pass the budget:
// "<rpc>: server request memory budget full (<limit> bytes); retry later".
std::string request_memory_full_text(std::string_view rpc, size_t limit);

}  // namespace orvanel
