// Read-view tables, edge inserts, the edge log hand-off, freezes and capacity folds.
#include "graph/read_view.h"

#include <algorithm>

#include "core/data_folder_names.h"
#include "core/log.h"
#include "graph/edge_body.h"

namespace orvanel::graph {
namespace {
// abseil's string maps look up by its own string_view type.
absl::string_view key(std::string_view s) {
    return absl::string_view(s.data(), s.size());
}
}  // namespace

// A capacity of 0 becomes 1: with a trigger of 0 even an empty delta would count as full, and a
// finished fold would at once ask for the next. fold_trigger_ starts from capacity_, so capacity_
// has to be declared before it.
ReadView::ReadView(uint64_t delta_capacity, std::optional<fs::Path> folder, std::string db)
    : capacity_(std::max<uint64_t>(delta_capacity, 1)), db_(std::move(db)), fold_trigger_(capacity_) {
    if (folder) {
        out_.csr.path = *folder / data_folder::kOutAdjacencyFile;
        in_.csr.path = *folder / data_folder::kInAdjacencyFile;
    }
}

void ReadView::insert_node_uuid(std::string_view uuid, Rid rid) {
    if (uuid.empty()) return;
    {
        std::unique_lock lock(uuids_mu_);
        // A UUID registered again names the newer record from then on. Edges already placed
        // through the older one stay where they are, since just the waiting edges are looked at
        // below.
        uuids_.insert_or_assign(std::string(uuid), rid);
    }
    // The UUID must be in the map, and uuids_mu_ released, before this point: place_waiting
    // resolves the ids again, which takes that mutex. Reading the counter after the map write is
    // the other half of the handshake in wait_locked.
    if (waiting_.load() > 0) place_waiting({std::string(uuid)});
}

std::optional<Rid> ReadView::resolve_node_uuid(std::string_view uuid) const {
    std::shared_lock lock(uuids_mu_);
    auto it = uuids_.find(key(uuid));
    if (it == uuids_.end()) return std::nullopt;
    return it->second;
}

uint64_t ReadView::node_uuid_count() const {
    std::shared_lock lock(uuids_mu_);
    return uuids_.size();
}

std::optional<EdgeEndpoints> ReadView::resolve(const EdgeBody& body) const {
    // A body that is not JSON carries record ids and so resolves at once. A missing result
    // therefore means a JSON body with a UUID that no node has registered.
    if (!body.json) return EdgeEndpoints{body.type_name, body.source, body.target};
    auto source = resolve_node_uuid(body.source_uuid);
    if (!source) return std::nullopt;
    auto target = resolve_node_uuid(body.target_uuid);
    if (!target) return std::nullopt;
    return EdgeEndpoints{body.type_name, *source, *target};
}

std::optional<EdgeEndpoints> ReadView::resolve_edge_endpoints(std::span<const uint8_t> payload) const {
    auto body = parse_edge_body(payload);
    if (!body) return std::nullopt;
    return resolve(*body);
}

// The caller holds types_mu_ exclusively. Ids start at 1, so 0 is never given out here and can
// stand for no type in a log record. The counter stops at UINT32_MAX instead of wrapping round to
// 0; names met from then on share that id.
uint32_t ReadView::intern_locked(std::string_view name) {
    auto it = types_.find(key(name));
    if (it != types_.end()) return it->second;
    uint32_t id = std::max<uint32_t>(next_type_id_, 1);
    next_type_id_ = id == UINT32_MAX ? UINT32_MAX : id + 1;
    types_.emplace(std::string(name), id);
    return id;
}

uint32_t ReadView::intern_edge_type(std::string_view name) {
    std::unique_lock lock(types_mu_);
    return intern_locked(name);
}

std::vector<uint32_t> ReadView::type_ids(std::span<const std::string> names) const {
    std::vector<uint32_t> ids;
    append_type_ids(names, ids);
    return ids;
}

// Names without an id are skipped and not interned, so the result can be shorter than `names` and
// its positions need not match. It appends: what `ids` held before stays.
void ReadView::append_type_ids(std::span<const std::string> names, std::vector<uint32_t>& ids) const {
    std::shared_lock lock(types_mu_);
    for (const std::string& name : names) {
        auto it = types_.find(name);
        if (it != types_.end()) ids.push_back(it->second);
    }
}

void ReadView::append_delta(DirectionState& dir, DeltaKey key, const DeltaEdge& edge) {
    std::unique_lock lock(dir.delta_mu);
    dir.delta.append(key, edge);
    // The count is stored while delta_mu is held, so it follows the order of the appends; being
    // atomic, it can be read without the mutex.
    dir.delta_entries.store(dir.delta.entries(), std::memory_order_relaxed);
}

namespace {
DeltaEdge delta_edge(const RecordHeader& h, Rid neighbour) {
    return DeltaEdge{neighbour, h.rid, h.valid_at, h.invalid_at, h.episode_id, h.schema_ver, h.flags};
}
}  // namespace

// Meant for a record id that has no placement yet: the entries are appended without a look at
// edges_ or changes_, so a second call for the same edge would add a second pair. An edge that is
// already placed goes through rewrite_edge.
bool ReadView::insert_edge(const RecordHeader& header, std::span<const uint8_t> payload) {
    if (header.kind != RecordKind::Edge) return false;
    auto body = parse_edge_body(payload);
    if (!body) return false;
    auto ends = resolve(*body);
    // wait_for_nodes resolves once more under placing_mu_. It returns true when the nodes came
    // after the attempt above, and the edge then counts as inserted; an edge left waiting gives
    // false.
    if (!ends) return body->json && wait_for_nodes(header, std::move(*body), true);
    uint32_t type = intern_edge_type(ends->type_name);
    // Each direction is keyed by its own end and holds the other one. An edge of type 2 from node
    // 3 to node 5 goes into out under {3, 2} with neighbour 5, and into in under {5, 2} with
    // neighbour 3.
    append_delta(out_, {ends->source.raw(), type}, delta_edge(header, ends->target));
    append_delta(in_, {ends->target.raw(), type}, delta_edge(header, ends->source));
    log_edge_insert(header.rid, ends->source, ends->target, type);
    request_fold_if_full();
    return true;
}

std::optional<EdgePlacement> ReadView::placement_of(Rid edge) const {
    std::shared_lock lock(edges_mu_);
    auto it = edges_.find(edge.raw());
    if (it == edges_.end()) return std::nullopt;
    return it->second;
}

// Compares where the edge is held with where it belongs now. No placement and no move means a
// plain insert; the same place and no move changes the times alone; the rest goes through
// changes_.move, which tells whether new delta entries are needed. An edge held at 3 to 5 and now
// naming 3 to 6 takes the last way.
void ReadView::place_locked(const RecordHeader& header, const EdgeEndpoints& ends) {
    const uint32_t type = intern_edge_type(ends.type_name);
    const EdgePlacement now{ends.source, ends.target, type};
    const std::optional<EdgePlacement> held = placement_of(header.rid);
    const EdgeChanges::Times times{header.valid_at, header.invalid_at};
    const uint64_t edge = header.rid.raw();
    bool add = false;
    {
        std::unique_lock lock(changes_mu_);
        // An edge taken out by unplace_locked has no entry in edges_ any more, so moved() is what
        // tells it from one that was never placed.
        const bool moved = changes_.moved(edge);
        if (!held && !moved) {
            // Never placed before: a plain insert. The header is the record's own, so its times
            // replace those of a retime met while the edge waited.
            add = true;
            if (changes_.has(edge)) changes_.retime(edge, times);
        } else if (held == now && !moved) {
            changes_.retime(edge, times);
        } else {
            add = changes_.move(edge, now, times, held);
        }
        if (changes_.has(edge)) any_changes_.store(true, std::memory_order_release);
    }
    if (add) {
        append_delta(out_, {now.source.raw(), type}, delta_edge(header, now.target));
        append_delta(in_, {now.target.raw(), type}, delta_edge(header, now.source));
    }
    // An empty `held` differs from `now` too, so a first placement is logged like a move. A change
    // of times alone writes nothing to the log. The call also updates edges_, which the next
    // placement_of reads.
    if (held != now) log_edge_insert(header.rid, now.source, now.target, type);
    // The hook may run here with placing_mu_ still held, so it must not call back into a method
    // that takes this mutex, such as rewrite_edge; that would deadlock.
    request_fold_if_full();
}

void ReadView::unplace_locked(Rid edge) {
    const std::optional<EdgePlacement> held = placement_of(edge);
    {
        std::unique_lock lock(changes_mu_);
        if (!held && !changes_.moved(edge.raw())) return;  // the view never held it
        changes_.unplace(edge.raw(), held);
        any_changes_.store(true, std::memory_order_release);
    }
    // The edge was moved before but has no current placement, so edges_ and the log have nothing
    // to take back.
    if (!held) return;
    {
        std::unique_lock lock(edges_mu_);
        edges_.erase(edge.raw());
    }
    // `held` is a copy taken before the erase, so the delete record can still name the old
    // endpoints and type.
    log_edge({kEdgeLogDelete, held->source, held->target, edge, held->type_id});
}

bool ReadView::wait_locked(const RecordHeader& header, EdgeBody body, bool log) {
    // Raised before resolve. A node registering at the same time writes its UUID first and reads
    // the counter second, so either resolve finds the UUID, or the node sees a count above 0 and
    // place_waiting blocks on placing_mu_ until the edge is in pending_. Raising it later would
    // let an edge wait for a node that has already come.
    waiting_.fetch_add(1);
    if (auto ends = resolve(body)) {
        // Takes back this call's own raise. drop_waiting_locked lowers the counter once more if an
        // earlier body of the same edge was waiting.
        waiting_.fetch_sub(1);
        drop_waiting_locked(header.rid);
        place_locked(header, *ends);
        return true;
    }
    if (pending_.find(header.rid.raw())) waiting_.fetch_sub(1);  // replaced: still one
    pending_.add(header, std::move(body));
    // One of the ids may have resolved, but the record names no endpoints and type 0: a waiting
    // edge has no placement, not half of one.
    if (log) log_edge({kEdgeLogPending, Rid(), Rid(), header.rid, 0});
    return false;
}

void ReadView::drop_waiting_locked(Rid edge) {
    if (pending_.drop(edge.raw())) waiting_.fetch_sub(1);
}

bool ReadView::wait_for_nodes(const RecordHeader& header, EdgeBody body, bool log) {
    std::lock_guard placing(placing_mu_);
    return wait_locked(header, std::move(body), log);
}

// The edge ids are gathered first, because placing an edge removes it from pending_ while the loop
// runs. An empty list stands for all waiting edges.
void ReadView::place_waiting(std::vector<std::string> uuids) {
    std::lock_guard placing(placing_mu_);
    std::vector<uint64_t> edges;
    if (uuids.empty()) edges = pending_.all();
    for (const std::string& uuid : uuids) {
        std::vector<uint64_t> named = pending_.naming(uuid);
        edges.insert(edges.end(), named.begin(), named.end());
    }
    for (uint64_t edge : edges) {
        const PendingEdges::Edge* waiting = pending_.find(edge);
        if (!waiting) continue;  // placed already: it named the UUID twice
        auto ends = resolve(waiting->body);
        // Its other node is still unknown. The edge stays in pending_ and is tried again when that
        // UUID is registered.
        if (!ends) continue;
        // Copied because the drop below removes the entry that `waiting` points to.
        const RecordHeader header = waiting->header;
        drop_waiting_locked(header.rid);
        place_locked(header, *ends);
    }
}

void ReadView::rewrite_edge(const RecordHeader& header, std::span<const uint8_t> payload) {
    if (header.kind != RecordKind::Edge) return;
    std::lock_guard placing(placing_mu_);
    // Done before the new body is looked at, so that a node arriving later cannot place the edge
    // by its old body. If the new body has to wait as well, wait_locked adds it afresh.
    drop_waiting_locked(header.rid);
    auto body = parse_edge_body(payload);
    if (body) {
        if (auto ends = resolve(*body)) return place_locked(header, *ends);
    }
    // The old placement goes first, so the log gets the delete before the waiting record and the
    // edge's last record is the one that holds. A body that names no edge ends here, unplaced.
    unplace_locked(header.rid);
    if (body && body->json) wait_locked(header, std::move(*body), true);
}

void ReadView::restore_waiting_edge(const RecordHeader& header, std::span<const uint8_t> payload) {
    if (header.kind != RecordKind::Edge) return;
    auto body = parse_edge_body(payload);
    if (!body) return;
    std::lock_guard placing(placing_mu_);
    if (!body->json) {
        // Record ids need no waiting, even if the log lists the edge as waiting. place_locked then
        // logs the placement if it is new.
        if (auto ends = resolve(*body)) place_locked(header, *ends);
        return;
    }
    wait_locked(header, std::move(*body), false);
}

uint64_t ReadView::waiting_edge_count() const {
    return waiting_.load();
}

uint64_t ReadView::insert_edges(std::span<const EdgeInput> records) {
    struct Resolved {
        const RecordHeader* header;
        Rid source;
        Rid target;
        uint32_t type;
    };
    std::vector<Resolved> batch;
    // The header pointers refer to the caller's records, which have to stay in place until the
    // call returns.
    std::vector<std::pair<const RecordHeader*, EdgeBody>> waiting;
    {
        // Held over the whole batch, which is why the loop uses intern_locked: intern_edge_type
        // would lock types_mu_ a second time on this thread.
        std::unique_lock lock(types_mu_);
        for (const EdgeInput& r : records) {
            if (r.header.kind != RecordKind::Edge) continue;
            auto body = parse_edge_body(r.payload);
            if (!body) continue;
            auto ends = resolve(*body);
            if (!ends) {
                if (body->json) waiting.emplace_back(&r.header, std::move(*body));
                continue;
            }
            batch.push_back({&r.header, ends->source, ends->target, intern_locked(ends->type_name)});
        }
    }
    uint64_t placed = 0;
    // Runs after types_mu_ is released, since an edge placed here interns its type through
    // place_locked. Such edges are logged there and do not join `batch`.
    for (auto& [header, body] : waiting) placed += wait_for_nodes(*header, std::move(body), true) ? 1 : 0;
    if (batch.empty()) return placed;
    for (DirectionState* dir : {&out_, &in_}) {
        bool out = dir == &out_;
        std::unique_lock lock(dir->delta_mu);
        for (const Resolved& e : batch) {
            dir->delta.append({(out ? e.source : e.target).raw(), e.type},
                              delta_edge(*e.header, out ? e.target : e.source));
        }
        dir->delta_entries.store(dir->delta.entries(), std::memory_order_relaxed);
    }
    {
        std::unique_lock lock(edges_mu_);
        for (const Resolved& e : batch)
            edges_.insert_or_assign(e.header->rid.raw(), EdgePlacement{e.source, e.target, e.type});
    }
    if (auto log = sink()) {
        std::vector<EdgeLogRecord> records_out;
        records_out.reserve(batch.size());
        for (const Resolved& e : batch)
            records_out.push_back({kEdgeLogInsert, e.source, e.target, e.header->rid, e.type});
        // The batch goes to the log in one append. If that fails the edges stay in the deltas and
        // in edges_; the warning names the first edge and the size of the batch.
        auto appended = log->append_batch(records_out);
        if (!appended) {
            log::warn(kGraphLogTarget, "edge_adj: insert append failed; next boot may rebuild this edge",
                      {{"db", db_},
                       {"error", appended.error().display()},
                       {"edge_rid", batch.front().header->rid.raw()},
                       {"edges", static_cast<uint64_t>(batch.size())}});
        }
    }
    request_fold_if_full();
    // Edges left waiting are not counted. Of five records, with one of another kind, one still
    // waiting, one placed by wait_for_nodes and two in the batch, the result is 3.
    return batch.size() + placed;
}

// The returned pointer keeps the log alive while it is used, even if attach_edge_log swaps it
// meanwhile, and lets the append run without sink_mu_.
std::shared_ptr<EdgeLogSink> ReadView::sink() const {
    std::lock_guard lock(sink_mu_);
    return sink_;
}

void ReadView::log_edge_insert(Rid edge, Rid source, Rid target, uint32_t type_id) {
    {
        // Recorded with or without a log attached, because placement_of and edge_count read
        // edges_. The mutex is released before the append.
        std::unique_lock lock(edges_mu_);
        edges_.insert_or_assign(edge.raw(), EdgePlacement{source, target, type_id});
    }
    log_edge({kEdgeLogInsert, source, target, edge, type_id});
}

void ReadView::log_edge(const EdgeLogRecord& record) {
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

void ReadView::load_recovered_edges(std::vector<RecoveredEdge> edges) {
    {
        std::unique_lock out_lock(out_.delta_mu);
        std::unique_lock in_lock(in_.delta_mu);
        std::unique_lock edges_lock(edges_mu_);
        {
            std::unique_lock types_lock(types_mu_);
            uint32_t m = 0;
            for (const RecoveredEdge& e : edges) m = std::max(m, e.type_id);
            // New names must get ids above those the recovered edges use, or two types would share
            // one. With types 2 and 7 recovered the next id is 8; a counter that is already higher
            // stays.
            if (m >= next_type_id_) next_type_id_ = m == UINT32_MAX ? UINT32_MAX : m + 1;
        }
        for (const RecoveredEdge& e : edges) {
            DeltaEdge d{e.target, e.edge, e.valid_at, e.invalid_at, e.episode_id, e.schema_ver, e.flags};
            out_.delta.append({e.source.raw(), e.type_id}, d);
            d.neighbour = e.source;
            in_.delta.append({e.target.raw(), e.type_id}, d);
            edges_.insert_or_assign(e.edge.raw(), EdgePlacement{e.source, e.target, e.type_id});
        }
        out_.delta_entries.store(out_.delta.entries(), std::memory_order_relaxed);
        in_.delta_entries.store(in_.delta.entries(), std::memory_order_relaxed);
    }
    // The open runs before anyone is served: fold here rather than leave an oversized delta.
    if (std::max(out_delta_entries(), in_delta_entries()) >= capacity_) {
        // Called directly and not through the hook, after the block above has released its
        // mutexes. A failure is logged and the load goes on; a later insert that finds the delta
        // full requests a fold.
        auto folded = freeze_deltas();
        if (!folded) log_fold_failure(folded.error());
    }
}

void ReadView::remove_edge(Rid edge) {
    if (waiting_.load() > 0) {
        std::lock_guard placing(placing_mu_);
        drop_waiting_locked(edge);
    }
    std::unique_lock lock(changes_mu_);
    // The edge's delta entries are not edited here; the removal is recorded in changes_ under the
    // record id.
    changes_.remove(edge.raw());
    any_changes_.store(true, std::memory_order_release);
}

void ReadView::retime_edge(Rid edge, int64_t valid_at, int64_t invalid_at) {
    // A waiting edge keeps its times with it, and its placing must not meet older ones.
    std::unique_lock<std::mutex> placing;
    // `placing` is declared outside this block so that the mutex stays held until changes_ has the
    // new times too. Otherwise place_waiting could run between the two updates and see one without
    // the other.
    if (waiting_.load() > 0) {
        placing = std::unique_lock(placing_mu_);
        pending_.retime(edge.raw(), valid_at, invalid_at);
    }
    std::unique_lock lock(changes_mu_);
    changes_.retime(edge.raw(), {valid_at, invalid_at});
    any_changes_.store(true, std::memory_order_release);
}

uint64_t ReadView::edge_count() const {
    std::shared_lock lock(edges_mu_);
    return edges_.size();
}

void ReadView::attach_edge_log(std::shared_ptr<EdgeLogSink> sink) {
    // Outlives the lock, so if this was the last reference the old log is destroyed after sink_mu_
    // is released.
    std::shared_ptr<EdgeLogSink> previous;
    {
        std::lock_guard lock(sink_mu_);
        previous = std::exchange(sink_, std::move(sink));
    }
}

bool ReadView::set_edge_adj_lsn(uint64_t position) {
    auto log = sink();
    if (!log) return false;
    log->set_lsn(position);
    return true;
}

Result<bool> ReadView::flush_edge_adj_manifest() {
    auto log = sink();
    if (!log) return false;
    // The count is that of edges_, which a waiting edge enters once it is placed.
    ORVANEL_TRY(log->write_manifest(edge_count()));
    return true;
}

Status ReadView::freeze_deltas() {
    std::lock_guard freeze(freeze_mu_);
    // Both directions are built against the same nodes_, so the mutex is held across the two
    // builds, and dense_id and snapshot_row wait for them. If the out build fails, the in build is
    // not tried.
    std::unique_lock nodes(nodes_mu_);
    ORVANEL_TRY(build_read_view_csr(out_, nodes_));
    return build_read_view_csr(in_, nodes_);
}

void ReadView::set_fold_hook(std::function<void()> hook) {
    std::function<void()> call;
    {
        std::lock_guard lock(hook_mu_);
        fold_hook_ = std::move(hook);
        // A fold requested before a hook was set has had nobody to call, and the raised flag keeps
        // later inserts from asking again, so the new hook is called at once. It can also be
        // called by a request_fold_if_full that raised the flag just before, so it must bear two
        // calls for one request.
        if (fold_requested()) call = fold_hook_;
    }
    if (call) call();
}

void ReadView::request_fold_if_full() {
    uint64_t trigger = fold_trigger_.load(std::memory_order_relaxed);
    if (std::max(out_delta_entries(), in_delta_entries()) < trigger) return;
    // The flag stays up until fold_at_capacity ends, so inserts in between do not call the hook
    // again.
    if (fold_requested_.exchange(true, std::memory_order_acq_rel)) return;
    std::function<void()> call;
    {
        std::lock_guard lock(hook_mu_);
        call = fold_hook_;
    }
    if (call) call();
}

void ReadView::log_fold_failure(const EngineError& error) {
    log::warn(kGraphLogTarget, "read-view: edge delta fold failed; edges stay in the delta",
              {{"db", db_},
               {"error", error.display()},
               {"out_delta_entries", out_delta_entries()},
               {"in_delta_entries", in_delta_entries()}});
}

Status ReadView::fold_at_capacity() {
    Status folded = freeze_deltas();
    if (folded) {
        fold_trigger_.store(capacity_, std::memory_order_relaxed);
    } else {
        log_fold_failure(folded.error());
        uint64_t held = std::max(out_delta_entries(), in_delta_entries());
        // After a failure the trigger moves to twice what is held, so that not every insert
        // retries. With a capacity of 1000 and 1200 entries held, the next request comes at 2400;
        // a success sets it back to 1000. The doubling stops at UINT64_MAX instead of overflowing.
        fold_trigger_.store(std::max(capacity_, held > UINT64_MAX / 2 ? UINT64_MAX : held * 2),
                            std::memory_order_relaxed);
    }
    // Must come before the check below, which returns early while the flag is up.
    fold_requested_.store(false, std::memory_order_release);
    request_fold_if_full();  // edges inserted while the fold ran
    return folded;
}

std::optional<uint32_t> ReadView::dense_id(Rid rid) const {
    std::shared_lock lock(nodes_mu_);
    return nodes_.find(rid);
}

std::vector<TypeRun> ReadView::snapshot_runs(Direction d) const {
    const DirectionState& dir = direction(d);
    std::shared_lock lock(dir.csr_mu);
    std::vector<TypeRun> runs = dir.csr.runs;
    // The runs are copied whole under csr_mu and their entries dropped afterwards, so the caller
    // gets the runs without their edges.
    for (TypeRun& run : runs) run.entries.clear();
    return runs;
}

std::vector<FrozenEdge> ReadView::snapshot_row(Direction d, uint32_t type_id, Rid node) const {
    std::vector<FrozenEdge> row;
    // Taken before csr_mu and kept to the end: the dense id found in nodes_ indexes the rows, so
    // both must come from the same freeze. Edges still in the delta are not part of the row.
    std::shared_lock nodes(nodes_mu_);
    const DirectionState& dir = direction(d);
    std::shared_lock lock(dir.csr_mu);
    auto id = nodes_.find(node);
    const TypeRun* run = dir.csr.find_run(type_id);
    if (!id || !run) return row;
    auto [b, e] = run->row(*id);
    RunReader reader = dir.csr.reader(*run);
    for (uint64_t i = b; i < e; ++i) row.push_back(reader.entry(i));
    return row;
}

EdgeDelta::Groups ReadView::delta_groups(Direction d) const {
    const DirectionState& dir = direction(d);
    std::shared_lock lock(dir.delta_mu);
    return dir.delta.groups();
}

}  // namespace orvanel::graph
