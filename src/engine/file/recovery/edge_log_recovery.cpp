// The edge log's open: fast, behind its manifest, or refused; and the edges placed again after it.
#include "engine/file/recovery/edge_log_recovery.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "core/engine_env.h"
#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/recovery/boot_scan.h"
#include "engine/file/recovery/index_open_log.h"
#include "engine/file/recovery/index_stamps.h"
#include "engine/file/upkeep/read_view_logs.h"
#include "engine/file/upkeep/wal_position.h"
#include "graph/edge_body.h"
#include "index/edge_adj_index.h"

namespace orvanel::engine {
namespace {

// Live edges replayed from the log, with the times and flags of their records' header copies.
// An edge whose record is gone or deleted is left out, and so is one written again after the
// log's durable point (`written_after`, in id order): it is placed from its record.
std::vector<graph::RecoveredEdge> with_record_times(const Database& db, const std::vector<index::EdgeAdjEntry>& edges,
                                                    const std::vector<Rid>& written_after) {
    std::vector<graph::RecoveredEdge> out;
    out.reserve(edges.size());
    const auto view = db.records->record_index().read();
    for (const auto& e : edges) {
        auto it = view->find(e.edge.raw());
        if (it == view->end() || !it->second.live() || it->second.header.kind != RecordKind::Edge) continue;
        if (!written_after.empty() && std::binary_search(written_after.begin(), written_after.end(), e.edge)) continue;
        const RecordHeader& h = it->second.header;
        out.push_back({.source = e.source,
                       .target = e.target,
                       .edge = e.edge,
                       .type_id = e.type_id,
                       .valid_at = h.valid_at,
                       .invalid_at = h.invalid_at,
                       .episode_id = h.episode_id,
                       .schema_ver = h.schema_ver,
                       .flags = h.flags});
    }
    return out;
}

// The edge log keeps type ids, not names. Each id that a recovered edge carries gets back the
// name of one live edge record of that id, so that traversals by name find the recovered edges
// and new edges of a known type get its old id. Ids without a live edge need no name: they stay
// unused, as new names get ids above every recovered one. A live edge's record always holds its
// type's name, so no file of names is kept. An id that gets no name (its record unreadable, or
// the name already given to another id) fails the restore: the edges are then rebuilt from the
// records.
bool restore_edge_type_names(Database& db, const std::vector<graph::RecoveredEdge>& edges) {
    std::map<uint32_t, Rid> one_per_type;
    for (const auto& e : edges) one_per_type.try_emplace(e.type_id, e.edge);
    for (const auto& [id, edge] : one_per_type) {
        auto read = db.records->read(edge);
        std::optional<graph::EdgeBody> body;
        if (read && *read) body = graph::parse_edge_body(graph::edge_payload((*read)->body));
        if (!body || !db.read_view->restore_edge_type(body->type_name, id)) {
            log::warn(kEngineTarget, "edge_adj: edge type name not restored; rebuilding the edges from the records",
                      {{"db", db.name}, {"type_id", id}, {"edge_rid", edge.raw()}});
            return false;
        }
    }
    return true;
}

// The edges that waited for a node at the last stop wait again, or are placed when the node is
// known by now; the node-UUID rebuild or a later create places the rest. Deleted ones are
// dropped. Read in id order, which is the order their records lie in.
void restore_waiting_edges(const Database& db, std::vector<Rid> pending) {
    std::sort(pending.begin(), pending.end());
    for (Rid edge : pending) {
        auto read = db.records->read(edge);
        if (!read || !*read) continue;
        db.read_view->restore_waiting_edge((*read)->header, graph::edge_payload((*read)->body));
    }
}

}  // namespace

// After an unclean stop the edge log holds, up to its manifest's length, what the writes up to
// the manifest's WAL position placed (appends under the commit gate, the manifest's position
// taken under it held exclusively). Its live edges not written since are kept as it placed them:
// a node written after that position places no edge already placed, and an id that comes to name
// another node leaves them where they lie. The Edge records written after it and the edges that
// waited are placed again from their records (place_edges_behind), as a rebuild would place them.
bool recover_edge_log(Database& db, const RecoveryInput& in, const index::ManifestOnDisk<index::LogManifest>& manifest,
                      IndexTail& wal_tail, EdgesBehind& behind) {
    db.edge_adj_persistence =
        created_or_warn(db, index::EdgeAdjPersistence::create(db.layout.indexes, db.records->page_manager()),
                        "edge_adj: could not open persistence; rebuild-only mode for this boot");
    if (!db.edge_adj_persistence) return false;
    index::EdgeAdjPersistence& persistence = *db.edge_adj_persistence;
    // The sink writes nothing until an edge is placed: the replay below and the type names need
    // none, the waiting edges restored after them do, and so does a rebuild when the log is refused.
    db.read_view->attach_edge_log(
        std::make_shared<EdgeAdjLogSink>(db.edge_adj_persistence, live_wal_position(db.records, db.layout.wal)));

    behind = {};
    std::vector<Rid> tail;
    std::optional<std::string> tail_unreadable;
    if (const auto position = index::manifest_position(manifest);
        position && *position < in.wal_high_water && !force_index_rebuild(in.env)) {
        if (auto written = wal_tail.after(*position, RecordKind::Edge)) {
            behind = {.behind = true, .position = *position, .again = {}};
            tail = rids_of(*written);
        } else {
            tail_unreadable = "WAL tail unreadable: " + written.error().display();
        }
    }
    auto outcome = index::EdgeAdjIndex::replay(persistence, manifest, in.wal_high_water, in.env, behind.behind);
    if (!outcome.is_trusted()) {
        behind = {};
        log_refused(db, "edge_adj", "edge_adj fast-path unavailable: falling back to iter_live rebuild", outcome.kind(),
                    tail_unreadable ? *tail_unreadable : outcome.reason());
        return false;
    }
    auto& v = outcome.value();
    auto edges = with_record_times(db, v.edges, tail);
    const uint64_t loaded = edges.size();
    if (!restore_edge_type_names(db, edges)) {
        // Refused before it was installed: the rebuild writes the log anew from its start.
        persistence.log().refuse();
        behind = {};
        return false;
    }
    index::EdgeAdjIndex::trust(persistence, v);
    db.read_view->load_recovered_edges(std::move(edges));
    if (!behind.behind) {
        restore_waiting_edges(db, std::move(v.pending));
        log::info(kEngineTarget, "edge_adj fast-path: recovered from manifest, skipping iter_live Edge rebuild",
                  {{"db", db.name},
                   {"entry_count", loaded},
                   {"manifest_lsn", v.manifest.last_wal_lsn},
                   {"manifest_count", v.manifest.entry_count}});
        return true;
    }
    behind.again = std::move(tail);
    behind.again.insert(behind.again.end(), v.pending.begin(), v.pending.end());
    std::sort(behind.again.begin(), behind.again.end());
    behind.again.erase(std::unique(behind.again.begin(), behind.again.end()), behind.again.end());
    log::info(kEngineTarget, "edge_adj: recovered from the log up to its manifest",
              {{"db", db.name},
               {"entry_count", loaded},
               {"last_wal_lsn", behind.position},
               {"placed_again", static_cast<uint64_t>(behind.again.size())}});
    return true;
}

void place_edges_behind(Database& db, const RecoveryInput& in, const EdgesBehind& behind) {
    std::vector<RecordHeader> headers;
    {
        const auto view = db.records->record_index().read();
        for (Rid rid : behind.again) {
            auto it = view->find(rid.raw());
            if (it != view->end() && it->second.live() && it->second.header.kind == RecordKind::Edge)
                headers.push_back(it->second.header);
        }
    }
    for (const RecordHeader& h : headers) {
        scan_edge_of(*db.records, h, *db.read_view,
                     "boot scan (edge rebuild): skipping torn-page record; re-index to recover", db.name, true);
    }
    db.recovery.edge_tail_records = headers.size();
    if (auto written = stamp_edge_adj(db, in.wal_high_water); !written) {
        log::warn(kEngineTarget, "self-heal: edge_adj manifest re-stamp failed; next boot will rebuild again",
                  {{"db", db.name}, {"error", written.error().display()}});
    }
}

}  // namespace orvanel::engine
