// The placement's tables, Edge records placed, waiting and moved, and the edge log hand-off.
#include "graph/placement.h"

#include "core/log.h"
#include "graph/edge_body.h"

namespace orvanel::graph {
// Places edge records in the adjacency. The two ids of a JSON body are looked up in `ids_`, and an
// edge whose ids both name nodes goes to the adjacency, the table `edges_` and the edge log;
// otherwise it waits in `pending_` until a node brings the id it lacks. A write calls lock_for,
// then write_ahead, and only then runs its index steps, with undo_ahead for a write that failed.
// `placing_mu_` keeps waits, moves and late placings apart, and `waiting_` lets other paths skip
// that mutex while no edge waits.
Placement::Placement(Adjacency& adjacency, std::string db) : adjacency_(adjacency), db_(std::move(db)), ids_(db_) {}

void Placement::insert_node_uuid(std::string_view uuid, Rid rid) {
    // Without this return an empty id would still go through the waiting edges, although the id
    // table ignores it.
    if (uuid.empty()) return;
    ids_.insert(uuid, rid);
    // The id goes in before the counter is read, while wait_locked raises the counter before it
    // looks ids up. So a node and an edge that arrive together cannot miss each other: either the
    // edge finds the id, or this read sees the edge counted and place_waiting waits for the mutex
    // that the edge's thread holds.
    if (waiting_.load() > 0) place_waiting({std::string(uuid)});
}

void Placement::restore_node_uuid(std::string_view uuid, Rid rid) {
    if (uuid.empty()) return;
    ids_.restore(uuid, rid);
    // Same order as in insert_node_uuid: the id must be in the table before the counter is read.
    if (waiting_.load() > 0) place_waiting({std::string(uuid)});
}

void Placement::release_node_uuid(std::string_view uuid, Rid rid) {
    // Only the id table changes. Edges already placed at the node are not moved here, and no
    // waiting edge can gain a node from it.
    ids_.release(uuid, rid);
}

std::optional<Rid> Placement::resolve_node_uuid(std::string_view uuid) const {
    auto named = ids_.resolve(uuid);
    if (!named) return std::nullopt;
    return named->node;
}

uint64_t Placement::node_uuid_count() const {
    return ids_.size();
}

// A body that is not JSON carries its two record ids itself, so it resolves without the id table
// and is never reported as claimed. Nothing comes back when a JSON body names an id that no node
// has.
std::optional<EdgeEndpoints> Placement::resolve(const EdgeBody& body, bool* claimed) const {
    if (claimed) *claimed = false;
    if (!body.json) return EdgeEndpoints{body.type_name, body.source, body.target};
    return resolve_ids(body.type_name, body.source_uuid, body.target_uuid, claimed);
}

std::optional<EdgeEndpoints> Placement::resolve_ids(std::string_view type_name, std::string_view source_uuid,
                                                    std::string_view target_uuid, bool* claimed) const {
    auto source = ids_.resolve(source_uuid);
    if (!source) return std::nullopt;
    auto target = ids_.resolve(target_uuid);
    if (!target) return std::nullopt;
    // One claimed end is enough to pin the edge, since a pin holds both ends. On the early returns
    // above `claimed` is left as the caller set it.
    if (claimed) *claimed = source->claimed || target->claimed;
    return EdgeEndpoints{std::string(type_name), source->node, target->node};
}

// Unlike resolve, this answers where the edge lay before, not what its ids name now. If id "a"
// named node 5 and later node 9, resolve gives 9, while an unpinned edge restored through "a" goes
// back to 5, the first holder. An edge placed at 9 through the claimed id has a pin, which is why
// pins are asked first.
std::optional<EdgeEndpoints> Placement::resolve_restored(Rid edge, const EdgeBody& body) const {
    if (!body.json) return EdgeEndpoints{body.type_name, body.source, body.target};
    if (auto pin = ids_.pinned(edge)) return EdgeEndpoints{body.type_name, pin->first, pin->second};
    auto source = ids_.resolve_unpinned(body.source_uuid);
    if (!source) return std::nullopt;
    auto target = ids_.resolve_unpinned(body.target_uuid);
    if (!target) return std::nullopt;
    return EdgeEndpoints{body.type_name, *source, *target};
}

// An unreadable payload and an id without a node both give an empty result; a caller that must
// tell them apart has to parse the body itself.
std::optional<EdgeEndpoints> Placement::resolve_edge_endpoints(std::span<const uint8_t> payload) const {
    auto body = parse_edge_body(payload);
    if (!body) return std::nullopt;
    return resolve(*body);
}

// Gives the other id of each edge waiting for one of `uuids`. An edge that names the same id twice
// yields that id itself. The strings are copies, because the views into `pending_` hold only until
// the edge is dropped, which can happen once the mutex is released.
std::vector<std::string> Placement::waiting_partners(std::span<const std::string_view> uuids) {
    std::vector<std::string> out;
    if (uuids.empty() || waiting_.load() == 0) return out;
    Lock placing(placing_mu_);
    for (std::string_view uuid : uuids) {
        for (uint64_t edge : pending_.naming(uuid)) {
            const std::optional<PendingEdges::Edge> waiting = pending_.find(edge);
            if (!waiting) continue;
            out.emplace_back(waiting->source_uuid == uuid ? waiting->target_uuid : waiting->source_uuid);
        }
    }
    return out;
}

// The result must be held from before write_ahead until the index steps ran. Created and released
// node ids are taken exclusively; ids named by edge bodies, and the other ids of edges waiting for
// a created node, are taken shared.
NodeIds::IdLocks Placement::lock_for(std::span<const PlannedWrite> writes) {
    std::vector<std::string_view> exclusive, created;
    std::vector<std::string> named;
    for (const PlannedWrite& w : writes) {
        switch (w.op) {
            case PlannedWrite::Op::NodeCreate:
                // Only a created id can end an edge's wait, so only these are asked for partners;
                // a released id needs just its own gate.
                created.push_back(w.uuid);
                [[fallthrough]];
            case PlannedWrite::Op::NodeRelease:
                exclusive.push_back(w.uuid);
                break;
            case PlannedWrite::Op::EdgeCreate:
            case PlannedWrite::Op::EdgeRewrite:
                if (auto body = parse_edge_body(w.payload); body && body->json) {
                    named.push_back(std::move(body->source_uuid));
                    named.push_back(std::move(body->target_uuid));
                }
                break;
        }
    }
    // The edges that wait for a new node are placed by it, through their other id. Once the new
    // node's id is held no edge comes to wait for it, so a second look that finds no other id
    // than the first one did settles the set.
    std::vector<std::string> partners = waiting_partners(created);
    for (;;) {
        // The views point into `named` and `partners`, so they are built anew on each pass, after
        // `partners` was replaced. The locks keep gate numbers, not views.
        std::vector<std::string_view> shared(named.begin(), named.end());
        shared.insert(shared.end(), partners.begin(), partners.end());
        NodeIds::IdLocks locks = ids_.lock_ids(exclusive, shared);
        std::vector<std::string> now = waiting_partners(created);
        // Say a write creates "a" while an edge a-b waits: the first pass locks "a" and "b". If an
        // edge a-c began to wait before the gates were taken, the second look also finds "c", and
        // unless its gate happens to be held already, the loop starts over with "b" and "c".
        if (std::ranges::all_of(now, [&](const std::string& p) { return NodeIds::covers(locks, p); })) return locks;
        // The gates are let go before the larger set is asked for: gates are taken in ascending
        // order, and adding one to a held set could break that order and deadlock.
        locks.release();
        partners = std::move(now);
    }
}

Status Placement::pin_ahead(Rid edge, int64_t valid_at, std::string_view source, std::string_view target,
                            NodeIds::Ahead& ahead) {
    auto s = ids_.resolve_ahead(source, ahead);
    auto t = ids_.resolve_ahead(target, ahead);
    // An edge with an id that names nothing yet will wait, and the node that ends its wait pins it
    // then. An edge whose ids are both unclaimed needs no pin, as its ids alone lead back to the
    // same nodes.
    if (!s || !t || (!s->claimed && !t->claimed)) return {};
    return ids_.pin_ahead(edge, s->node, t->node, valid_at, ahead);
}

// Nothing in the running view's ids or edges moves here: `ahead` carries what each earlier write
// of the batch will change, so later ones resolve as they will once the index steps reach them.
// The steps must keep this same order, or the pins would name other ends than the edges get.
Status Placement::write_ahead(std::span<const PlannedWrite> writes, NodeIds::Ahead& ahead) {
    // In the order of the index steps: node ids (each new node placing the edges that waited for
    // it), then new edges, then rewritten ones.
    absl::flat_hash_map<uint64_t, bool> placed_waiting;
    for (const PlannedWrite& w : writes) {
        if (w.op == PlannedWrite::Op::NodeRelease) {
            ORVANEL_TRY(ids_.release_ahead(w.uuid, w.rid, ahead));
            continue;
        }
        if (w.op != PlannedWrite::Op::NodeCreate || w.uuid.empty()) continue;
        // This comes before the look at waiting edges, which must resolve the id to the new node
        // and see whether it is claimed.
        ORVANEL_TRY(ids_.contest_ahead(w.uuid, w.rid, ahead));
        if (waiting_.load() == 0) continue;
        struct Waiting {
            Rid edge;
            int64_t valid_at;
            std::string source, target;
        };
        std::vector<Waiting> waiting;
        {
            Lock placing(placing_mu_);
            for (uint64_t edge : pending_.naming(w.uuid)) {
                // An edge is placed once, by the first node that completes it. Should the batch
                // create a second node with the same id, the edge stays at the first, so its pin
                // must not be written again for the second.
                if (placed_waiting.contains(edge)) continue;
                if (auto e = pending_.find(edge))
                    waiting.push_back(
                        {Rid(edge), e->header.valid_at, std::string(e->source_uuid), std::string(e->target_uuid)});
            }
        }
        for (const Waiting& e : waiting) {
            // With nodes "a" and "b" created in one batch and an edge a-b waiting, "b" names
            // nothing when "a" is handled. The edge is skipped without being marked, so that the
            // pass for "b" takes it up.
            if (!ids_.resolve_ahead(e.source, ahead) || !ids_.resolve_ahead(e.target, ahead)) continue;
            placed_waiting.emplace(e.edge.raw(), true);
            ORVANEL_TRY(pin_ahead(e.edge, e.valid_at, e.source, e.target, ahead));
        }
    }
    // Two passes over the batch, since the index steps run new edges before rewritten ones
    // wherever they stand among the writes.
    for (PlannedWrite::Op op : {PlannedWrite::Op::EdgeCreate, PlannedWrite::Op::EdgeRewrite}) {
        for (const PlannedWrite& w : writes) {
            if (w.op != op) continue;
            auto body = parse_edge_body(w.payload);
            if (!body || !body->json) continue;
            ORVANEL_TRY(pin_ahead(w.rid, w.valid_at, body->source_uuid, body->target_uuid, ahead));
        }
    }
    return {};
}

void Placement::undo_ahead(const NodeIds::Ahead& ahead) {
    ids_.undo(ahead);
}

void Placement::load_claim(std::string_view uuid, Rid node) {
    ids_.load_claim(uuid, node);
}

void Placement::load_pin(Rid edge, Rid source, Rid target, int64_t version) {
    ids_.load_pin(edge, source, target, version);
}

void Placement::load_unpin(Rid edge) {
    ids_.load_unpin(edge);
}

uint64_t Placement::endpoint_entries_kept() const {
    // A claim counts twice because it can keep two holders, the first and the last recorded. With
    // 3 claimed ids and 5 pins this gives 11.
    return 2 * ids_.claimed_count() + ids_.pinned_count();
}

void Placement::attach_endpoint_log(std::shared_ptr<EndpointSink> sink) {
    ids_.attach(std::move(sink));
}

Result<bool> Placement::rewrite_endpoint_log(const std::function<bool(Rid)>& live,
                                             const std::function<bool(std::string_view)>& carried, bool force) {
    return ids_.rewrite_log(live, carried, force);
}

// True means the edge is placed. False covers a record of another kind, an unreadable body and an
// edge that now waits, so it is not by itself a failure.
bool Placement::insert_edge(const RecordHeader& header, std::span<const uint8_t> payload) {
    if (header.kind != RecordKind::Edge) return false;
    auto body = parse_edge_body(payload);
    if (!body) return false;
    bool claimed = false;
    auto ends = resolve(*body, &claimed);
    // The lookup above ran without the placing mutex, so wait_for_nodes looks again under it and
    // may still place the edge, which then counts as placed.
    if (!ends) return body->json && wait_for_nodes(header, std::move(*body), true);
    insert_resolved(header, *ends);
    if (claimed) ids_.placed(header.rid, ends->source, ends->target, true, header.valid_at);
    return true;
}

bool Placement::restore_edge(const RecordHeader& header, std::span<const uint8_t> payload) {
    if (header.kind != RecordKind::Edge) return false;
    auto body = parse_edge_body(payload);
    if (!body) return false;
    auto ends = resolve_restored(header.rid, *body);
    // An edge that reaches this has no pin and an id without a holder. If a node brings that id
    // before the second look, the edge is placed by what its ids name then.
    if (!ends) return body->json && wait_for_nodes(header, std::move(*body), true);
    insert_resolved(header, *ends);
    return true;
}

bool Placement::restore_logged_edge(const RecordHeader& header, std::span<const uint8_t> payload) {
    if (restore_edge(header, payload)) return true;
    // restore_edge also returns false for an edge that waits, and that one has its pending entry
    // already. Only an unreadable body gets the delete entry, with empty ends because no placement
    // is known for it.
    if (header.kind == RecordKind::Edge && !parse_edge_body(payload))
        log_edge({kEdgeLogDelete, Rid(), Rid(), header.rid, 0});
    return false;
}

void Placement::insert_resolved(const RecordHeader& header, const EdgeEndpoints& ends) {
    // The type name becomes its id first, since the adjacency, the table and the log all store the
    // id.
    const EdgePlacement at{ends.source, ends.target, adjacency_.intern_edge_type(ends.type_name)};
    adjacency_.add_edge(header, at);
    log_edge_insert(header.rid, at.source, at.target, at.type_id);
    adjacency_.request_fold_if_full();
}

std::optional<EdgePlacement> Placement::placement_of(Rid edge) const {
    SharedLock lock(edges_mu_);
    auto it = edges_.find(edge.raw());
    if (it == edges_.end()) return std::nullopt;
    return it->second;
}

// Needs the placing mutex. It serves a first placing and a move alike: the adjacency gets the
// placement held so far, empty for a new edge, along with the new one.
void Placement::place_locked(const RecordHeader& header, const EdgeEndpoints& ends, bool claimed) {
    const EdgePlacement now{ends.source, ends.target, adjacency_.intern_edge_type(ends.type_name)};
    const std::optional<EdgePlacement> held = placement_of(header.rid);
    adjacency_.place_edge(header, now, held);
    // An edge rewritten with the same ends and type needs no new log entry. The id table is told
    // regardless, since a pin belongs to one version (`valid_at`) and an edge no longer placed
    // through a claimed id must lose its pin.
    if (held != now) log_edge_insert(header.rid, now.source, now.target, now.type_id);
    ids_.placed(header.rid, now.source, now.target, claimed, header.valid_at);
    adjacency_.request_fold_if_full();
}

void Placement::unplace_locked(Rid edge) {
    const std::optional<EdgePlacement> held = placement_of(edge);
    if (!adjacency_.unplace_edge(edge, held)) return;  // the view never held it
    if (!held) return;
    {
        Lock lock(edges_mu_);
        edges_.erase(edge.raw());
    }
    // The delete entry needs the old ends and type, which is why they were copied out before the
    // table entry was erased.
    log_edge({kEdgeLogDelete, held->source, held->target, edge, held->type_id});
}

bool Placement::wait_locked(const RecordHeader& header, EdgeBody body, bool log) {
    // Counted before the ids are looked up, the other half of the order kept in insert_node_uuid.
    // If the count came after a failed lookup, a node inserted in between would read zero and
    // leave the edge waiting.
    waiting_.fetch_add(1);
    bool claimed = false;
    if (auto ends = resolve(body, &claimed)) {
        // Takes back only the count raised above; an earlier wait of the same edge has its own,
        // which drop_waiting_locked takes off.
        waiting_.fetch_sub(1);
        drop_waiting_locked(header.rid);
        place_locked(header, *ends, claimed);
        return true;
    }
    // A pin from an earlier placing would send the edge back to its old ends at a restore, so it
    // goes before the edge waits.
    ids_.unplaced(header.rid);
    if (pending_.contains(header.rid.raw())) waiting_.fetch_sub(1);  // replaced: still one
    pending_.add(header, body);
    if (log) log_edge({kEdgeLogPending, Rid(), Rid(), header.rid, 0});
    return false;
}

// `waiting_` falls only when an entry really left `pending_`, which keeps the two in step; callers
// hold the placing mutex.
bool Placement::drop_waiting_locked(Rid edge) {
    if (!pending_.drop(edge.raw())) return false;
    waiting_.fetch_sub(1);
    return true;
}

bool Placement::wait_for_nodes(const RecordHeader& header, EdgeBody body, bool log) {
    Lock placing(placing_mu_);
    return wait_locked(header, std::move(body), log);
}

void Placement::place_waiting(std::vector<std::string> uuids) {
    Lock placing(placing_mu_);
    std::vector<uint64_t> edges;
    // An empty list means every waiting edge, not none. The edge ids are collected first because
    // each placing takes entries out of the index being searched.
    if (uuids.empty()) edges = pending_.all();
    for (const std::string& uuid : uuids) {
        std::vector<uint64_t> named = pending_.naming(uuid);
        edges.insert(edges.end(), named.begin(), named.end());
    }
    for (uint64_t edge : edges) {
        const std::optional<PendingEdges::Edge> waiting = pending_.find(edge);
        if (!waiting) continue;  // placed already: it named the UUID twice
        bool claimed = false;
        // Resolved into owned names before the drop frees the edge's.
        auto ends = resolve_ids(waiting->type_name, waiting->source_uuid, waiting->target_uuid, &claimed);
        // The other id still names no node: the edge stays in `pending_`, and its count stays with
        // it.
        if (!ends) continue;
        const RecordHeader header = waiting->header;
        drop_waiting_locked(header.rid);
        place_locked(header, *ends, claimed);
    }
}

void Placement::rewrite_edge(const RecordHeader& header, std::span<const uint8_t> payload) {
    if (header.kind != RecordKind::Edge) return;
    Lock placing(placing_mu_);
    // The old body's wait ends first, whatever the new body holds; otherwise a later node could
    // place the edge by names it no longer has.
    drop_waiting_locked(header.rid);
    auto body = parse_edge_body(payload);
    if (body) {
        bool claimed = false;
        if (auto ends = resolve(*body, &claimed)) return place_locked(header, *ends, claimed);
    }
    // The old placement must be gone before wait_locked runs, since that looks the ids up again
    // and may place the edge, which a later unplace would undo. It also puts the log's delete
    // entry ahead of the pending one. A body that cannot be read leaves the edge neither placed
    // nor waiting.
    unplace_locked(header.rid);
    ids_.unplaced(header.rid);
    if (body && body->json) wait_locked(header, std::move(*body), true);
}

void Placement::restore_waiting_edge(const RecordHeader& header, std::span<const uint8_t> payload) {
    if (header.kind != RecordKind::Edge) return;
    auto body = parse_edge_body(payload);
    if (!body) return;
    Lock placing(placing_mu_);
    if (!body->json) {
        if (auto ends = resolve(*body)) place_locked(header, *ends, false);
        return;
    }
    // Goes back to waiting without a new pending entry in the log; if both ids name nodes by now,
    // the edge is placed and logged instead.
    wait_locked(header, std::move(*body), false);
}

uint64_t Placement::waiting_edge_count() const {
    return waiting_.load();
}

uint64_t Placement::insert_edges(std::span<const EdgeInput> records) {
    // `headers`, `resolved` and `claimed` run in parallel, one entry per resolved edge. The
    // headers are pointers into `records`, which must outlive the call.
    std::vector<const RecordHeader*> headers;
    std::vector<EdgeEndpoints> resolved;
    std::vector<bool> claimed;
    std::vector<std::pair<const RecordHeader*, EdgeBody>> waiting;
    for (const EdgeInput& r : records) {
        if (r.header.kind != RecordKind::Edge) continue;
        auto body = parse_edge_body(r.payload);
        if (!body) continue;
        bool through_claimed = false;
        auto ends = resolve(*body, &through_claimed);
        if (!ends) {
            if (body->json) waiting.emplace_back(&r.header, std::move(*body));
            continue;
        }
        headers.push_back(&r.header);
        resolved.push_back(std::move(*ends));
        claimed.push_back(through_claimed);
    }
    // The batch's types first, in record order, then the waiting edges.
    std::vector<std::string_view> names;
    names.reserve(resolved.size());
    for (const EdgeEndpoints& e : resolved) names.push_back(e.type_name);
    const std::vector<uint32_t> types = adjacency_.intern_edge_types(names);
    uint64_t placed = 0;
    for (auto& [header, body] : waiting) placed += wait_for_nodes(*header, std::move(body), true) ? 1 : 0;
    // Past this point the batch has at least one edge, which the warning below relies on when it
    // takes the first.
    if (resolved.empty()) return placed;

    std::vector<PlacedEdge> batch;
    batch.reserve(resolved.size());
    for (size_t i = 0; i < resolved.size(); ++i)
        batch.push_back({headers[i], EdgePlacement{resolved[i].source, resolved[i].target, types[i]}});
    adjacency_.add_edges(batch);
    {
        Lock lock(edges_mu_);
        for (const PlacedEdge& e : batch) edges_.insert_or_assign(e.header->rid.raw(), e.at);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
        // Edges placed through unclaimed ids are left out, so a batch without claims costs the id
        // table nothing.
        if (claimed[i])
            ids_.placed(batch[i].header->rid, batch[i].at.source, batch[i].at.target, true, batch[i].header->valid_at);
    }
    if (auto log = sink()) {
        std::vector<EdgeLogRecord> records_out;
        records_out.reserve(batch.size());
        for (const PlacedEdge& e : batch)
            records_out.push_back({kEdgeLogInsert, e.at.source, e.at.target, e.header->rid, e.at.type_id});
        auto appended = log->append_batch(records_out);
        // A failed append does not undo the batch: the adjacency and the table keep the edges, and
        // they count as inserted.
        if (!appended) {
            log::warn(kGraphLogTarget, "edge_adj: insert append failed; next boot may rebuild this edge",
                      {{"db", db_},
                       {"error", appended.error().display()},
                       {"edge_rid", batch.front().header->rid.raw()},
                       {"edges", static_cast<uint64_t>(batch.size())}});
        }
    }
    adjacency_.request_fold_if_full();
    // Resolved edges plus those that found their nodes on the second look. Of 10 edges with 3
    // unresolved, one of which is then placed, the result is 7 + 1 = 8.
    return batch.size() + placed;
}

std::shared_ptr<EdgeLogSink> Placement::sink() const {
    // The copy keeps the sink alive while the caller appends outside the mutex, even if
    // attach_edge_log replaces it meanwhile.
    Lock lock(sink_mu_);
    return sink_;
}

// The table is updated even when no sink is attached, so placement_of and edge_count do not depend
// on the log.
void Placement::log_edge_insert(Rid edge, Rid source, Rid target, uint32_t type_id) {
    {
        Lock lock(edges_mu_);
        edges_.insert_or_assign(edge.raw(), EdgePlacement{source, target, type_id});
    }
    log_edge({kEdgeLogInsert, source, target, edge, type_id});
}

void Placement::log_edge(const EdgeLogRecord& record) {
    auto log = sink();
    if (!log) return;
    auto appended = log->append(record);
    if (!appended) {
        log::warn(kGraphLogTarget,
                  record.op == kEdgeLogInsert ? "edge_adj: insert append failed; next boot may rebuild this edge"
                                              : "edge_adj: append failed; next boot may rebuild this edge",
                  {{"db", db_}, {"error", appended.error().display()}, {"edge_rid", record.edge.raw()}});
    }
}

// Fills the table and the adjacency directly and appends nothing to the log.
void Placement::load_recovered_edges(std::vector<RecoveredEdge> edges) {
    {
        Lock lock(edges_mu_);
        for (const RecoveredEdge& e : edges)
            edges_.insert_or_assign(e.edge.raw(), EdgePlacement{e.source, e.target, e.type_id});
    }
    adjacency_.load_recovered_edges(edges);
}

void Placement::remove_edge(Rid edge) {
    // The pin goes first and without the placing mutex, as the deletion ends it whether the edge
    // was placed or waiting.
    ids_.forget(edge);
    if (waiting_.load() > 0) {
        Lock placing(placing_mu_);
        // An edge that only waited never reached the adjacency: nothing there to take out.
        if (drop_waiting_locked(edge) && !placement_of(edge)) return;
    }
    adjacency_.remove_edge(edge);
}

void Placement::retime_edge(Rid edge, int64_t valid_at, int64_t invalid_at) {
    // A waiting edge keeps its times with it, and its placing must not meet older ones.
    if (waiting_.load() > 0) {
        // One hold covers both copies of the times, so place_waiting cannot move the edge between
        // the two updates. Whichever place does not hold the edge has nothing to change.
        Lock placing(placing_mu_);
        pending_.retime(edge.raw(), valid_at, invalid_at);
        adjacency_.retime_edge(edge, valid_at, invalid_at);
        return;
    }
    adjacency_.retime_edge(edge, valid_at, invalid_at);
}

uint64_t Placement::edge_count() const {
    SharedLock lock(edges_mu_);
    return edges_.size();
}

void Placement::attach_edge_log(std::shared_ptr<EdgeLogSink> sink) {
    // Declared outside the locked block, so that if this was the last reference the old sink is
    // destroyed after the mutex is released.
    std::shared_ptr<EdgeLogSink> previous;
    {
        Lock lock(sink_mu_);
        previous = std::exchange(sink_, std::move(sink));
    }
}

bool Placement::set_edge_adj_lsn(uint64_t position) {
    auto log = sink();
    if (!log) return false;
    log->set_lsn(position);
    return true;
}

Result<bool> Placement::group_commit_edge_log(bool now) {
    auto log = sink();
    if (!log) return false;
    // The count is passed as a function, so it is taken when the sink asks for it. That call locks
    // `edges_mu_`, which the caller must therefore not hold.
    return log->group_commit([this] { return edge_count(); }, now);
}

Result<bool> Placement::flush_edge_adj_manifest() {
    auto log = sink();
    if (!log) return false;
    ORVANEL_TRY(log->write_manifest(edge_count()));
    return true;
}

}  // namespace orvanel::graph
