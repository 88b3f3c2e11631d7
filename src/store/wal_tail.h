// The records that the write-ahead log wrote after the index logs' durable points, read in one
// pass for all of them: after an unclean stop each log is read up to its point and only these
// records are read again.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/record.h"

namespace orvanel::store {

struct TailRecord {
    Rid rid;
    uint64_t position = 0;  // where the transaction of its last frame starts in the log
    RecordKind kind = RecordKind::Node;
    bool properties = false;  // its last frame's body begins with a property blob
};

class WalTail {
public:
    // One pass over the log in `wal_folder` from `from`, a transaction boundary; the last frame
    // of each record counts. The log is left as it is: one that cannot be read, or holds a
    // damaged record, fails with the read's error.
    static Result<WalTail> read(const fs::Path& wal_folder, uint64_t from);

    // The records written at or after `position` (at least `from`), in id order, once each; of
    // `kind` only, when given.
    std::vector<TailRecord> after(uint64_t position, std::optional<RecordKind> kind = std::nullopt) const;

private:
    std::vector<TailRecord> records_;  // id order
};

}  // namespace orvanel::store
