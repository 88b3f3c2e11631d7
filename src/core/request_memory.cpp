#include "core/request_memory.h"
#include "core/request_memory_limit.h"

#include <algorithm>
#include <utility>

#include "core/large_block_pool.h"
#include "core/page_returner.h"

namespace orvanel {

namespace {
std::atomic<size_t> process_limit{kRequestMemoryBudget};
thread_local bool never_waits = false;
// The last reclaiming take refused on this thread, for the wait that follows it (PromisedRoomWait).
struct Refused {
    const RequestMemory* memory = nullptr;
    size_t bytes = 0;
};
thread_local Refused last_refused;
std::atomic<size_t> let_go_since_return{0};
}  // namespace

void RequestMemory::give_back(size_t bytes) {
    in_use_.fetch_sub(bytes, std::memory_order_relaxed);
    if (waiting_.load(std::memory_order_acquire) != 0) wake_spare_waits();
    if (let_go_since_return.fetch_add(bytes, std::memory_order_relaxed) + bytes < return_every_) return;
    let_go_since_return.store(0, std::memory_order_relaxed);
    PageReturner::process().ask(process().in_use());
}

std::shared_ptr<RequestMemory::SpareRoomWait> RequestMemory::wait_spare(size_t bytes,
                                                                        std::move_only_function<void()> wake) {
    std::shared_ptr<SpareRoomWait> wait(new SpareRoomWait(*this, bytes));
    {
        Lock lock(waits_mu_);
        wait->wake_ = std::move(wake);
        waits_.push_back(wait);
        ++live_waits_;
        waiting_.store(waits_.size(), std::memory_order_release);
    }
    // Room let go of before the wait was queued woke nobody.
    wake_spare_waits();
    return wait;
}

// A dropped wait is passed over when it comes to the front; behind one that room does not come
// for, dropped ones are swept out once they are most of the queue, so that calls cancelled
// while they wait cannot pile them up.
void RequestMemory::SpareRoomWait::cancel() {
    std::move_only_function<void()> dropped;  // may own what waits: dropped outside the lock
    Lock lock(memory_.waits_mu_);
    if (!wake_) return;
    dropped = std::move(wake_);
    auto& waits = memory_.waits_;
    if (--memory_.live_waits_ * 2 + 64 < waits.size()) {
        // Only waits gone are swept (a lock of a live one here could end it under the lock).
        std::erase_if(waits, [](const std::weak_ptr<SpareRoomWait>& w) { return w.expired(); });
        memory_.waiting_.store(waits.size(), std::memory_order_release);
    }
}

// The first waits that what is spare now covers, each woken once; waits gone or cancelled are
// passed over.
void RequestMemory::wake_spare_waits() {
    std::vector<std::move_only_function<void()>> woken;
    std::vector<std::shared_ptr<SpareRoomWait>> seen;  // the last owner's drop cancels: outside the lock
    {
        Lock lock(waits_mu_);
        size_t held = in_use_.load(std::memory_order_relaxed);
        while (!waits_.empty()) {
            auto& wait = seen.emplace_back(waits_.front().lock());
            if (wait && wait->wake_) {
                if (wait->bytes_ + kept_for_requests() + claimed() > limit_ - std::min(held, limit_)) break;
                held += wait->bytes_;
                woken.push_back(std::move(wait->wake_));
                --live_waits_;
            }
            waits_.pop_front();
        }
        waiting_.store(waits_.size(), std::memory_order_release);
    }
    for (auto& wake : woken) wake();
}

RequestMemory& RequestMemory::process() {
    static RequestMemory* const budget = [] {
        auto* made = new RequestMemory(process_limit.load());
        made->lend_free_room_to(LargeBlockPool::process());
        return made;
    }();
    return *budget;
}

void RequestMemory::lend_free_room_to(LargeBlockPool& pool) {
    pool_ = &pool;
    pool.draw_on(*this);
}

void RequestMemory::never_wait_on_this_thread() {
    never_waits = true;
}

void set_process_request_memory_limit(size_t limit) {
    process_limit.store(limit);
}

size_t process_request_memory_limit() {
    return process_limit.load();
}

bool RequestMemory::try_reserve(size_t bytes) {
    return try_reserve_within(bytes, limit_ + owed_.load(std::memory_order_relaxed));
}

// Room that reclaimers promised is not free: it is lent to requests with work.
bool RequestMemory::try_reserve_free(size_t bytes) {
    return try_reserve_within(bytes, limit_);
}

bool RequestMemory::try_reserve_within(size_t bytes, size_t room) {
    size_t now = in_use_.load(std::memory_order_relaxed);
    do {
        if (bytes > room - std::min(now, room)) return false;
    } while (!in_use_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    if (pool_ != nullptr) pool_->fit_budget();
    return true;
}

// Room promised to takes comes once the reclaimers' connections have run their give-ups: a take
// that finds the promises at their most (or nothing more to promise) while some are still to be
// kept waits for them rather than be refused for room that is on its way (PromisedRoomWait). It
// holds its thread: the takes inside engine work on the blocking lane (a transaction's write, a
// tombstone batch's records), which cannot be suspended; every other take with work waits
// without a thread. The give-ups it waits for run on the io threads, which never wait here.
bool RequestMemory::reserve(size_t bytes) {
    if (never_waits) return reserve_now(bytes);
    PromisedRoomWait wait;
    for (;;) {
        const uint64_t repaid_seen = repaid_count_.load(std::memory_order_acquire);
        if (reserve_now(bytes)) return true;
        if (!wait.may_wait(*this)) return false;
        Lock lock(repaid_mu_);
        while (repaid_count_.load() == repaid_seen && under_way()) repaid_cv_.wait(repaid_mu_);
    }
}

void RequestMemory::repaid(size_t bytes) {
    owed_.fetch_sub(bytes, std::memory_order_relaxed);
    tell_waits();
}

RequestMemory::AtWork::AtWork(RequestMemory& memory, size_t bytes) : memory_(&memory), bytes_(bytes) {
    memory.at_work_.fetch_add(bytes, std::memory_order_relaxed);
}

void RequestMemory::AtWork::end() {
    if (!memory_ || bytes_ == 0) return;
    std::exchange(memory_, nullptr)->tell_waits(std::exchange(bytes_, 0));
}

// Room at work is done only once the count it changes is new: a take that looks in between
// finds its room still at work, or a change since it last looked, and waits either way.
void RequestMemory::tell_waits(size_t work_done) {
    std::vector<std::move_only_function<void()>> told;
    {
        Lock lock(repaid_mu_);
        repaid_count_.fetch_add(1, std::memory_order_release);
        at_work_.fetch_sub(work_done, std::memory_order_relaxed);
        told.swap(when_repaid_);
    }
    repaid_cv_.notify_all();
    for (auto& fn : told) fn();
}

void RequestMemory::when_repaid(std::move_only_function<void()> fn) {
    {
        Lock lock(repaid_mu_);
        if (under_way()) {
            when_repaid_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

bool RequestMemory::reserve_now(size_t bytes) {
    if (try_reserve_now(bytes)) return true;
    last_refused = {this, bytes <= limit_ ? bytes : 0};
    return false;
}

size_t RequestMemory::refused_here() {
    if (last_refused.memory != this) return 0;
    return std::exchange(last_refused, {}).bytes;
}

void RequestMemory::unclaim(size_t bytes) {
    claimed_.fetch_sub(bytes, std::memory_order_relaxed);
    if (waiting_.load(std::memory_order_acquire) != 0) wake_spare_waits();
}

bool RequestMemory::try_reserve_now(size_t bytes) {
    // A few rounds: the room promised to this take may be taken meanwhile by another that may
    // use promised room, and then more is asked for.
    for (int round = 0; round < 3; ++round) {
        if (try_reserve(bytes)) return true;
        Lock lock(reclaim_mu_);
        if (reclaimers_.empty()) return false;
        if (try_reserve(bytes)) return true;
        // Room is asked for in batches of a thousandth of the budget at least (but at most four
        // times what is missing): a full budget then asks once per many small takes, without
        // emptying any one holder at once, and small takes do not keep much more promised than
        // they need while the promises are kept.
        const size_t most_owed = parts_.most_owed();
        const size_t owed = owed_.load(std::memory_order_relaxed);
        const size_t held = in_use_.load(std::memory_order_relaxed);
        const size_t missing = held + bytes - std::min(held + bytes, limit_ + owed);
        if (owed >= most_owed || bytes > limit_) return false;
        // More missing than may be owed at once: what may is asked for now, and the take waits for
        // it to be kept (PromisedRoomWait), then asks again, rather than be refused while calls
        // with nothing to do hold the room.
        if (missing > most_owed - owed) {
            promise(most_owed - owed);
            return false;
        }
        const size_t want = std::min({std::max(missing, parts_.least_ask()), 4 * missing, most_owed - owed});
        const size_t promised = promise(want);
        if (promised == 0) return false;
    }
    return try_reserve(bytes);
}

size_t RequestMemory::promise(size_t want) {
    // Owed before it is asked for: a part let go of at once is repaid from it.
    owed_.fetch_add(want, std::memory_order_relaxed);
    size_t promised = 0;
    for (Reclaimer* reclaimer : reclaimers_) {
        if (promised >= want) break;
        promised += reclaimer->reclaim(want - promised);
    }
    owed_.fetch_sub(want - promised, std::memory_order_relaxed);
    return promised;
}

// Only what is given up for it passes the spare room: the part kept for requests stays theirs.
std::optional<RequestMemory::Hold> RequestMemory::take_spare_reclaiming(size_t bytes) {
    if (auto room = take_spare(bytes)) return room;
    Lock lock(reclaim_mu_);
    const size_t most_owed = parts_.most_owed();
    const size_t owed = owed_.load(std::memory_order_relaxed);
    if (owed >= most_owed || bytes > most_owed - owed || promise(bytes) == 0 || !try_reserve(bytes))
        return std::nullopt;
    return Hold(this, bytes);
}

void RequestMemory::add_reclaimer(Reclaimer* reclaimer) {
    Lock lock(reclaim_mu_);
    reclaimers_.push_back(reclaimer);
}

void RequestMemory::remove_reclaimer(Reclaimer* reclaimer) {
    Lock lock(reclaim_mu_);
    std::erase(reclaimers_, reclaimer);
}

std::optional<RequestMemory::Hold> RequestMemory::take(size_t bytes) {
    if (!reserve(bytes)) return std::nullopt;
    return Hold(this, bytes);
}

std::optional<RequestMemory::Hold> RequestMemory::take_spare(size_t bytes) {
    if (!try_reserve_within(bytes, limit_ - std::min(kept_for_requests() + claimed(), limit_))) return std::nullopt;
    return Hold(this, bytes);
}

std::optional<RequestMemory::Hold> RequestMemory::take_free(size_t bytes) {
    if (!try_reserve_free(bytes)) return std::nullopt;
    return Hold(this, bytes);
}

bool RequestMemory::Hold::grow(size_t more) {
    if (!budget_ || !budget_->reserve(more)) return false;
    bytes_ += more;
    return true;
}

bool RequestMemory::Hold::grow_at_once(size_t more) {
    if (!budget_ || !budget_->reserve_now(more)) return false;
    bytes_ += more;
    return true;
}

bool RequestMemory::Hold::grow_free(size_t more) {
    if (!budget_ || !budget_->try_reserve_free(more)) return false;
    bytes_ += more;
    return true;
}

void RequestMemory::Hold::shrink_to(size_t bytes) {
    if (!budget_ || bytes >= bytes_) return;
    budget_->give_back(bytes_ - bytes);
    bytes_ = bytes;
}

void RequestMemory::Hold::release() {
    if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
    bytes_ = 0;
}

// While some is owed, or some was kept since the last look, give-ups are under way: room may
// come of them (a connection may have run the give-up its take asked for before the take looks
// here). With none, a refusal is tried again once (the retry asks the reclaimers anew); refused
// twice in a row with none owed or kept between, nothing idle was left to give up.
// The claim follows the take's latest refusal; it is taken before the one it replaces is let go
// of, so that nothing spare is woken in between.
bool PromisedRoomWait::may_wait(RequestMemory& memory) {
    const uint64_t repaid = memory.repaid_count_.load(std::memory_order_acquire);
    const bool under_way = memory.under_way() || (repaid_seen_ && *repaid_seen_ != repaid);
    const bool waits = under_way || !retried_;
    repaid_seen_ = repaid;
    retried_ = !under_way;
    const size_t refused = memory.refused_here();
    if (!waits) {
        let_go();
        return false;
    }
    if (refused != 0) {
        memory.claim(refused);
        let_go();
        claimed_from_ = &memory;
        claimed_ = refused;
    }
    return true;
}

void PromisedRoomWait::let_go() {
    if (claimed_from_) claimed_from_->unclaim(std::exchange(claimed_, 0));
    claimed_from_ = nullptr;
}

std::string request_memory_full_text(std::string_view rpc, size_t limit) {
    return std::string(rpc) + ": server request memory budget full (" + std::to_string(limit) + " bytes); retry later";
}

}  // namespace orvanel
