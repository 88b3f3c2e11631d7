// Requests and conversions of the tombstone and delete RPCs (TombstoneAt, TombstoneAtBatch,
// TombstoneVectorBlob, DeleteByProperty, TruncateKind), with the rule that fills the batch
// reply. They answer with the shared WriteAck, BatchResponse and CreateRecordResponse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "api/common.h"
#include "core/ids.h"
#include "engine/values.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

struct TombstoneAtRequest {
    uint64_t rid = 0;
    int64_t invalid_at_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const TombstoneAtRequest&, const TombstoneAtRequest&) = default;
};

struct TombstoneAtBatchItem {
    uint64_t rid = 0;
    int64_t invalid_at_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const TombstoneAtBatchItem&, const TombstoneAtBatchItem&) = default;
};

struct TombstoneAtBatchRequest {
    std::vector<TombstoneAtBatchItem> items;
    static const wire::MessageTable& table();
    friend bool operator==(const TombstoneAtBatchRequest&, const TombstoneAtBatchRequest&) = default;
};

// TombstoneVectorBlob's request.
struct VectorBlobRid {
    uint64_t rid = 0;
    int64_t as_of_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const VectorBlobRid&, const VectorBlobRid&) = default;
};

struct DeleteByPropertyRequest {
    uint32_t kind = 0;
    std::string property_name;
    std::string property_value;
    static const wire::MessageTable& table();
    friend bool operator==(const DeleteByPropertyRequest&, const DeleteByPropertyRequest&) = default;
};

struct TruncateKindRequest {
    uint32_t kind = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const TruncateKindRequest&, const TruncateKindRequest&) = default;
};

// TruncateKind and DeleteByProperty.
struct DeletedCountResponse {
    uint64_t deleted = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const DeletedCountResponse&, const DeletedCountResponse&) = default;
};

// ---- conversions -----------------------------------------------------------------------

using engine::DeleteByPropertyQuery;
using engine::TombstoneItem;

// "bad kind <kind>", then "property_name must not be empty".
Converted<DeleteByPropertyQuery> convert_delete_by_property_request(DeleteByPropertyRequest request);
// Items in request order, unchecked: repeated rids and any time pass.
std::vector<TombstoneItem> convert_tombstone_at_batch_request(TombstoneAtBatchRequest request);

// ---- filling rules ---------------------------------------------------------------------

// TombstoneAtBatch: applied = items in the request minus rejected rids, never below 0.
BatchResponse tombstone_batch_reply(size_t item_count, std::span<const Rid> rejected);

}  // namespace orvanel::api
