// Tables and filling rules of the record, bulk and admin replies.
#include "api/replies_record.h"

#include <string>

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

// Describes the reply messages to the wire codec and fills them from engine results. Most rules
// are pure functions that map a result to one message or to an optional refusal text. Bulk
// creation is the exception: a BulkCreateCollector gathers outcomes item by item through add,
// finish hands over the collected outcome with its elapsed time, and bulk_create_reply turns that
// into the message. The tables are built once on first use and then shared.
const MessageTable& WriteAck::table() {
    static const MessageTable t("WriteAck", field<&WriteAck::ok>(1, "ok"), field<&WriteAck::message>(2, "message"));
    return t;
}

const MessageTable& CreateRecordResponse::table() {
    static const MessageTable t("CreateRecordResponse", field<&CreateRecordResponse::rid>(1, "rid"));
    return t;
}

const MessageTable& DeletedCountResponse::table() {
    static const MessageTable t("DeletedCountResponse", field<&DeletedCountResponse::deleted>(1, "deleted"));
    return t;
}

const MessageTable& BulkInsertResponse::table() {
    static const MessageTable t("BulkInsertResponse",
        field<&BulkInsertResponse::inserted>(1, "inserted"),
        field<&BulkInsertResponse::acknowledged>(2, "acknowledged"));
    return t;
}

const MessageTable& InsertStreamAck::table() {
    static const MessageTable t("InsertStreamAck",
        field<&InsertStreamAck::seq>(1, "seq"),
        field<&InsertStreamAck::rid>(2, "rid"));
    return t;
}

const MessageTable& BulkCreateFailure::table() {
    static const MessageTable t("BulkCreateFailure",
        field<&BulkCreateFailure::index>(1, "index"),
        field<&BulkCreateFailure::error>(2, "error"));
    return t;
}

const MessageTable& BulkCreateResponse::table() {
    static const MessageTable t("BulkCreateResponse",
        field<&BulkCreateResponse::created>(1, "created"),
        field<&BulkCreateResponse::rids>(2, "rids"),
        field<&BulkCreateResponse::failures>(3, "failures"),
        field<&BulkCreateResponse::elapsed_micros>(4, "elapsed_micros"));
    return t;
}

const MessageTable& BatchResponse::table() {
    static const MessageTable t("BatchResponse",
        field<&BatchResponse::applied>(1, "applied"),
        field<&BatchResponse::rejected_rids>(2, "rejected_rids"));
    return t;
}

const MessageTable& CountRecordsResponse::table() {
    static const MessageTable t("CountRecordsResponse",
        field<&CountRecordsResponse::count>(1, "count"),
        field<&CountRecordsResponse::elapsed_micros>(2, "elapsed_micros"),
        field<&CountRecordsResponse::source>(3, "source"));
    return t;
}

const MessageTable& PingResponse::table() {
    static const MessageTable t("PingResponse",
        field<&PingResponse::server_version>(1, "server_version"),
        field<&PingResponse::git_sha>(2, "git_sha"),
        field<&PingResponse::server_protocol_major>(3, "server_protocol_major"),
        field<&PingResponse::server_protocol_minor>(4, "server_protocol_minor"));
    return t;
}

const MessageTable& GetServerInfoResponse::table() {
    static const MessageTable t("GetServerInfoResponse",
        field<&GetServerInfoResponse::version>(1, "version"),
        field<&GetServerInfoResponse::uptime_ms>(2, "uptime_ms"),
        field<&GetServerInfoResponse::reserved_count>(3, "reserved_count"),
        field<&GetServerInfoResponse::engine>(4, "engine"));
    return t;
}

const MessageTable& ListDatabasesResponse::table() {
    static const MessageTable t("ListDatabasesResponse", field<&ListDatabasesResponse::names>(1, "names"));
    return t;
}

WriteAck write_ack() { return WriteAck{true, {}}; }

// Packs the update's results into the message text, as WriteAck has no fields for them. A client
// that reads them back depends on the key names, their order and the single spaces.
WriteAck ydoc_apply_update_ack(U128 blob_ulid, uint64_t update_seq, uint64_t state_vector_bytes) {
    std::string text = "ydoc_apply_update: blob_ulid=" + u128_hex32(blob_ulid);
    text += " update_seq=" + std::to_string(update_seq);
    text += " state_vector_bytes=" + std::to_string(state_vector_bytes);
    return WriteAck{true, std::move(text)};
}

BulkInsertResponse bulk_insert_reply(uint64_t inserted) { return BulkInsertResponse{inserted, inserted}; }

void BulkCreateCollector::add(const Result<Rid>& created) {
    // The number is taken before the branch, so created items use one up as well. With items
    // created, refused, created, the failure has index 1 and rids holds two entries.
    uint64_t index = next_index_++;
    // rids carries no positions: its entries belong, in order, to the indexes that do not appear
    // in failures.
    if (created) outcome_.rids.push_back(*created);
    else outcome_.failures.push_back(engine::BulkCreateRefusal{index, created.error().display()});
}

// Call once, after the last add: the outcome is moved out, and the item counter is not reset, so a
// collector serves one stream.
BulkCreateOutcome BulkCreateCollector::finish(std::chrono::nanoseconds elapsed) {
    outcome_.elapsed_micros = elapsed_micros(elapsed);
    return std::move(outcome_);
}

// Takes the outcome by value so that the failure texts can be moved into the reply. Order is kept
// in both lists, which lets a client match rids to its items.
BulkCreateResponse bulk_create_reply(BulkCreateOutcome outcome) {
    BulkCreateResponse r;
    // Counted from rids, not from the number of items, so refused items are left out: three items
    // with one refusal give 2.
    r.created = outcome.rids.size();
    r.rids.reserve(outcome.rids.size());
    for (Rid rid : outcome.rids) r.rids.push_back(rid.raw());
    r.failures.reserve(outcome.failures.size());
    for (auto& failure : outcome.failures) r.failures.push_back(BulkCreateFailure{failure.index, std::move(failure.message)});
    r.elapsed_micros = outcome.elapsed_micros;
    return r;
}

std::optional<std::string> vector_blob_item_refusal(RecordKind kind, size_t vector_len) {
    // Tested before the kind, so an empty payload of the wrong kind reports the payload.
    if (vector_len == 0) return "vector payload must be non-empty";
    if (kind != RecordKind::VectorBlob)
        return "BulkCreateVectorBlobs requires RecordKind::VectorBlob, got " + std::string(record_kind_name(kind));
    return std::nullopt;
}

// Unwraps the typed ids into the plain numbers the message holds, keeping order and duplicates.
// Shared by both batch replies.
static std::vector<uint64_t> raw_rids(std::span<const Rid> rids) {
    std::vector<uint64_t> out;
    out.reserve(rids.size());
    for (Rid rid : rids) out.push_back(rid.raw());
    return out;
}

BatchResponse tombstone_batch_reply(size_t item_count, std::span<const Rid> rejected) {
    // The comparison comes before the subtraction because both sizes are unsigned and would wrap.
    // 5 items with 2 rejected give 3; 2 items with 3 rejected give 0.
    uint64_t applied = item_count > rejected.size() ? item_count - rejected.size() : 0;
    return BatchResponse{applied, raw_rids(rejected)};
}

// Takes the accepted count as given, unlike tombstone_batch_reply, which derives it from the
// sizes.
BatchResponse attach_embeddings_reply(uint64_t accepted, std::span<const Rid> rejected) {
    return BatchResponse{accepted, raw_rids(rejected)};
}

CountRecordsResponse count_records_reply(const CountOutcome& outcome) {
    // Filled by position, so the values must follow the member order. The enum's number goes on
    // the wire, so renumbering CountSource changes what clients read.
    return CountRecordsResponse{outcome.count, outcome.elapsed_micros, static_cast<int32_t>(outcome.source)};
}

uint32_t server_protocol_major(std::optional<uint32_t> configured) {
    // The default applies only when nothing is configured; a configured 0 is returned as 0.
    return configured.value_or(kDefaultProtocolMajor);
}

std::optional<std::string> ping_protocol_mismatch(uint32_t client_major, uint32_t server_major) {
    // A client major of 0, which is also the value of a field that was not sent, skips the check.
    // With server 1, clients 0 and 1 pass and client 2 gets the text.
    if (client_major == 0 || client_major == server_major) return std::nullopt;
    return "protocol major mismatch: client=" + std::to_string(client_major) +
           " server=" + std::to_string(server_major);
}

PingResponse ping_reply(uint32_t server_major) {
    // The strings are copied because the message owns its text while the constants are views. The
    // minor version is always sent as 0.
    return PingResponse{std::string(kServerVersion), std::string(kGitSha), server_major, 0};
}

GetServerInfoResponse server_info_reply(const ServerInfo& info) {
    return GetServerInfoResponse{info.version, info.uptime_ms, info.reserved_count, info.engine};
}

// Takes the list by value and moves it on, so the names go out in the caller's order, and an empty
// list gives a reply without names.
ListDatabasesResponse list_databases_reply(std::vector<std::string> names) {
    return ListDatabasesResponse{std::move(names)};
}

}  // namespace orvanel::api
