// One pass over the log's tail for every index log behind it.
#include "store/wal_tail.h"

#include <algorithm>

#include "store/record_frame.h"
#include "wal/replay.h"
#include "wire/property_blob.h"

namespace orvanel::store {

Result<WalTail> WalTail::read(const fs::Path& wal_folder, uint64_t from) {
    WalTail tail;
    std::vector<TailRecord>& out = tail.records_;
    ORVANEL_TRY(wal::read_wal_tail_at(wal_folder, from, [&](const wal::ReplayedTx& tx, uint64_t position) -> Status {
        // Each delta is one whole record frame: its header, then its body.
        for (const wal::ReplayedDelta& d : tx.deltas) {
            if (d.bytes.size() < kRecordHeaderSize) continue;
            auto decoded = decode_record_frame(d.bytes.first(kRecordHeaderSize));
            if (!decoded) continue;
            out.push_back({.rid = decoded->header.rid,
                           .position = position,
                           .kind = decoded->header.kind,
                           .properties = wire::has_property_blob(d.bytes.subspan(kRecordHeaderSize))});
        }
        return {};
    }));
    // Frames come in log order: a stable sort keeps a record's last one last.
    std::stable_sort(out.begin(), out.end(),
                     [](const TailRecord& a, const TailRecord& b) { return a.rid.raw() < b.rid.raw(); });
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i + 1 < out.size() && out[i + 1].rid == out[i].rid) continue;  // a later frame follows
        out[kept++] = out[i];
    }
    out.resize(kept);
    return tail;
}

std::vector<TailRecord> WalTail::after(uint64_t position, std::optional<RecordKind> kind) const {
    std::vector<TailRecord> out;
    for (const TailRecord& r : records_) {
        if (r.position >= position && (!kind || r.kind == *kind)) out.push_back(r);
    }
    return out;
}

}  // namespace orvanel::store
