// The in-memory engine's state, databases, server information, transactions and single-record
// operations.
#include <algorithm>
#include <mutex>

#include "engine/live_count.h"
#include "engine/memory/mock_engine.h"

namespace orvanel::engine {

MockEngine::MockEngine(uint64_t first_position) : next_position_(first_position), started_(MonoClock::now()) {}

int64_t MockEngine::micros_since_start() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(MonoClock::now() - started_).count();
}

void MockEngine::raise_count(RecordKind kind) {
    const uint8_t k = to_byte(kind);
    if (k >= 1 && k < kind_counts_.size()) kind_counts_[k].fetch_add(1, std::memory_order_relaxed);
}

void MockEngine::lower_count(RecordKind kind) {
    const uint8_t k = to_byte(kind);
    if (k < 1 || k >= kind_counts_.size()) return;
    uint64_t seen = kind_counts_[k].load(std::memory_order_relaxed);
    while (seen > 0 && !kind_counts_[k].compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) {
    }
}

// The counter never steps past the last position, so a refused create leaves it there and
// every later one is refused alike.
Result<Rid> MockEngine::allocate_rid() {
    uint64_t position = next_position_.load(std::memory_order_relaxed);
    do {
        if (position > kPositionMask) return fail(EngineError::codec("position exceeds 48 bits"));
    } while (!next_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed));
    return Rid(position);
}

// Record, properties and vector become visible together, and the count rises before any
// other call can see them: a delete that finds the record always finds its count raised (the
// count stops at 0, so a delete lowering it first would be lost).
Result<Rid> MockEngine::store(RecordHeader header, Bytes body, std::vector<TypedProperty>* properties,
                              std::vector<float>* vector) {
    ORVANEL_ASSIGN(const Rid rid, allocate_rid());
    header.rid = rid;
    Lock records(records_mu_);
    records_.insert_or_assign(rid.raw(), Record{header, std::move(body)});
    if (properties) {
        Lock props(properties_mu_);
        properties_.insert_or_assign(rid.raw(), std::move(*properties));
    }
    if (vector) {
        Lock vectors(vectors_mu_);
        vectors_.put(rid.raw(), *vector, header);
    }
    if (counted_as_live(header)) raise_count(header.kind);
    return rid;
}

Status MockEngine::ping() {
    return {};
}

Result<ServerInfo> MockEngine::get_server_info() {
    return server_info(kMockEngineName, started_);
}

Result<std::vector<std::string>> MockEngine::list_databases() {
    SharedLock lock(databases_mu_);
    return databases_;
}

Status MockEngine::create_database(std::string_view name) {
    Lock lock(databases_mu_);
    if (std::find(databases_.begin(), databases_.end(), name) == databases_.end()) databases_.emplace_back(name);
    return {};
}

Status MockEngine::drop_database(std::string_view name) {
    Lock lock(databases_mu_);
    std::erase(databases_, name);
    return {};
}

Result<Rid> MockEngine::create_record(RecordHeader header, Bytes body) {
    return store(header, std::move(body), nullptr, nullptr);
}

Result<Rid> MockEngine::create_record_with_properties(CreateRecordInput input) {
    return store(input.header, std::move(input.body), &input.properties, nullptr);
}

Result<std::optional<StoredRecord>> MockEngine::lookup_by_rid(Rid rid) {
    StoredRecord out;
    {
        SharedLock records(records_mu_);
        auto it = records_.find(rid.raw());
        if (it == records_.end()) return std::optional<StoredRecord>();
        out.header = it->second.header;
        out.body = it->second.body;
        SharedLock props(properties_mu_);
        if (auto p = properties_.find(rid.raw()); p != properties_.end()) out.properties = p->second;
    }
    return std::optional<StoredRecord>(std::move(out));
}

Status MockEngine::update_record(Rid rid, Bytes body) {
    Lock records(records_mu_);
    auto it = records_.find(rid.raw());
    if (it == records_.end()) return fail(EngineError::record_not_found(rid));
    it->second.body = std::move(body);
    return {};
}

// A vector left behind would stay searchable after its record is gone.
Status MockEngine::delete_record(Rid rid) {
    std::optional<RecordKind> removed;
    bool counted = false;
    {
        Lock records(records_mu_);
        auto it = records_.find(rid.raw());
        if (it == records_.end()) return {};
        removed = it->second.header.kind;
        counted = counted_as_live(it->second.header);
        records_.erase(it);
    }
    {
        Lock props(properties_mu_);
        properties_.erase(rid.raw());
    }
    // Tombstoning a vector took the VectorBlob count down already: a vector blob leaves it once.
    bool tombstoned = false;
    {
        Lock vectors(vectors_mu_);
        vectors_.erase(rid.raw());
        Lock tombstones(tombstones_mu_);
        tombstoned = tombstones_.erase(rid.raw()) > 0;
    }
    if (counted && !(tombstoned && *removed == RecordKind::VectorBlob)) lower_count(*removed);
    return {};
}

Result<std::vector<Rid>> MockEngine::bulk_insert(std::vector<RecordInput> records) {
    std::vector<Rid> rids;
    rids.reserve(records.size());
    for (RecordInput& r : records) {
        ORVANEL_ASSIGN(Rid rid, create_record(r.header, std::move(r.body)));
        rids.push_back(rid);
    }
    return rids;
}

Result<uint64_t> MockEngine::begin_transaction() {
    return next_transaction_.fetch_add(1, std::memory_order_relaxed);
}

Status MockEngine::commit_transaction() {
    return {};
}

Status MockEngine::rollback_transaction() {
    return {};
}

}  // namespace orvanel::engine
