// Fencing tokens: one counter per record id, raised by every lease granted on it. Counters are
// never removed, so a record's tokens keep rising for the life of the process.
#pragma once

#include <cstdint>

#include "coord/lease.h"
#include "core/sharded_map.h"

namespace orvanel::coord {

inline constexpr const char* kFencingLogTarget = "orvanel_leases::fencing";
// Tokens above this warn: the counter is close to wrapping.
inline constexpr uint64_t kFencingWarnAbove = UINT64_MAX - 1025;

class FencingCounters {
public:
    // The next token for `rid` (the first is 1), under the counter's shard write lock.
    FencingToken next(uint64_t rid);
    // The last token issued for `rid`, 0 when none was.
    FencingToken current(uint64_t rid) const;
    // Sets the counter (tests of the wrap-around warning).
    void set_for_test(uint64_t rid, FencingToken value);

private:
    ShardedMap<uint64_t, uint64_t> counters_;
};

}  // namespace orvanel::coord
