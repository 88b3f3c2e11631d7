// The three index logs' manifests, read once as the open begins, and the WAL's tail behind
// the earliest of them: after an unclean stop each log is trusted up to its manifest and only the
// records written after that point are read again.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "engine/file/database.h"
#include "index/fast_path.h"
#include "index/log_manifest.h"
#include "index/property_files.h"
#include "store/wal_tail.h"

namespace orvanel::engine {

// Each handed on to its index's open, which reads no manifest of its own.
struct IndexManifests {
    index::ManifestOnDisk<index::LogManifest> node_ids;
    index::ManifestOnDisk<index::LogManifest> edges;
    index::ManifestOnDisk<index::PropertyIndexManifest> properties;

    static IndexManifests read(const Database& db);
};

// The WAL's tail after the earliest durable point among the index logs behind the high-water,
// read once, when a log first asks for it.
class IndexTail {
public:
    IndexTail(const Database& db, const IndexManifests& manifests, uint64_t wal_high_water);

    // The records (of `kind`, when given) written at or after `position`, in id order, once each.
    // A position at which no log record can be read (a manifest that names the middle of one)
    // fails, as the store's own open refuses such a start: its log is rebuilt instead.
    Result<std::vector<store::TailRecord>> after(uint64_t position, std::optional<RecordKind> kind = std::nullopt);

private:
    Status at_a_record(uint64_t position) const;

    const Database& db_;
    uint64_t from_;
    std::optional<Result<store::WalTail>> tail_;
};

// The ids of `records`, in their order.
std::vector<Rid> rids_of(const std::vector<store::TailRecord>& records);

// The live records' headers among `records`.
std::vector<RecordHeader> live_headers(const Database& db, const std::vector<store::TailRecord>& records);

}  // namespace orvanel::engine
