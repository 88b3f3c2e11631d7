// Record request conversions: range and presence checks in the order the refusals rank.
#include "api/convert_records.h"

#include "api/convert_properties.h"

namespace orvanel::api {

Converted<CountQuery> convert_count_records_request(CountRecordsRequest request) {
    auto kind = record_kind_from_wire(request.kind);
    if (!kind) return std::unexpected(std::move(kind).error());
    // as_of passes as sent: a 0 stays 0 here, whereas the search conversions replace it with
    // kLatestAsOf.
    CountQuery out{.filter = std::nullopt, .as_of = request.as_of_micros, .kind = *kind};
    // Without a filter the query keeps nullopt. A filter that is present has to be complete,
    // because convert_count_filter refuses an empty key or a missing value.
    if (request.filter) {
        auto filter = convert_count_filter(std::move(*request.filter));
        if (!filter) return std::unexpected(std::move(filter).error());
        out.filter = std::move(*filter);
    }
    return out;
}

Converted<PropertyFilter> convert_count_filter(CountFilter filter) {
    if (filter.property_key.empty()) return std::unexpected("CountFilter.property_key must not be empty");
    // Has to precede the dereference below. A value that is present but has no member set passes
    // this test and is refused by convert_property_value instead.
    if (!filter.property_value) return std::unexpected("CountFilter.property_value is required");
    auto value = convert_property_value(std::move(*filter.property_value));
    if (!value) return std::unexpected(std::move(value).error());
    return PropertyFilter{std::move(filter.property_key), std::move(*value)};
}

Converted<DeleteByPropertyQuery> convert_delete_by_property_request(DeleteByPropertyRequest request) {
    auto kind = record_kind_from_wire(request.kind);
    // The kind is checked before the name, so a request with both wrong is answered with the
    // kind's refusal. The property value is handed on without a check.
    if (!kind) return std::unexpected(std::move(kind).error());
    if (request.property_name.empty()) return std::unexpected("property_name must not be empty");
    return DeleteByPropertyQuery{std::move(request.property_name), std::move(request.property_value), *kind};
}

// Returns a plain vector, not a Converted, because no item can be refused. The result has one
// entry for each request item, so positions in the two lists correspond.
std::vector<TombstoneItem> convert_tombstone_at_batch_request(TombstoneAtBatchRequest request) {
    std::vector<TombstoneItem> items;
    items.reserve(request.items.size());
    for (const TombstoneAtBatchItem& item : request.items) {
        items.push_back(TombstoneItem{Rid{item.rid}, item.invalid_at_micros});
    }
    return items;
}

Converted<RecordHeader> convert_record_header(const std::optional<wire::RecordHeaderMsg>& header) {
    if (!header) return std::unexpected("header required");
    const wire::RecordHeaderMsg& h = *header;
    auto kind = record_kind_from_wire(h.kind);
    if (!kind) return std::unexpected(std::move(kind).error());
    // The casts cut silently: a schema_ver of 65537 becomes 1, and flags of 0x1FF become 0xFF.
    // Only the kind has been checked by this point.
    return RecordHeader{
        .rid = Rid(h.rid),
        .valid_at = h.valid_at,
        .invalid_at = h.invalid_at,
        .episode_id = h.episode_id,
        .schema_ver = static_cast<uint16_t>(h.schema_ver),
        .kind = *kind,
        .flags = static_cast<uint8_t>(h.flags),
    };
}

Converted<CreateRecordInput> convert_create_request(CreateRequest request) {
    // The header comes first, so its refusal hides any property refusal. The body is moved only
    // once both have passed, and the fencing token is handed on unchecked.
    auto header = convert_record_header(request.header);
    if (!header) return std::unexpected(std::move(header).error());
    auto properties = convert_properties(std::move(request.properties));
    if (!properties) return std::unexpected(std::move(properties).error());
    return CreateRecordInput{
        .body = std::move(request.body),
        .properties = std::move(*properties),
        .header = *header,
        .fencing_token = request.fencing_token,
    };
}

}  // namespace orvanel::api
