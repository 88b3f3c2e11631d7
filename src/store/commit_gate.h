// CommitGate: orders the store's writes against everyone who reads the WAL high-water as the
// position a persisted file covers.
//
// A writer holds the gate shared from the moment it writes its frame into a page, through the
// log commit, to the update of the record index. Whoever records a log position (the record
// checkpoint, and the index manifests and counter snapshots of the engine) takes the gate
// exclusively just long enough to read the high-water and the state that must match it. No
// commit is then half done: the position is a record boundary, every write below it has its
// frame in a page and its entry in the index, and every write above it is in the log to be
// replayed.
//
// Writes that touch more than the record store (the engine's count, node-UUID, adjacency and
// property appends) belong in the same hold as the record write, so that a reader of the
// high-water sees either all of them or none:
//
//     auto hold = store.gate().hold_shared();
//     ORVANEL_ASSIGN(Rid rid, store.create(hold, header, body, "engine"));
//     ... index appends for rid, still under `hold` ...
//
// The store's methods that take a `CommitGate::Shared` use the caller's hold and never take the
// gate again; the ones without take and release it themselves. Never take the gate twice on
// one thread: a waiting exclusive holder blocks new shared holds (so a steady stream of
// writers cannot starve a checkpoint), and a second shared hold behind it would deadlock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace orvanel::store {

class CommitGate {
public:
    CommitGate() = default;
    CommitGate(const CommitGate&) = delete;
    CommitGate& operator=(const CommitGate&) = delete;

    // Proof of a shared hold; releases it when destroyed.
    class [[nodiscard]] Shared {
    public:
        Shared(Shared&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
        Shared& operator=(Shared&&) = delete;
        Shared(const Shared&) = delete;
        ~Shared() { release(); }
        // True while this holds `gate` shared.
        bool holds(const CommitGate& gate) const { return gate_ == &gate; }
        void release() {
            if (gate_) gate_->unlock_shared();
            gate_ = nullptr;
        }

    private:
        friend class CommitGate;
        explicit Shared(CommitGate* gate) : gate_(gate) {}
        CommitGate* gate_;
    };

    // The exclusive hold: no write is between its frame and its index update.
    class [[nodiscard]] Exclusive {
    public:
        Exclusive(Exclusive&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
        Exclusive& operator=(Exclusive&&) = delete;
        Exclusive(const Exclusive&) = delete;
        ~Exclusive() { release(); }
        bool holds(const CommitGate& gate) const { return gate_ == &gate; }
        void release() {
            if (gate_) gate_->unlock();
            gate_ = nullptr;
        }

    private:
        friend class CommitGate;
        explicit Exclusive(CommitGate* gate) : gate_(gate) {}
        CommitGate* gate_;
    };

    Shared hold_shared();
    // Waits for the shared holds in progress; new shared holds wait behind it.
    Exclusive hold_exclusive();
    // An exclusive hold is waiting for shared holds to end (tests build states with it).
    bool exclusive_waiting();

private:
    void unlock_shared();
    void unlock();

    std::mutex mu_;
    std::condition_variable cv_;
    size_t readers_ = 0;
    size_t writers_waiting_ = 0;
    bool writer_ = false;
};

}  // namespace orvanel::store
