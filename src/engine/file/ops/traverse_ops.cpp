// One-hop traversal and multi-hop walks over the read-view.
#include "engine/file/ops/traverse_ops.h"

#include <chrono>

#include "core/clock.h"
#include "wire/property_blob.h"

namespace orvanel::engine {
namespace {

// A reached record counts at the walk's time as LookupByRid at that time would find it. One the
// store does not hold, or a deleted one, is still walked through (the edges to it stand) and
// left out of the answer when it reads as absent. While the database's time bounds show every
// record visible at the walk's time, only ids in the Edge bucket are looked up.
class RecordVisibility final : public graph::NodeVisibility {
public:
    RecordVisibility(const Database& db, int64_t as_of)
        : records_(db.records->record_index()), all_but_edges_(db.record_times.all_visible_at(as_of)) {}
    bool visible(Rid node, int64_t as_of) const override {
        if (all_but_edges_ && node.bucket() != to_byte(RecordKind::Edge)) return true;
        const std::optional<store::RecordIndexEntry> entry = records_.find(node.raw());
        return !entry || !entry->live() || entry->header.visible_at(as_of);
    }

private:
    const store::RecordIndex& records_;
    const bool all_but_edges_;
};

}  // namespace

Result<std::vector<StoredRecord>> traverse(Database& db, const TraversalQuery& query) {
    const RecordVisibility visibility(db, query.as_of);
    const std::vector<Rid> rids =
        db.read_view->neighbours(query.start_rid, query.edge_types, query.as_of, query.limit, &visibility);
    std::vector<StoredRecord> out;
    out.reserve(rids.size());
    for (Rid rid : rids) {
        ORVANEL_ASSIGN(auto record, db.records->read(rid));
        if (!record) continue;
        ORVANEL_ASSIGN(auto decoded, wire::decode_typed_properties(record->body));
        out.push_back(StoredRecord{.header = record->header, .body = std::move(decoded.body), .properties = {}});
    }
    return out;
}

Result<WalkResult> traverse_walk(Database& db, const TraversalQuery& query) {
    const uint32_t max_hops = query.max_hops == 0 ? 1 : query.max_hops;

    const RecordVisibility visibility(db, query.as_of);
    const auto start = MonoClock::now();
    graph::WalkResult walk = db.read_view->walk(query.start_rid, query.edge_types, query.direction, query.as_of,
                                                query.min_hops, max_hops, query.limit, &visibility);
    const auto elapsed =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(MonoClock::now() - start).count());

    WalkResult out;
    out.visits.reserve(walk.rows.size());
    for (const graph::WalkRow& row : walk.rows) {
        ORVANEL_ASSIGN(auto record, db.records->read(row.node));
        if (!record) continue;
        ORVANEL_ASSIGN(auto decoded, wire::decode_typed_properties(record->body));
        WalkVisit visit{.record = StoredRecord{.header = record->header,
                                               .body = std::move(decoded.body),
                                               .properties = std::move(decoded.properties.entries)},
                        .depth = row.hop,
                        .via_edge = std::nullopt};
        if (row.hop > 0) visit.via_edge = row.edge.value_or(Rid());
        out.visits.push_back(std::move(visit));
    }
    if (query.explain) {
        out.report = WalkReport{.max_hops = max_hops,
                                .direction = query.direction,
                                .edge_types = query.edge_types,
                                .edges_scanned = walk.edges_examined,
                                .scanned_total = walk.edges_examined,
                                .edges_out_of_time = walk.edges_filtered,
                                .elapsed_micros = elapsed};
    }
    return out;
}

}  // namespace orvanel::engine
