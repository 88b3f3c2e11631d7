// The manifests read once and the shared WAL-tail read of the index recovery.
#include "engine/file/recovery/index_tail.h"

#include <string>

#include "core/data_folder_names.h"
#include "index/edge_adj_index.h"
#include "index/rid_uuid_index.h"
#include "store/high_water.h"

namespace orvanel::engine {

// Reads the three index manifests up front and lets each log that is behind fetch the WAL records
// after its own position from one shared read. The constructor fixes the earliest position as the
// start, the first `after` call reads from there, and later calls select from what was kept.
// Callers then turn the records into ids or into current headers.
IndexManifests IndexManifests::read(const Database& db) {
    const fs::Path& dir = db.layout.indexes;
    return {.node_ids = index::read_manifest_on_disk<index::LogManifest>(dir / data_folder::kRidUuidManifestFile,
                                                                         index::read_rid_uuid_manifest),
            .edges = index::read_manifest_on_disk<index::LogManifest>(dir / data_folder::kEdgeAdjManifestFile,
                                                                      index::read_edge_adj_manifest),
            .properties = index::read_manifest_on_disk<index::PropertyIndexManifest>(
                dir / data_folder::kPropertyManifestFile, index::read_property_manifest)};
}

IndexTail::IndexTail(const Database& db, const IndexManifests& manifests, uint64_t wal_high_water)
    : db_(db), from_(wal_high_water) {
    for (const std::optional<uint64_t> position :
         {index::manifest_position(manifests.node_ids), index::manifest_position(manifests.edges),
          index::manifest_position(manifests.properties)}) {
        // A manifest without a position is passed over: with a high-water of 900 and positions
        // 400, 700 and none, `from_` ends at 400.
        if (position && *position < from_) from_ = *position;
    }
}

Result<std::vector<store::TailRecord>> IndexTail::after(uint64_t position, std::optional<RecordKind> kind) {
    // The tail holds nothing from before `from_`, so an earlier position has to fail; otherwise
    // the caller would get a list with records missing.
    if (position < from_) {
        return fail(EngineError::index("WAL tail read from " + std::to_string(from_) + ", asked from " +
                                       std::to_string(position)));
    }
    // Where the tail starts is checked once, with its read; each log's own position on each ask.
    if (!tail_) {
        const Status start = at_a_record(from_);
        // A failure is kept just like a success, so later calls return the same error without
        // reading the WAL again.
        tail_ = start ? store::WalTail::read(db_.layout.wal, from_) : Result<store::WalTail>(fail(start.error()));
    }
    if (!*tail_) return fail(tail_->error());
    if (position != from_) ORVANEL_TRY(at_a_record(position));
    return (*tail_)->after(position, kind);
}

Status IndexTail::at_a_record(uint64_t position) const {
    auto problem = store::wal_start_problem(db_.layout.wal, position);
    if (!problem) return {};
    return fail(EngineError::index("WAL position " + std::to_string(position) +
                                   " is not at a readable WAL record: " + problem->display()));
}

std::vector<Rid> rids_of(const std::vector<store::TailRecord>& records) {
    std::vector<Rid> out;
    out.reserve(records.size());
    for (const store::TailRecord& r : records) out.push_back(r.rid);
    return out;
}

std::vector<RecordHeader> live_headers(const Database& db, const std::vector<store::TailRecord>& records) {
    std::vector<RecordHeader> out;
    const auto view = db.records->record_index().read();
    for (const store::TailRecord& r : records) {
        auto it = view->find(r.rid.raw());
        // The header comes from the record index, not from the tail, and ids that are absent or
        // deleted are dropped, so the result can be shorter than `records`.
        if (it != view->end() && it->second.live()) out.push_back(it->second.header);
    }
    return out;
}

}  // namespace orvanel::engine
