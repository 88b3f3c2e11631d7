// Tables and filling rules of the collaborative-document RPCs.
#include "api/ydoc.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

// Holds the wire tables of the collaborative-document messages and builds two replies: the
// acknowledgement of an applied update and the answer to a get. Both functions only arrange values
// the caller already has; they read no document and can't report a failure of their own. The
// acknowledgement carries its details as text, while the get reply has a typed field for each
// value.
const MessageTable& YDocGetRequest::table() {
    static const MessageTable t("YDocGetRequest", field<&YDocGetRequest::doc_id>(1, "doc_id"),
                                field<&YDocGetRequest::session_id>(2, "session_id"));
    return t;
}

const MessageTable& YDocApplyUpdateRequest::table() {
    static const MessageTable t("YDocApplyUpdateRequest", field<&YDocApplyUpdateRequest::doc_id>(1, "doc_id"),
                                field<&YDocApplyUpdateRequest::client_id>(2, "client_id"),
                                field<&YDocApplyUpdateRequest::update>(3, "update"),
                                field<&YDocApplyUpdateRequest::session_id>(4, "session_id"));
    return t;
}

const MessageTable& YDocSubscribeRequest::table() {
    static const MessageTable t("YDocSubscribeRequest", field<&YDocSubscribeRequest::doc_id>(1, "doc_id"),
                                field<&YDocSubscribeRequest::session_id>(2, "session_id"));
    return t;
}

const MessageTable& YDocGetResponse::table() {
    static const MessageTable t("YDocGetResponse", field<&YDocGetResponse::doc_id>(1, "doc_id"),
                                field<&YDocGetResponse::state_update>(2, "state_update"),
                                field<&YDocGetResponse::update_count>(3, "update_count"),
                                field<&YDocGetResponse::latest_blob_time_micros>(4, "latest_blob_time_micros"));
    return t;
}

// The update bytes are tag 4 here because update_seq takes tag 3, which is where
// YDocApplyUpdateRequest has them; doc_id and client_id share their tags in both.
const MessageTable& YDocUpdateEvent::table() {
    static const MessageTable t("YDocUpdateEvent", field<&YDocUpdateEvent::doc_id>(1, "doc_id"),
                                field<&YDocUpdateEvent::client_id>(2, "client_id"),
                                field<&YDocUpdateEvent::update_seq>(3, "update_seq"),
                                field<&YDocUpdateEvent::update>(4, "update"),
                                field<&YDocUpdateEvent::published_at_micros>(5, "published_at_micros"));
    return t;
}

// The blob id, sequence number and size have no fields of their own in the reply, so a client can
// get them only from this text. With update_seq 7 and state_vector_bytes 42 it ends in "
// update_seq=7 state_vector_bytes=42"; the leading spaces separate the parts, so changing the
// wording or order affects anyone who parses it.
WriteAck ydoc_apply_update_ack(U128 blob_ulid, uint64_t update_seq, uint64_t state_vector_bytes) {
    std::string text = "ydoc_apply_update: blob_ulid=" + u128_hex32(blob_ulid);
    text += " update_seq=" + std::to_string(update_seq);
    text += " state_vector_bytes=" + std::to_string(state_vector_bytes);
    return WriteAck{true, std::move(text)};
}

// Takes both byte buffers by value and moves them on, so a caller that passes temporaries or moves
// its own avoids copying the document state. The last two arguments are both uint64_t and filled
// by position: swapping them still compiles.
YDocGetResponse ydoc_get_reply(Bytes doc_id, Bytes state_update, uint64_t update_count,
                               uint64_t latest_blob_time_micros) {
    return YDocGetResponse{std::move(doc_id), std::move(state_update), update_count, latest_blob_time_micros};
}

}  // namespace orvanel::api
