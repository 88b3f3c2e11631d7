// The per-database transaction buffer: while a transaction is open, single-record creates,
// updates and deletes of every client are held here and applied by the commit.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "core/properties.h"
#include "core/record.h"
#include "core/request_memory.h"

namespace orvanel::engine {

// The bucket of the ids that buffered creates yield; no stored record lives there.
inline constexpr uint16_t kProvisionalBucket = 0xFFFE;

// The id of the buffered write that made the buffer hold n writes.
constexpr Rid provisional_rid(uint64_t n) {
    return Rid((uint64_t{kProvisionalBucket} << 48) | n);
}

struct PendingWrite {
    // A create always becomes a new record (its header rid is 0); an update rewrites the
    // record its header names.
    enum class Op : uint8_t { Create, Update };
    Op op = Op::Create;
    RecordHeader header;
    Bytes body;  // the stored body (typed-property blob included)
    // A Node create's UUID, registered under the record's real id once the commit wrote it.
    std::string node_uuid;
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

// At most one open transaction per database. The lock guards only the test, swap or append.
struct TxState {
    std::mutex mu;
    std::optional<TxBuffer> buffer;  // absent: no transaction open
};

}  // namespace orvanel::engine
