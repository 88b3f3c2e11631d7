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
//     store::CommitGate::Shared hold(store.gate());
//     ORVANEL_ASSIGN(Rid rid, store.create(hold, header, body, "engine"));
//     ... index appends for rid, still under `hold` ...
//
// The store's methods that take a `CommitGate::Shared` use the caller's hold and never take the
// gate again; the ones without take and release it themselves. Never take the gate twice on
// one thread: a waiting exclusive holder blocks new shared holds (so a steady stream of
// writers cannot starve a checkpoint), and a second shared hold behind it would deadlock.
//
// Lock order: the engine's record locks, and an index log's manifest turn (whose position
// source takes the gate exclusively), before the gate; the property lock, the endpoint log's
// mutex and the index logs' counters after it. Only the first is declared where the analysis
// checks it: the store and the indexes name none of one another's locks.
//
// The gate is a capability of its own for `make check-locks`: the holds are scoped, built in
// the scope that holds them, so that the analysis sees which writes run under the gate.
#pragma once

#include <cstddef>

#include "core/thread_annotations.h"

namespace orvanel::store {

class CAPABILITY("mutex") CommitGate {
public:
    CommitGate() = default;
    CommitGate(const CommitGate&) = delete;
    CommitGate& operator=(const CommitGate&) = delete;

    // A shared hold for its scope, or until release.
    class SCOPED_CAPABILITY [[nodiscard]] Shared {
    public:
        explicit Shared(CommitGate& gate) ACQUIRE_SHARED(gate) : gate_(&gate) { gate.lock_shared(); }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        ~Shared() RELEASE() { release(); }
        // True while this holds `gate` shared.
        bool holds(const CommitGate& gate) const { return gate_ == &gate; }
        void release() RELEASE() {
            if (gate_) gate_->unlock_shared();
            gate_ = nullptr;
        }

    private:
        CommitGate* gate_;
    };

    // The exclusive hold: waits for the shared holds in progress (new shared holds wait behind
    // it); no write is then between its frame and its index update.
    class SCOPED_CAPABILITY [[nodiscard]] Exclusive {
    public:
        explicit Exclusive(CommitGate& gate) ACQUIRE(gate) : gate_(&gate) { gate.lock(); }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
        ~Exclusive() RELEASE() { gate_->unlock(); }

    private:
        CommitGate* gate_;
    };

    // An exclusive hold is waiting for shared holds to end (tests build states with it).
    bool exclusive_waiting() EXCLUDES(mu_);

private:
    void lock_shared() ACQUIRE_SHARED() EXCLUDES(mu_);
    void unlock_shared() RELEASE_SHARED() EXCLUDES(mu_);
    void lock() ACQUIRE() EXCLUDES(mu_);
    void unlock() RELEASE() EXCLUDES(mu_);

    Mutex mu_;
    CondVar cv_;
    size_t readers_ GUARDED_BY(mu_) = 0;
    size_t writers_waiting_ GUARDED_BY(mu_) = 0;
    bool writer_ GUARDED_BY(mu_) = false;
};

}  // namespace orvanel::store
