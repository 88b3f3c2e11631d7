// Requests and replies of the collaborative-document RPCs (YDocGet, YDocApplyUpdate,
// YDocSubscribe) and the rules that fill them. YDocApplyUpdate answers with the shared WriteAck;
// the doc_updated event it publishes is built in api/feed.h, which also reads the YDocSubscribe
// items out of the change feed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/common.h"
#include "core/u128.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

struct YDocGetRequest {
    Bytes doc_id;
    Bytes session_id;
    static const wire::MessageTable& table();
    friend bool operator==(const YDocGetRequest&, const YDocGetRequest&) = default;
};

struct YDocApplyUpdateRequest {
    Bytes doc_id;
    uint64_t client_id = 0;
    Bytes update;  // opaque here: only the handler reads the update
    Bytes session_id;
    static const wire::MessageTable& table();
    friend bool operator==(const YDocApplyUpdateRequest&, const YDocApplyUpdateRequest&) = default;
};

// The same fields as YDocGetRequest under its own name.
struct YDocSubscribeRequest {
    Bytes doc_id;
    Bytes session_id;
    static const wire::MessageTable& table();
    friend bool operator==(const YDocSubscribeRequest&, const YDocSubscribeRequest&) = default;
};

struct YDocGetResponse {
    Bytes doc_id;
    Bytes state_update;  // the whole state as one version-1 update
    uint64_t update_count = 0;
    uint64_t latest_blob_time_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const YDocGetResponse&, const YDocGetResponse&) = default;
};

// Item of YDocSubscribe and variant 7 of SubscribeEvent.
struct YDocUpdateEvent {
    Bytes doc_id;
    uint64_t client_id = 0;
    uint64_t update_seq = 0;
    Bytes update;
    uint64_t published_at_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const YDocUpdateEvent&, const YDocUpdateEvent&) = default;
};

// ---- filling rules ---------------------------------------------------------------------

// "ydoc_apply_update: blob_ulid=<32 hex digits> update_seq=<n> state_vector_bytes=<n>".
WriteAck ydoc_apply_update_ack(U128 blob_ulid, uint64_t update_seq, uint64_t state_vector_bytes);

YDocGetResponse ydoc_get_reply(Bytes doc_id, Bytes state_update, uint64_t update_count,
                               uint64_t latest_blob_time_micros);

}  // namespace orvanel::api
