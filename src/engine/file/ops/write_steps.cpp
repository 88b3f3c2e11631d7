// Index steps after record writes and deletes: counters, property index, read-view edges, node
// UUIDs, vectors; and the one batch writer of commits and bulk writes.
#include "engine/file/ops/write_steps.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/check.h"
#include "core/log.h"
#include "engine/file/log_target.h"
#include "engine/file/ops/record_ops.h"
#include "engine/file/upkeep/index_logs.h"
#include "engine/file/upkeep/log_bounds.h"
#include "engine/file/upkeep/node_uuid.h"
#include "engine/live_count.h"
#include "graph/edge_body.h"
#include "index/property_index.h"
#include "index/property_map.h"
#include "wire/property_blob.h"

namespace orvanel::engine {

namespace {

void register_node_uuid(Database& db, std::string_view uuid, Rid rid) {
    db.read_view->insert_node_uuid(uuid, rid);
    if (!db.rid_uuid_persistence) return;
    auto appended = db.rid_uuid_persistence->append(rid, uuid);
    if (!appended) {
        log::warn(kEngineTarget, "rid_uuid persistence append failed; in-memory map still consistent",
                  {{"error", appended.error().display()}, {"db", db.name}, {"rid", rid.raw()}});
    }
}

// A body whose blob does not decode is not property-indexed, silently. Bodies without the magic
// carry no properties: skip the decoder's copy of them.
void index_properties(Database& db, const RecordHeader& header, std::span<const uint8_t> stored_body) {
    if (!wire::has_property_blob(stored_body)) return;
    auto decoded = wire::decode_typed_properties(stored_body);
    if (decoded && !decoded->properties.entries.empty()) {
        index::index_property_on_write(db.property_index, db.property_persistence.get(), to_byte(header.kind),
                                       header.rid.raw(), decoded->properties.entries);
    }
}

}  // namespace

void index_properties_again(Database& db, const store::CommitGate::Shared& hold, const store::RawRecord& record) {
    ORVANEL_CHECK(hold.holds(db.records->gate()), "index steps outside the store's commit gate");
    index_properties(db, record.header, record.body);
}

void index_written(Database& db, const store::CommitGate::Shared& hold, std::span<const WrittenRecord> records) {
    ORVANEL_CHECK(hold.holds(db.records->gate()), "index steps outside the store's commit gate");
    std::vector<graph::EdgeInput> edges;
    for (const WrittenRecord& r : records) {
        db.record_times.note(r.header);
        if (r.created && counted_as_live(r.header)) db.counts->increment(to_byte(r.header.kind));
        index_properties(db, r.header, r.stored_body);
        if (r.created && r.header.kind == RecordKind::Edge)
            edges.push_back({r.header, graph::edge_payload(r.stored_body)});
    }
    // Node UUIDs before edges: an edge may name a node written in the same batch.
    for (const WrittenRecord& r : records) {
        if (r.header.kind != RecordKind::Node || r.node_uuid.empty()) continue;
        if (r.created) {
            register_node_uuid(db, r.node_uuid, r.header.rid);
        } else {
            db.read_view->release_node_uuid(r.node_uuid, r.header.rid);
        }
    }
    if (edges.size() == 1) {
        db.read_view->insert_edge(edges.front().header, edges.front().payload);
    } else if (!edges.empty()) {
        db.read_view->insert_edges(edges);
    }
    // A rewritten edge is walked where its new body places it, with its new valid_at.
    for (const WrittenRecord& r : records) {
        if (!r.created && r.header.kind == RecordKind::Edge)
            db.read_view->rewrite_edge(r.header, graph::edge_payload(r.stored_body));
    }
}

EndpointsAhead::~EndpointsAhead() = default;

void EndpointsAhead::add(const RecordHeader& header, std::span<const uint8_t> stored_body, bool created,
                         std::string_view node_uuid) {
    using Op = graph::PlannedWrite::Op;
    const size_t at = records_++;
    if (header.kind == RecordKind::Node && !node_uuid.empty()) {
        plan_.push_back({.op = created ? Op::NodeCreate : Op::NodeRelease, .rid = header.rid, .uuid = node_uuid});
        record_.push_back(at);
    } else if (header.kind == RecordKind::Edge) {
        plan_.push_back({.op = created ? Op::EdgeCreate : Op::EdgeRewrite,
                         .rid = header.rid,
                         .valid_at = header.valid_at,
                         .payload = graph::edge_payload(stored_body)});
        record_.push_back(at);
    }
}

void EndpointsAhead::lock() {
    if (!plan_.empty()) locks_ = db_.read_view->lock_for(plan_);
}

Status EndpointsAhead::write(std::span<const Rid> rids) {
    if (plan_.empty()) return {};
    for (size_t i = 0; i < plan_.size(); ++i) {
        if (record_[i] < rids.size()) plan_[i].rid = rids[record_[i]];
    }
    Status written = db_.read_view->write_ahead(plan_, ahead_);
    if (written && ahead_.wrote && db_.endpoint_log)
        written = db_.endpoint_log->sync_through(db_.endpoint_log->written_end());
    if (!written) failed();
    return written;
}

void EndpointsAhead::failed() {
    db_.read_view->undo_ahead(ahead_);
    ahead_.replaced_pins.clear();
}

Status endpoints_durable(Database& db) {
    if (!db.endpoint_log) return {};
    ORVANEL_TRY(db.endpoint_log->sync_through(db.endpoint_log->written_end()));
    keep_endpoint_log_bounded(db);
    return {};
}

Status delete_now(Database& db, Rid rid) {
    const RecordLocks::Hold locked(db.record_locks, rid);
    // A record stored but not live yet was never live: a delete would end it before the write
    // that stored it makes it live. Asked once the record index names the id, which it does only
    // after that write has made it unseen.
    if (!db.records->record_index().find(rid.raw()) || db.unseen.holds(rid))
        return fail(EngineError::record_not_found(rid));
    ORVANEL_ASSIGN(const auto current, db.records->read(rid));
    EndpointsAhead ahead(db);
    const std::string uuid = current ? node_uuid_of_stored(*current) : std::string();
    if (current && current->header.kind == RecordKind::Node) ahead.add(current->header, {}, false, uuid);
    ahead.lock();
    ORVANEL_TRY(ahead.write({&rid, 1}));
    {
        store::CommitGate::Shared hold(db.records->gate());
        ORVANEL_TRY(db.records->delete_record(hold, rid, kEngineWriter));
        if (current && counted_as_live(current->header)) db.counts->decrement(to_byte(current->header.kind));
        // The id keeps naming the deleted node, as it does until another node takes it.
        if (current) db.read_view->release_node_uuid(uuid, rid);
    }
    // In memory only: at the next open the node log's entry of a deleted record is left out, and
    // the replayed edge log skips an edge whose record is deleted.
    if (db.ann) db.ann->hnsw()->delete_node(rid.raw());
    if (current && current->header.kind == RecordKind::Edge) db.read_view->remove_edge(rid);
    return {};
}

void retime_indexes(Database& db, const RecordHeader& header) {
    db.record_times.note(header);
    if (db.ann) db.ann->hnsw()->set_header(header.rid.raw(), header);
    if (header.kind == RecordKind::Edge) db.read_view->retime_edge(header.rid, header.valid_at, header.invalid_at);
}

RecordHeader new_record_header(RecordHeader header) {
    header.rid = Rid();
    header.flags &= static_cast<uint8_t>(~kFlagDeleted);
    return header;
}

Result<std::vector<Rid>> write_pending(Database& db, std::vector<PendingWrite> writes, uint64_t subject) {
    std::vector<store::RawRecord> records;
    records.reserve(writes.size());
    for (PendingWrite& w : writes) {
        if (w.op == PendingWrite::Op::Create) w.header = new_record_header(w.header);
        records.push_back({w.header, std::move(w.body)});
    }
    std::vector<Rid> rids;
    std::vector<WrittenRecord> written;
    EndpointsAhead ahead(db);
    for (size_t i = 0; i < records.size(); ++i)
        ahead.add(records[i].header, records[i].body, writes[i].op == PendingWrite::Op::Create, writes[i].node_uuid);
    ahead.lock();
    {
        store::CommitGate::Shared hold(db.records->gate());
        auto batch = db.records->write_batch(hold, records, kEngineWriter, subject, ahead.hook());
        if (!batch) ahead.failed();
        ORVANEL_ASSIGN(rids, std::move(batch));
        written.reserve(records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            RecordHeader header = records[i].header;
            header.rid = rids[i];
            written.push_back({header, records[i].body, writes[i].op == PendingWrite::Op::Create, writes[i].node_uuid});
        }
        index_written(db, hold, written);
    }
    ahead.done();
    ORVANEL_TRY(after_written(db, written));
    return rids;
}

Status sync_vector_node_log(Database& db) {
    Status synced;
    // The manifest is a file in the database's folder: never written once a drop has begun.
    db.drop_state.run_unless_dropped([&] { synced = db.ann->sync_node_log(); });
    return synced;
}

namespace {

// Every vector indexed here is its record's body, which gives it back after any stop (the open
// refills what the node log lacks, and leaves out a copy older than its blob's last rewrite):
// the write stands whatever the node log does with it, and a log that lost an append is
// rewritten from the graph (keep_vector_node_log_bounded) at a later vector write.
void index_vectors_and_group_commit(Database& db, std::span<const WrittenRecord> records) {
    if (db.ann) {
        bool rewritten = false;
        for (const WrittenRecord& r : records) {
            if (r.header.kind != RecordKind::VectorBlob) continue;
            const uint64_t id = r.header.rid.raw();
            // The vector is the client body; a body that does not fit is simply not indexed, and
            // a rewrite to one takes the record out of the search.
            auto body = wire::stored_client_body(r.stored_body);
            const bool indexed = db.ann->index_vector_blob(id, r.header, body ? *body : r.stored_body);
            if (!indexed && !r.created) db.ann->hnsw()->withdraw(id);
            rewritten = rewritten || !r.created;
            // Rewritten here, on the writer's thread, outside the commit gate.
            db.drop_state.run_unless_dropped([&] { keep_vector_node_log_bounded(*db.ann, db.name); });
        }
        // A start after a kill leaves out the older copy of a rewritten blob and refills it from
        // its body, after ready when the log has no current copy at all: the log takes the
        // rewrite before the reply, so that the start loads it instead. Its failure is not the
        // write's.
        if (rewritten) (void)sync_vector_node_log(db);
    }
    commit_due_index_logs(db);
}

}  // namespace

Status after_written(Database& db, std::span<const WrittenRecord> records) {
    index_vectors_and_group_commit(db, records);
    return endpoints_durable(db);
}

}  // namespace orvanel::engine
