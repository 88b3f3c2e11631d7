// The index recovery policy of the open.
#include "engine/file/recovery/recovery.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/data_folder_names.h"
#include "core/engine_env.h"
#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/ops/write_steps.h"
#include "engine/file/recovery/boot_scan.h"
#include "engine/file/recovery/edge_log.h"
#include "engine/file/recovery/index_stamps.h"
#include "engine/file/recovery/live_tally.h"
#include "engine/file/recovery/wal_position.h"
#include "engine/file/recovery/wal_tail.h"
#include "graph/edge_body.h"
#include "index/edge_adj_index.h"
#include "store/high_water.h"

namespace orvanel::engine {
namespace {

constexpr const char* kStaleMessage =
    "manifest stale (recovered LSN < WAL high-water), falling back to iter_live rebuild";

void warn_stale(const Database& db, std::string_view index, std::string_view reason) {
    log::warn(kEngineTarget, kStaleMessage, {{"db", db.name}, {"index", index}, {"reason", reason}});
}

// The endpoint log is read before the ids and edges are filled, so that both follow its claims
// and pins.
void recover_endpoints(Database& db, const index::EndpointLog::Opened& opened) {
    if (opened.damage) {
        log::warn(kEngineTarget,
                  "edge endpoints: endpoint log damaged; edges it no longer lists are placed by the records",
                  {{"db", db.name}, {"reason", *opened.damage}});
    }
    graph::ReadView& read_view = *db.read_view;
    const auto view = db.records->record_index().read();
    // A pin stands for the version of its edge's record it was written for: one written ahead of
    // a record that never landed, or of an update that did not, names another (or none).
    const auto live_version = [&](Rid edge) -> std::optional<int64_t> {
        auto it = view->find(edge.raw());
        if (it == view->end() || !it->second.live()) return std::nullopt;
        return it->second.header.valid_at;
    };
    const auto stored = [&](Rid node) { return view->find(node.raw()) != view->end(); };
    bool stale = false;
    for (const index::EndpointRecord& r : opened.records) {
        switch (r.op) {
            case index::EndpointOp::Claim:
                read_view.load_claim(r.uuid, r.node);
                break;
            case index::EndpointOp::Pin:
            case index::EndpointOp::PinAt: {
                const auto version = live_version(r.edge);
                stale = stale || r.op == index::EndpointOp::Pin;
                // An end that no record ever took was a node whose create never landed: the pin
                // was written ahead of it for an edge that waited for it.
                if (!version || (r.op == index::EndpointOp::PinAt && *version != r.version) || !stored(r.source) ||
                    !stored(r.target)) {
                    stale = true;
                    break;
                }
                read_view.load_pin(r.edge, r.source, r.target, *version);
                break;
            }
            case index::EndpointOp::Unpin:
                stale = true;
                read_view.load_unpin(r.edge);
                break;
        }
    }
    db.endpoint_log = opened.log;
    // Entries the log keeps no more (a pin of a record id that a later record may take) must
    // not outlive this open; claims beyond an id's first and last holder only cost room.
    db.endpoint_log_stale = stale || opened.records.size() > read_view.endpoint_entries_kept();
    read_view.attach_endpoint_log(std::make_shared<EndpointLogSink>(opened.log));
}

bool rid_less(Rid a, Rid b) {
    return a.raw() < b.raw();
}

// The WAL's tail after the earliest durable point among the index logs behind the high-water,
// read once, when a log first asks for it.
class SharedTail {
public:
    SharedTail(const Database& db, const RecoveryInput& in) : db_(db), from_(in.wal_high_water) {
        const auto behind = [&](const auto& manifest) {
            if (manifest && manifest->last_wal_lsn < from_) from_ = manifest->last_wal_lsn;
        };
        behind(index::read_rid_uuid_manifest(db.layout.indexes / data_folder::kRidUuidManifestFile));
        behind(index::read_edge_adj_manifest(db.layout.indexes / data_folder::kEdgeAdjManifestFile));
        behind(index::read_property_manifest(db.layout.indexes / data_folder::kPropertyManifestFile));
    }

    // The records (of `kind`, when given) written at or after `position`, in id order, once each.
    // A position at which no log record can be read (a manifest that names the middle of one)
    // fails, as the store's own open refuses such a start: its log is rebuilt instead.
    Result<std::vector<TailRecord>> after(uint64_t position, std::optional<RecordKind> kind = std::nullopt) {
        if (position < from_) {
            return fail(EngineError::index("WAL tail read from " + std::to_string(from_) + ", asked from " +
                                           std::to_string(position)));
        }
        for (uint64_t start : {from_, position}) ORVANEL_TRY(at_a_record(start));
        if (!tail_) tail_ = WalTail::read(db_.layout.wal, from_);
        if (!*tail_) return fail(tail_->error());
        return (*tail_)->after(position, kind);
    }

private:
    Status at_a_record(uint64_t position) const {
        auto problem = store::wal_start_problem(db_.layout.wal, position);
        if (!problem) return {};
        return fail(EngineError::index("WAL position " + std::to_string(position) +
                                       " is not at a readable WAL record: " + problem->display()));
    }

    const Database& db_;
    uint64_t from_;
    std::optional<Result<WalTail>> tail_;
};

std::vector<Rid> rids_of(const std::vector<TailRecord>& records) {
    std::vector<Rid> out;
    out.reserve(records.size());
    for (const TailRecord& r : records) out.push_back(r.rid);
    return out;
}

// The live records' headers among `records`.
std::vector<RecordHeader> live_headers(const Database& db, const std::vector<TailRecord>& records) {
    std::vector<RecordHeader> out;
    const auto view = db.records->record_index().read();
    for (const TailRecord& r : records) {
        auto it = view->find(r.rid.raw());
        if (it != view->end() && it->second.live()) out.push_back(it->second.header);
    }
    return out;
}

// After an unclean stop the node-UUID log still holds, up to its manifest's length, every pair
// of the writes committed up to the manifest's WAL position: its appends are made under the
// commit gate and its manifest is written under the gate held exclusively, after a flush. So
// its live nodes' pairs are kept and only the Node records written after that position are
// read again, as a rebuild would read them (only those whose body holds properties can carry
// an id); the manifest is then stamped at the high-water. False (and the log refused, for the
// rebuild to write it anew) when that cannot be done.
bool recover_rid_uuid_behind(Database& db, const RecoveryInput& in, uint64_t position, SharedTail& wal_tail) {
    index::RidUuidIndex& persistence = *db.rid_uuid_persistence;
    auto written = wal_tail.after(position, RecordKind::Node);
    if (!written) {
        log::warn(kEngineTarget, "rid_uuid: WAL tail unreadable; rebuilding the node UUIDs from every live record",
                  {{"db", db.name}, {"error", written.error().display()}});
        (void)persistence.open(in.wal_high_water, in.env);  // refused: the rebuild writes the log anew
        return false;
    }
    const std::vector<Rid> tail = rids_of(*written);
    std::optional<index::RidUuidRecovered> recovered;
    {
        // A node written again after that position (its id changed, or its room taken by another
        // node) is read again below: its logged pair may name it no more.
        const auto view = db.records->record_index().read();
        const std::function<bool(Rid)> keep = [&](Rid rid) {
            auto it = view->find(rid.raw());
            return it != view->end() && it->second.live() && it->second.header.kind == RecordKind::Node &&
                   !std::binary_search(tail.begin(), tail.end(), rid, rid_less);
        };
        auto outcome = persistence.open_behind(in.wal_high_water, keep, in.env);
        if (!outcome.is_trusted()) return false;
        recovered.emplace(std::move(outcome.value()));
    }
    db.read_view->insert_node_uuids(recovered->pairs);
    std::erase_if(*written, [](const TailRecord& r) { return !r.properties; });
    const std::vector<RecordHeader> headers = live_headers(db, *written);
    for (const RecordHeader& h : headers) {
        scan_node_uuids_of(*db.records, h, *db.read_view, &persistence,
                           "boot scan (node UUID rebuild): skipping torn-page record; re-index to recover", db.name);
    }
    db.recovery.rid_uuid_tail_records = headers.size();
    if (auto written = stamp_rid_uuid(db, in.wal_high_water); !written) {
        log::warn(kEngineTarget, "self-heal: rid_uuid manifest re-stamp failed; next boot will rebuild again",
                  {{"db", db.name}, {"error", written.error().display()}});
    }
    log::info(kEngineTarget, "rid_uuid: recovered from the log up to its manifest and the Node records after it",
              {{"db", db.name},
               {"entry_count", static_cast<uint64_t>(recovered->pairs.size())},
               {"last_wal_lsn", position},
               {"tail_records", static_cast<uint64_t>(headers.size())}});
    return true;
}

bool recover_rid_uuid(Database& db, const RecoveryInput& in, SharedTail& wal_tail) {
    auto created = index::RidUuidIndex::create(db.layout.indexes, db.records->page_manager());
    if (!created) {
        log::warn(kEngineTarget, "could not open rid_uuid persistence; next boot will rebuild via iter_live",
                  {{"db", db.name}, {"error", created.error().display()}});
        return false;
    }
    db.rid_uuid_persistence = *created;
    auto manifest = index::read_rid_uuid_manifest(db.rid_uuid_persistence->manifest_path());
    if (manifest && manifest->last_wal_lsn < in.wal_high_water) {
        if (recover_rid_uuid_behind(db, in, manifest->last_wal_lsn, wal_tail)) return true;
        warn_stale(db, "rid_uuid", "log unusable up to its manifest");
        return false;
    }
    auto outcome = db.rid_uuid_persistence->open(in.wal_high_water, in.env);
    if (outcome.is_trusted()) {
        const auto& v = outcome.value();
        db.read_view->insert_node_uuids(v.pairs);
        log::info(kEngineTarget, "rid_uuid fast-path: recovered from manifest, skipping Node UUID rebuild",
                  {{"db", db.name},
                   {"entry_count", static_cast<uint64_t>(v.pairs.size())},
                   {"manifest_entry_count", v.manifest.entry_count},
                   {"last_wal_lsn", v.manifest.last_wal_lsn},
                   {"schema_ver", v.manifest.schema_ver}});
        return true;
    }
    if (outcome.kind() == index::FastPathKind::Stale) {
        warn_stale(db, "rid_uuid", outcome.reason());
    } else {
        log::info(kEngineTarget, "rid_uuid fast-path unavailable: falling back to iter_live Node rebuild",
                  {{"db", db.name}, {"reason", outcome.reason()}});
    }
    return false;
}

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
        if (!written_after.empty() && std::binary_search(written_after.begin(), written_after.end(), e.edge, rid_less))
            continue;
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
    std::sort(pending.begin(), pending.end(), [](Rid a, Rid b) { return a.raw() < b.raw(); });
    for (Rid edge : pending) {
        auto read = db.records->read(edge);
        if (!read || !*read) continue;
        db.read_view->restore_waiting_edge((*read)->header, graph::edge_payload((*read)->body));
    }
}

// The edges an open behind the edge log's manifest places from their records once the node ids
// are whole: those written after the log's durable point and those that waited there.
struct EdgesBehind {
    bool behind = false;
    uint64_t position = 0;
    std::vector<Rid> again;  // in id order
};

// After an unclean stop the edge log holds, up to its manifest's length, what the writes up to
// the manifest's WAL position placed (appends under the commit gate, the manifest's position
// taken under it held exclusively). Its live edges not written since are kept as it placed them:
// a node written after that position places no edge already placed, and an id that comes to name
// another node leaves them where they lie. The Edge records written after it and the edges that
// waited are placed again from their records (place_edges_behind), as a rebuild would place them.
bool recover_edge_adj(Database& db, const RecoveryInput& in, std::shared_ptr<index::EdgeAdjPersistence>& persistence,
                      EdgesBehind& behind, SharedTail& wal_tail) {
    auto created = index::EdgeAdjPersistence::create(db.layout.indexes, db.records->page_manager());
    if (!created) {
        log::warn(kEngineTarget, "edge_adj: could not open persistence; rebuild-only mode for this boot",
                  {{"db", db.name}, {"error", created.error().display()}});
        return false;
    }
    persistence = *created;
    auto sink = std::make_shared<EdgeAdjLogSink>(persistence, live_wal_position(db.records, db.layout.wal));
    std::vector<Rid> tail;
    if (auto manifest = index::read_edge_adj_manifest(persistence->manifest_path());
        manifest && manifest->last_wal_lsn < in.wal_high_water && !force_index_rebuild(in.env)) {
        auto written = wal_tail.after(manifest->last_wal_lsn, RecordKind::Edge);
        if (written) {
            behind = {.behind = true, .position = manifest->last_wal_lsn, .again = {}};
            tail = rids_of(*written);
        } else {
            log::warn(kEngineTarget, "edge_adj: WAL tail unreadable; rebuilding the edges from every live record",
                      {{"db", db.name}, {"error", written.error().display()}});
        }
    }
    auto outcome = index::EdgeAdjIndex::replay(*persistence, in.wal_high_water, in.env, behind.behind);
    if (outcome.is_trusted()) {
        auto& v = outcome.value();
        auto edges = with_record_times(db, v.edges, tail);
        const uint64_t loaded = edges.size();
        if (!restore_edge_type_names(db, edges)) {
            // Refused before it was installed: the rebuild writes the log anew from its start.
            persistence->log().refuse();
            behind = {};
            db.read_view->attach_edge_log(std::move(sink));
            return false;
        }
        index::EdgeAdjIndex::trust(*persistence, v);
        db.read_view->load_recovered_edges(std::move(edges));
        db.read_view->attach_edge_log(std::move(sink));
        if (behind.behind) {
            behind.again = std::move(tail);
            behind.again.insert(behind.again.end(), v.pending.begin(), v.pending.end());
            std::sort(behind.again.begin(), behind.again.end(), rid_less);
            behind.again.erase(std::unique(behind.again.begin(), behind.again.end()), behind.again.end());
            log::info(kEngineTarget, "edge_adj: recovered from the log up to its manifest",
                      {{"db", db.name},
                       {"entry_count", loaded},
                       {"last_wal_lsn", behind.position},
                       {"placed_again", static_cast<uint64_t>(behind.again.size())}});
            return true;
        }
        restore_waiting_edges(db, std::move(v.pending));
        log::info(kEngineTarget, "edge_adj fast-path: recovered from manifest, skipping iter_live Edge rebuild",
                  {{"db", db.name},
                   {"entry_count", loaded},
                   {"manifest_lsn", v.manifest.last_wal_lsn},
                   {"manifest_count", v.manifest.entry_count}});
        return true;
    }
    behind = {};
    db.read_view->attach_edge_log(std::move(sink));
    if (outcome.kind() == index::FastPathKind::Stale) {
        warn_stale(db, "edge_adj", outcome.reason());
    } else {
        log::info(kEngineTarget, "edge_adj fast-path unavailable: falling back to iter_live rebuild",
                  {{"db", db.name}, {"reason", outcome.reason()}});
    }
    return false;
}

// The second half of an edge-log open behind its manifest, once the node ids are whole: the
// edges of `behind.again` placed from their records (a deleted one stays out, as on every open),
// then the manifest stamped at the high-water, so that the next open trusts the log whole.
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

bool recover_counts(Database& db, const RecoveryInput& in) {
    auto outcome = db.counts->open(db.layout.indexes, store::wal_high_water(db.layout.wal), in.env);
    if (outcome.is_trusted()) {
        log::info(kEngineTarget, "count_store fast-path: recovered from snapshot, skipping rebuild inc pass",
                  {{"db", db.name}});
        return true;
    }
    const std::string& reason = outcome.reason();
    if (outcome.kind() == index::FastPathKind::Stale) {
        warn_stale(db, "count_store", reason);
    } else {
        log::info(kEngineTarget, "count_store fast-path unavailable: falling back to iter_live rebuild",
                  {{"db", db.name}, {"reason", reason}});
    }
    return false;
}

// The counters come from the record index's headers alone, so they are set during every open
// that could not trust the snapshot, whatever the store's size: a plain count must be the exact
// figure from the first call, never a baseline left behind the WAL nor 0. They ride the open's one
// pass over the headers, which it makes anyway: a snapshot behind the WAL plus the writes after it
// would need each rewritten or deleted record's state at the snapshot, which the WAL does not hold.
void recount_counts(Database& db, const RecoveryInput& in) {
    db.counts->install(in.live.kinds);
    const uint64_t hw = in.wal_high_water;
    if (auto written = stamp_count_store(db, hw); !written) {
        log::warn(kEngineTarget, "self-heal: count_store snapshot re-stamp failed; next boot will rebuild again",
                  {{"db", db.name}, {"error", written.error().display()}});
    } else {
        log::info(kEngineTarget, "self-heal: stamped fresh snapshot after iter_live rebuild",
                  {{"db", db.name}, {"index", "count_store"}, {"last_wal_offset", hw}});
    }
}

void install_property_map(Database& db, index::PropertyMap map) {
    Lock lock(db.property_index.lock);
    db.property_index.map = std::move(map);
}

// After an unclean stop the property log holds, up to its manifest, every entry of the writes
// committed up to the manifest's WAL position: its appends are made under the commit gate, and the
// running server's group commit takes that position under the gate held exclusively and flushes
// the log first. What lies past it is kept too (the log is insert-only and every reader checks
// the records it gets), and the records the WAL wrote after that position are indexed again, as a
// rebuild would index them (only those whose body holds properties); the manifest is then
// stamped at the high-water. Nullopt when the WAL's tail cannot be read: the caller falls back
// as for a stale manifest.
std::optional<std::vector<TailRecord>> property_tail(const Database& db, const RecoveryInput& in,
                                                     SharedTail& wal_tail) {
    if (force_index_rebuild(in.env)) return std::nullopt;
    auto manifest = index::read_property_manifest(db.property_persistence->manifest_path());
    if (!manifest || manifest->last_wal_lsn >= in.wal_high_water) return std::nullopt;
    auto tail = wal_tail.after(manifest->last_wal_lsn);
    if (!tail) {
        log::warn(kEngineTarget, "property_idx: WAL tail unreadable; the log is not trusted behind its manifest",
                  {{"db", db.name}, {"error", tail.error().display()}});
        return std::nullopt;
    }
    std::erase_if(*tail, [](const TailRecord& r) { return !r.properties; });
    return std::move(*tail);
}

void index_property_tail(Database& db, const RecoveryInput& in, const std::vector<TailRecord>& tail,
                         uint64_t position) {
    const std::vector<RecordHeader> headers = live_headers(db, tail);
    for (const RecordHeader& h : headers) {
        scan_properties_of(*db.records, h, db.property_index, db.property_persistence.get(),
                           "boot scan (property index rebuild): skipping torn-page record; re-index to recover",
                           "boot scan (property index rebuild): append failed; in-memory still updated, next "
                           "boot may rebuild again",
                           db.name);
    }
    db.recovery.property_tail_records = headers.size();
    // The snapshot is left to the next stop: the log replays over the old one meanwhile.
    const PropertyStamp stamp = stamp_property_index(db, in.wal_high_water, false);
    if (!stamp.manifest) {
        log::warn(kEngineTarget, "self-heal: property index manifest re-stamp failed; next boot will rebuild again",
                  {{"db", db.name}, {"error", stamp.manifest.error().display()}});
    }
    log::info(kEngineTarget, "property_idx: recovered from the log up to its manifest and the records after it",
              {{"db", db.name},
               {"entry_count", stamp.entry_count},
               {"last_wal_lsn", position},
               {"tail_records", static_cast<uint64_t>(headers.size())}});
}

bool recover_properties(Database& db, const RecoveryInput& in, SharedTail& wal_tail) {
    auto created = index::PropertyIndex::create(db.layout.indexes, db.records->page_manager());
    if (!created) {
        log::warn(kEngineTarget, "could not open property index persistence; rebuilding without it",
                  {{"db", db.name}, {"error", created.error().display()}});
        return false;
    }
    db.property_persistence = *created;
    index::PropertyIndex& p = *db.property_persistence;
    const std::optional<std::vector<TailRecord>> tail = property_tail(db, in, wal_tail);
    auto outcome = p.open(in.wal_high_water, in.env, tail.has_value());
    if (outcome.is_trusted()) {
        auto& v = outcome.value();
        const auto manifest = v.manifest;
        install_property_map(db, std::move(v.map));
        if (manifest.last_wal_lsn < in.wal_high_water) {
            index_property_tail(db, in, *tail, manifest.last_wal_lsn);
            return true;
        }
        log::info(kEngineTarget, "property index fast-path: recovered from manifest, skipping iter_live rebuild",
                  {{"db", db.name},
                   {"entry_count", manifest.entry_count},
                   {"last_wal_lsn", manifest.last_wal_lsn},
                   {"schema_ver", manifest.schema_ver}});
        return true;
    }
    if (outcome.kind() == index::FastPathKind::Unavailable) {
        log::info(kEngineTarget, "property index fast-path unavailable: falling back to iter_live rebuild",
                  {{"db", db.name}, {"reason", outcome.reason()}});
    } else {
        // Stale: the old files still serve as a baseline until the rebuild.
        auto baseline = p.recover();
        if (baseline) {
            const auto manifest = baseline->manifest;
            install_property_map(db, std::move(baseline->map));
            log::warn(kEngineTarget,
                      "property index stale baseline installed for startup; WAL tail repair deferred in background",
                      {{"db", db.name},
                       {"entry_count", manifest.entry_count},
                       {"last_wal_lsn", manifest.last_wal_lsn},
                       {"wal_high_water", in.wal_high_water},
                       {"reason", outcome.reason()}});
        } else {
            log::warn(kEngineTarget,
                      "property index stale baseline unavailable; property queries degraded until background repair",
                      {{"db", db.name}, {"reason", baseline.error()}});
        }
        warn_stale(db, "property_idx", outcome.reason());
    }
    // The log is written anew from offset 0: the files that named the old one go, and the map
    // reflects none of the new log yet.
    p.refuse();
    Lock lock(db.property_index.lock);
    db.property_index.map.set_log_end(0);
    return false;
}

// Stamps the manifests of the indexes this open rebuilt: the graph's two whenever they failed
// their fast path, the property index's when it was rebuilt too.
void self_heal(Database& db, const RecoveryInput& in, index::EdgeAdjPersistence* edge_persistence,
               bool properties_rebuilt) {
    const IndexRecovery& r = db.recovery;
    const uint64_t hw = in.wal_high_water;
    constexpr const char* kStamped = "self-heal: stamped fresh manifest after iter_live rebuild";
    auto warn = [&](const char* message, const EngineError& error) {
        log::warn(kEngineTarget, message, {{"db", db.name}, {"error", error.display()}});
    };

    if (!r.rid_uuid_ok && db.rid_uuid_persistence) {
        if (auto written = stamp_rid_uuid(db, hw); !written) {
            warn("self-heal: rid_uuid manifest re-stamp failed; next boot will rebuild again", written.error());
        } else {
            log::info(kEngineTarget, kStamped,
                      {{"db", db.name},
                       {"index", "rid_uuid"},
                       {"entry_count", db.read_view->node_uuid_count()},
                       {"last_wal_lsn", hw}});
        }
    }
    if (!r.edge_adj_ok && edge_persistence) {
        const uint64_t n = db.read_view->edge_count();
        if (auto written = stamp_edge_adj(db, hw); !written) {
            warn("self-heal: edge_adj manifest re-stamp failed; next boot will rebuild again", written.error());
        } else if (*written) {
            log::info(kEngineTarget, kStamped,
                      {{"db", db.name}, {"index", "edge_adj"}, {"entry_count", n}, {"last_wal_lsn", hw}});
        }
    }
    if (properties_rebuilt && !r.property_idx_ok && db.property_persistence) {
        const PropertyStamp stamp = stamp_property_index(db, hw);
        if (!stamp.manifest) {
            warn("self-heal: property index manifest re-stamp failed; next boot will rebuild again",
                 stamp.manifest.error());
        } else {
            log::info(
                kEngineTarget, kStamped,
                {{"db", db.name}, {"index", "property_idx"}, {"entry_count", stamp.entry_count}, {"last_wal_lsn", hw}});
        }
        if (!stamp.snapshot) {
            warn("self-heal: property index snapshot write failed; next boot will replay the full property log",
                 stamp.snapshot.error());
        }
    }
}

}  // namespace

Result<index::EndpointLog::Opened> open_endpoint_log(const Database& db) {
    const fs::Path path = db.layout.indexes / data_folder::kEndpointLogFile;
    auto opened = index::EndpointLog::open(path);
    if (!opened) {
        return fail(EngineError::index("cannot open the edge endpoint log " + path.string() + ": " +
                                       opened.error().display() +
                                       "; the database does not open without it: let the server read and write "
                                       "the file, or move what stands in its place away"));
    }
    return opened;
}

bool rebuild_in_open(const EngineSettings& settings, uint64_t live_records, uint64_t wal_high_water) {
    if (settings.structural_rebuild_on_open) return true;
    return live_records <= settings.structural_rebuild_max_records_on_open &&
           wal_high_water <= settings.structural_rebuild_max_bytes_on_open;
}

void recover_indexes(Database& db, const RecoveryInput& in) {
    IndexRecovery& r = db.recovery;
    r.live_records = in.live.live;
    std::shared_ptr<index::EdgeAdjPersistence> edge_persistence;
    EdgesBehind edges_behind;
    recover_endpoints(db, in.endpoints);
    SharedTail wal_tail(db, in);
    r.rid_uuid_ok = recover_rid_uuid(db, in, wal_tail);
    r.edge_adj_ok = recover_edge_adj(db, in, edge_persistence, edges_behind, wal_tail);
    db.edge_adj_persistence = edge_persistence;
    r.count_store_ok = recover_counts(db, in);
    r.property_idx_ok = recover_properties(db, in, wal_tail);

    // Structural policy. The node UUIDs and the edges are rebuilt during the open whatever the
    // store's size: walks answer from the read-view alone, so with either left for later an edge
    // whose nodes exist would go unwalked, and a node created meanwhile could not place the edges
    // that wait for it, until the repair came by them. The property index may wait (it has a
    // baseline); the counters never do (recount_counts).
    r.rebuild_in_open = !r.all_fast() && rebuild_in_open(in.settings, in.live.live, in.wal_high_water);
    const StructuralRepairFlags failed{.property_idx = !r.property_idx_ok};
    if (failed.any() && !r.rebuild_in_open) {
        // Outstanding whether the repair runs or is turned off: the index stays incomplete
        // until then, so no manifest may vouch for it.
        db.repair_flags = failed;
        db.repair_outstanding.store(true);
        if (in.settings.structural_background_rebuild_enabled) {
            log::warn(kEngineTarget,
                      "structural index fast-path unavailable on large store; deferring full iter_live repair until "
                      "after startup",
                      {{"db", db.name},
                       {"live_records", in.live.live},
                       {"wal_high_water_bytes", in.wal_high_water},
                       {"rid_uuid", db.repair_flags.rid_uuid},
                       {"edge_adj", db.repair_flags.edge_adj},
                       {"count_store", db.repair_flags.count_store},
                       {"property_idx", db.repair_flags.property_idx}});
        } else {
            log::warn(kEngineTarget,
                      "structural index repair disabled; graph/property/count fast paths remain degraded until "
                      "reindex or explicit repair",
                      {{"db", db.name}, {"live_records", in.live.live}, {"wal_high_water_bytes", in.wal_high_water}});
        }
    }

    // Boot scans: node UUIDs first, so that the edge pass finds the nodes its edges name.
    const bool rebuild = r.rebuild_in_open;
    if (!r.rid_uuid_ok) {
        if (db.rid_uuid_persistence) db.rid_uuid_persistence->begin_rebuild();
        boot_scan_node_uuids(*db.records, *db.read_view, db.rid_uuid_persistence.get(), db.name);
    }
    if (edges_behind.behind) place_edges_behind(db, in, edges_behind);
    const RebuildSteps steps{
        .edges = !r.edge_adj_ok, .properties = rebuild && !r.property_idx_ok, .vectors = in.hnsw_foreground};
    // A stale baseline must not stay under the rebuilt content: the property map restarts from
    // nothing, or ids of records deleted since the baseline would stay in it.
    if (steps.edges && edge_persistence) edge_persistence->begin_rebuild();
    if (steps.properties) {
        {
            Lock lock(db.property_index.lock);
            db.property_index.map.clear();
            db.property_index.map.set_log_end(0);
        }
        if (db.property_persistence) db.property_persistence->begin_rebuild();
    }
    if (steps.any()) {
        boot_scan_rebuild(*db.records, *db.read_view, db.property_index, db.property_persistence.get(), db.ann.get(),
                          steps, db.name);
    } else if (r.all_fast()) {
        log::info(kEngineTarget, "all secondary indexes recovered; skipping live-record boot rebuild scan",
                  {{"db", db.name}});
    }
    if (db.repair_flags.any()) {
        log::info(kEngineTarget, "secondary index repair deferred; startup continues with available fast-path indexes",
                  {{"db", db.name}});
    }

    if (!r.count_store_ok) recount_counts(db, in);
    self_heal(db, in, edge_persistence.get(), rebuild);
    // A log that holds more than what is live (pins of versions that never landed or are gone,
    // ids taken by several holders over time) is rewritten before the database serves.
    if (db.endpoint_log) {
        keep_endpoint_log_bounded(db, db.endpoint_log_stale);
    }
    // Edges placed during the open through claimed ids (waiting ones whose node is known now).
    if (db.endpoint_log) {
        if (auto synced = db.endpoint_log->sync_through(db.endpoint_log->written_end()); !synced) {
            log::warn(kEngineTarget, "edge endpoints: endpoint log sync failed at open",
                      {{"db", db.name}, {"error", synced.error().display()}});
        }
    }
}

}  // namespace orvanel::engine
