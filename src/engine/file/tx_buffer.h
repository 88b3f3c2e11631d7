// The per-database transaction buffer: while a transaction is open, single-record creates,
// updates and deletes of every client are held here and applied by the commit.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/properties.h"
#include "core/record.h"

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

struct TxBuffer {
    std::vector<PendingWrite> writes;  // in arrival order
    std::vector<Rid> deletes;          // in arrival order
};

// At most one open transaction per database. The lock guards only the test, swap or append.
struct TxState {
    std::mutex mu;
    std::optional<TxBuffer> buffer;  // absent: no transaction open
};

}  // namespace orvanel::engine
