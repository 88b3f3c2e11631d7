// Tables, conversions and filling rules of the bulk and stream writers.
#include "api/bulk.h"

#include <bit>

#include "core/bytes.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

// The header is optional so that a message without one stays distinguishable from one with a
// zeroed header; the conversion refuses the former.
const MessageTable& NodeCreateRequest::table() {
    static const MessageTable t("NodeCreateRequest", field<&NodeCreateRequest::header>(1, "header"),
                                field<&NodeCreateRequest::body>(2, "body"));
    return t;
}

// stream_index has number 3 here but 4 in RecordCreateRequest, where properties take 3, so the two
// tables are not interchangeable.
const MessageTable& EdgeCreateRequest::table() {
    static const MessageTable t("EdgeCreateRequest", field<&EdgeCreateRequest::header>(1, "header"),
                                field<&EdgeCreateRequest::body>(2, "body"),
                                field<&EdgeCreateRequest::stream_index>(3, "stream_index"));
    return t;
}

// The floats travel as one raw byte field, which is why a length that is not whole floats gets
// through decoding and is tested in convert_vector_blob_request.
const MessageTable& VectorBlobCreateRequest::table() {
    static const MessageTable t("VectorBlobCreateRequest", field<&VectorBlobCreateRequest::header>(1, "header"),
                                field<&VectorBlobCreateRequest::body>(2, "body"),
                                field<&VectorBlobCreateRequest::vector_le_f32>(3, "vector_le_f32"));
    return t;
}

const MessageTable& RecordCreateRequest::table() {
    static const MessageTable t("RecordCreateRequest", field<&RecordCreateRequest::header>(1, "header"),
                                field<&RecordCreateRequest::body>(2, "body"),
                                field<&RecordCreateRequest::properties>(3, "properties"),
                                field<&RecordCreateRequest::stream_index>(4, "stream_index"));
    return t;
}

const MessageTable& BulkEmbeddingItem::table() {
    static const MessageTable t("BulkEmbeddingItem", field<&BulkEmbeddingItem::target_rid>(1, "target_rid"),
                                field<&BulkEmbeddingItem::vector>(2, "vector"));
    return t;
}

const MessageTable& BulkInsertResponse::table() {
    static const MessageTable t("BulkInsertResponse", field<&BulkInsertResponse::inserted>(1, "inserted"),
                                field<&BulkInsertResponse::acknowledged>(2, "acknowledged"));
    return t;
}

const MessageTable& InsertStreamAck::table() {
    static const MessageTable t("InsertStreamAck", field<&InsertStreamAck::seq>(1, "seq"),
                                field<&InsertStreamAck::rid>(2, "rid"));
    return t;
}

const MessageTable& BulkCreateFailure::table() {
    static const MessageTable t("BulkCreateFailure", field<&BulkCreateFailure::index>(1, "index"),
                                field<&BulkCreateFailure::error>(2, "error"));
    return t;
}

// failures nests BulkCreateFailure messages, so a change to that table also changes this reply.
const MessageTable& BulkCreateResponse::table() {
    static const MessageTable t("BulkCreateResponse", field<&BulkCreateResponse::created>(1, "created"),
                                field<&BulkCreateResponse::rids>(2, "rids"),
                                field<&BulkCreateResponse::failures>(3, "failures"),
                                field<&BulkCreateResponse::elapsed_micros>(4, "elapsed_micros"));
    return t;
}

// The header is only read, while the body is taken by value and moved on. Callers should move
// their body in to avoid a copy; after a refusal it is gone.
Converted<RecordInput> convert_record_input(const std::optional<wire::RecordHeaderMsg>& header, Bytes body) {
    auto converted = convert_record_header(header);
    if (!converted) return std::unexpected(std::move(converted).error());
    return RecordInput{*converted, std::move(body)};
}

// Taking the request by value lets the body and properties be moved out. The header is checked
// first, so a request with both a bad kind and an empty property key reports the kind.
// stream_index is not passed on.
Converted<engine::CreateRecordInput> convert_record_create_request(RecordCreateRequest request) {
    auto header = convert_record_header(request.header);
    if (!header) return std::unexpected(std::move(header).error());
    auto properties = convert_properties(std::move(request.properties));
    if (!properties) return std::unexpected(std::move(properties).error());
    return engine::CreateRecordInput{
        .body = std::move(request.body), .properties = std::move(*properties), .header = *header};
}

Converted<VectorBlobInput> convert_vector_blob_request(VectorBlobCreateRequest request) {
    auto header = convert_record_header(request.header);
    if (!header) return std::unexpected(std::move(header).error());
    // A reference into request, still valid after request.body is moved below because that is a
    // different member.
    const Bytes& raw = request.vector_le_f32;
    // Must come before the division: 10 bytes would otherwise give 2 floats and silently lose the
    // last 2 bytes. 12 bytes give 3 floats.
    if (raw.size() % 4 != 0) return std::unexpected("vector_le_f32 length must be a multiple of 4");
    std::vector<float> vector(raw.size() / 4);
    // Reinterprets the bits without numeric conversion, so NaN and infinity also pass. Bytes 00 00
    // 80 3f read as 0x3f800000, which is 1.0.
    for (size_t k = 0; k < vector.size(); ++k) vector[k] = std::bit_cast<float>(get_u32(raw, 4 * k));
    return VectorBlobInput{*header, std::move(request.body), std::move(vector)};
}

EmbeddingInput convert_embedding_item(BulkEmbeddingItem item) {
    return EmbeddingInput{Rid(item.target_rid), std::move(item.vector)};
}

BulkInsertResponse bulk_insert_reply(uint64_t inserted) {
    return BulkInsertResponse{inserted, inserted};
}

// The number is taken before the outcome is looked at, so successes use up positions too. For
// created, refused, created, rids holds two entries and the one failure has index 1. Skipping the
// call for an item would shift the index of later failures.
void BulkCreateCollector::add(const Result<Rid>& created) {
    uint64_t index = next_index_++;
    if (created)
        outcome_.rids.push_back(*created);
    else
        outcome_.failures.push_back(engine::BulkCreateRefusal{index, created.error().display()});
}

// Call once, after the last add: the outcome is moved out and the item counter is not reset, so a
// collector cannot serve a second stream. The explicit move is needed because outcome_ is a
// member, which a plain return would copy.
BulkCreateOutcome BulkCreateCollector::finish(std::chrono::nanoseconds elapsed) {
    outcome_.elapsed_micros = elapsed_micros(elapsed);
    return std::move(outcome_);
}

// Refused items do not count as created: 3 items with 1 refusal give created 2, two rids and one
// failure. Rids keep creation order but carry no item index; a client finds the gaps through the
// failure indexes.
BulkCreateResponse bulk_create_reply(BulkCreateOutcome outcome) {
    BulkCreateResponse r;
    r.created = outcome.rids.size();
    r.rids.reserve(outcome.rids.size());
    for (Rid rid : outcome.rids) r.rids.push_back(rid.raw());
    r.failures.reserve(outcome.failures.size());
    // The reference must stay non-const, or the move of the message would quietly become a copy.
    for (auto& failure : outcome.failures)
        r.failures.push_back(BulkCreateFailure{failure.index, std::move(failure.message)});
    r.elapsed_micros = outcome.elapsed_micros;
    return r;
}

// The accepted count becomes applied. The rejected rids are copied before returning, so the span
// need only live for the call.
BatchResponse attach_embeddings_reply(uint64_t accepted, std::span<const Rid> rejected) {
    return BatchResponse{accepted, raw_rids(rejected)};
}

}  // namespace orvanel::api
