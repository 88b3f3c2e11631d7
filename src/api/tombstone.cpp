// Tables, conversions and the batch rule of the tombstone and delete RPCs.
#include "api/tombstone.h"

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

// Holds the wire tables of the tombstone and delete messages and turns two of the requests into
// engine values. A delete-by-property request is checked and may fail with a text error, while a
// tombstone batch is converted item by item and can't be refused here. After the batch has run,
// tombstone_batch_reply combines the item count with the rejected rids to fill the response.
const MessageTable& TombstoneAtRequest::table() {
    static const MessageTable t("TombstoneAtRequest", field<&TombstoneAtRequest::rid>(1, "rid"),
                                field<&TombstoneAtRequest::invalid_at_micros>(2, "invalid_at_micros"));
    return t;
}

const MessageTable& TombstoneAtBatchItem::table() {
    static const MessageTable t("TombstoneAtBatchItem", field<&TombstoneAtBatchItem::rid>(1, "rid"),
                                field<&TombstoneAtBatchItem::invalid_at_micros>(2, "invalid_at_micros"));
    return t;
}

const MessageTable& TombstoneAtBatchRequest::table() {
    static const MessageTable t("TombstoneAtBatchRequest", field<&TombstoneAtBatchRequest::items>(1, "items"));
    return t;
}

const MessageTable& DeleteByPropertyRequest::table() {
    static const MessageTable t("DeleteByPropertyRequest", field<&DeleteByPropertyRequest::kind>(1, "kind"),
                                field<&DeleteByPropertyRequest::property_name>(2, "property_name"),
                                field<&DeleteByPropertyRequest::property_value>(3, "property_value"));
    return t;
}

const MessageTable& VectorBlobRid::table() {
    static const MessageTable t("VectorBlobRid", field<&VectorBlobRid::rid>(1, "rid"),
                                field<&VectorBlobRid::as_of_micros>(2, "as_of_micros"));
    return t;
}

const MessageTable& TruncateKindRequest::table() {
    static const MessageTable t("TruncateKindRequest", field<&TruncateKindRequest::kind>(1, "kind"));
    return t;
}

const MessageTable& DeletedCountResponse::table() {
    static const MessageTable t("DeletedCountResponse", field<&DeletedCountResponse::deleted>(1, "deleted"));
    return t;
}

Converted<DeleteByPropertyQuery> convert_delete_by_property_request(DeleteByPropertyRequest request) {
    auto kind = record_kind_from_wire(request.kind);
    // The kind is checked first, so a request with both a bad kind and an empty name reports only
    // the kind.
    if (!kind) return std::unexpected(std::move(kind).error());
    if (request.property_name.empty()) return std::unexpected("property_name must not be empty");
    // property_value isn't checked, so an empty one passes through. The request was taken by
    // value, which lets both strings be moved out; kind comes last in the query though it is first
    // in the request.
    return DeleteByPropertyQuery{std::move(request.property_name), std::move(request.property_value), *kind};
}

std::vector<TombstoneItem> convert_tombstone_at_batch_request(TombstoneAtBatchRequest request) {
    std::vector<TombstoneItem> items;
    items.reserve(request.items.size());
    for (const TombstoneAtBatchItem& item : request.items) {
        // Wraps the raw number in Rid; one output per input keeps the result's size equal to the
        // item count.
        items.push_back(TombstoneItem{Rid{item.rid}, item.invalid_at_micros});
    }
    return items;
}

BatchResponse tombstone_batch_reply(size_t item_count, std::span<const Rid> rejected) {
    // The comparison guards the unsigned subtraction: 5 items with 2 rejected give 3, while 2
    // items with 3 rejected give 0 instead of wrapping to a huge count.
    uint64_t applied = item_count > rejected.size() ? item_count - rejected.size() : 0;
    return BatchResponse{applied, raw_rids(rejected)};
}

}  // namespace orvanel::api
