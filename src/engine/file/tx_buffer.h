// The per-database transaction buffer: while a transaction is open, single-record creates,
// updates and deletes of every client are held here and applied by the commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "core/properties.h"
#include "core/record.h"
#include "core/request_memory.h"
#include "core/thread_annotations.h"

namespace orvanel::engine {

// The bucket of the ids that buffered creates yield; no stored record lives there.
inline constexpr uint16_t kProvisionalBucket = 0xFFFE;

// The id of the buffered write that made the buffer hold n writes.
constexpr Rid provisional_rid(uint64_t n) {
    return Rid((uint64_t{kProvisionalBucket} << 48) | n);
}

// Where one run's provisional ids start: the wall-clock time of the open in steps of 8 µs
// since 2026-01-01 (0 before it), capped at 2^47 so that every run has 2^47 ids below the
// bucket's bound. Nothing has to be stored for it: a later run starts past every id an earlier
// run handed out unless that run buffered more than one write per 8 µs over its whole life, or
// the clock was set back between the two by more than the earlier run's ids cover.
constexpr uint64_t provisional_start(int64_t unix_micros) {
    constexpr int64_t kSince = 1'767'225'600'000'000;  // 2026-01-01T00:00:00Z
    constexpr uint64_t kCap = uint64_t{1} << 47;
    if (unix_micros <= kSince) return 0;
    const auto steps = static_cast<uint64_t>(unix_micros - kSince) / 8;
    return steps < kCap ? steps : kCap;
}

struct PendingWrite {
    // A create always becomes a new record (its header rid is 0); an update rewrites the
    // record its header names.
    enum class Op : uint8_t { Create, Update };
    Op op = Op::Create;
    RecordHeader header;
    Bytes body;  // the stored body (typed-property blob included)
    // A Node create's UUID, registered under the record's real id once the commit wrote it; a
    // Node update's, the UUID its stored body carried (see WrittenRecord::node_uuid).
    std::string node_uuid;
    // A create that a delete of its provisional id took back: it keeps its place, so that later
    // provisional ids go on counting, and the commit skips it.
    bool withdrawn = false;
};

// What one open transaction may hold: 64 MiB (the README lists it).
inline constexpr size_t kTxBufferLimit = size_t{64} << 20;

// The refusal of a write that would take the open transaction past kTxBufferLimit.
inline std::string tx_full_text() {
    return "transaction buffer full (" + std::to_string(kTxBufferLimit) +
           " bytes); commit or roll back the open transaction";
}

// The memory a buffered write or delete holds.
inline size_t held_bytes(const PendingWrite& write) {
    return sizeof(PendingWrite) + write.body.size() + write.node_uuid.size();
}
inline constexpr size_t kHeldDeleteBytes = sizeof(Rid);

struct TxBuffer {
    std::vector<PendingWrite> writes;  // in arrival order
    std::vector<Rid> deletes;          // in arrival order
    // What the writes and deletes hold, also charged to the process's request memory budget.
    size_t bytes = 0;
    RequestMemory::Hold memory = RequestMemory::process().empty();

    // Room for one more write or delete of `more` bytes, taken before it is appended. A write
    // past the transaction's limit, or the process's budget, is refused with ResourceExhausted;
    // the transaction stays open with what it held.
    Status make_room(size_t more) {
        if (more > kTxBufferLimit - bytes) return fail(EngineError::resource_exhausted(tx_full_text()));
        if (!memory.grow(more))
            return fail(EngineError::resource_exhausted(
                request_memory_full_text("transaction", RequestMemory::process().limit())));
        bytes += more;
        return {};
    }
};

// At most one open transaction per database. The lock guards only the test, swap or append;
// the members below are used under it.
struct TxState {
    Mutex mu;
    std::optional<TxBuffer> buffer GUARDED_BY(mu);  // absent: no transaction open
    // The run's provisional_start plus the writes buffered by the transactions ended since the
    // open. Provisional ids go on counting after them, so that an id of an ended transaction,
    // of this run or an earlier one, never names a write of the open one.
    uint64_t ended_writes GUARDED_BY(mu) = 0;

    // Ends the open transaction, if any, and hands its buffer over.
    std::optional<TxBuffer> take() REQUIRES(mu) {
        std::optional<TxBuffer> ended;
        ended.swap(buffer);
        if (ended) ended_writes += ended->writes.size();
        return ended;
    }
    // The provisional id of the open transaction's last buffered write.
    Rid last_provisional() const REQUIRES(mu) { return provisional_rid(ended_writes + buffer->writes.size()); }
    // Takes back the open transaction's create that yielded the provisional id `rid` (again:
    // it stays taken back); false when `rid` names no create of the open transaction.
    bool withdraw_create(Rid rid) REQUIRES(mu) {
        if (!buffer || rid.bucket() != kProvisionalBucket || rid.position() <= ended_writes) return false;
        const uint64_t n = rid.position() - ended_writes;
        if (n > buffer->writes.size()) return false;
        PendingWrite& write = buffer->writes[n - 1];
        if (write.op != PendingWrite::Op::Create) return false;
        write.withdrawn = true;
        return true;
    }
};

}  // namespace orvanel::engine
