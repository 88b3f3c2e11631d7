// Tables, conversions and filling rules of the record RPCs: range and presence checks in the
// order the refusals rank.
#include "api/record.h"

#include <string>

namespace orvanel::api {

using wire::field;
using wire::MessageTable;

// Describes the record messages to the wire codec and turns decoded requests into engine values. A
// count or create request goes through its convert function, which gives either the engine input
// or the text of the first refusal. The reply functions work the other way, from a stored record
// or a count result to a message. The tables are function-local statics, built once on first use
// and shared by later calls; the conversions keep no state between calls.
const MessageTable& RidRequest::table() {
    static const MessageTable t("RidRequest", field<&RidRequest::rid>(1, "rid"),
                                field<&RidRequest::as_of_micros>(2, "as_of_micros"));
    return t;
}

const MessageTable& DeleteRequest::table() {
    static const MessageTable t("DeleteRequest", field<&DeleteRequest::rid>(1, "rid"));
    return t;
}

const MessageTable& CreateRequest::table() {
    // Field numbers jump from 2 to 4 and from 4 to 20. They identify the fields on the wire, so
    // closing the gaps would break peers that use the present numbers.
    static const MessageTable t(
        "CreateRequest", field<&CreateRequest::header>(1, "header"), field<&CreateRequest::body>(2, "body"),
        field<&CreateRequest::properties>(4, "properties"), field<&CreateRequest::durability>(20, "durability"),
        field<&CreateRequest::session_id>(21, "session_id"), field<&CreateRequest::fencing_token>(22, "fencing_token"));
    return t;
}

const MessageTable& UpdateRequest::table() {
    static const MessageTable t("UpdateRequest", field<&UpdateRequest::rid>(1, "rid"),
                                field<&UpdateRequest::body>(2, "body"));
    return t;
}

const MessageTable& CountFilter::table() {
    static const MessageTable t("CountFilter", field<&CountFilter::property_key>(1, "property_key"),
                                field<&CountFilter::property_value>(2, "property_value"));
    return t;
}

const MessageTable& CountRecordsRequest::table() {
    static const MessageTable t("CountRecordsRequest", field<&CountRecordsRequest::kind>(1, "kind"),
                                field<&CountRecordsRequest::as_of_micros>(2, "as_of_micros"),
                                field<&CountRecordsRequest::filter>(3, "filter"));
    return t;
}

const MessageTable& CountRecordsResponse::table() {
    static const MessageTable t("CountRecordsResponse", field<&CountRecordsResponse::count>(1, "count"),
                                field<&CountRecordsResponse::elapsed_micros>(2, "elapsed_micros"),
                                field<&CountRecordsResponse::source>(3, "source"));
    return t;
}

Converted<CountQuery> convert_count_records_request(CountRecordsRequest request) {
    auto kind = record_kind_from_wire(request.kind);
    if (!kind) return std::unexpected(std::move(kind).error());
    // as_of goes through unchanged, 0 included; lookup_by_rid_reply, by contrast, replaces 0
    // itself.
    CountQuery out{.filter = std::nullopt, .as_of = request.as_of_micros, .kind = *kind};
    // Without a filter the query keeps nullopt. A filter that is sent must convert in full: a
    // refusal inside it refuses the whole count.
    if (request.filter) {
        auto filter = convert_count_filter(std::move(*request.filter));
        if (!filter) return std::unexpected(std::move(filter).error());
        out.filter = std::move(*filter);
    }
    return out;
}

Converted<PropertyFilter> convert_count_filter(CountFilter filter) {
    if (filter.property_key.empty()) return std::unexpected("CountFilter.property_key must not be empty");
    // Catches only a value that was not sent. One sent without a member passes here and is refused
    // by convert_property_value.
    if (!filter.property_value) return std::unexpected("CountFilter.property_value is required");
    auto value = convert_property_value(std::move(*filter.property_value));
    if (!value) return std::unexpected(std::move(value).error());
    return PropertyFilter{std::move(filter.property_key), std::move(*value)};
}

// Takes the request by value so that body and properties can be moved out. If both the header and
// a property are bad, the header's refusal is the one returned.
Converted<CreateRecordInput> convert_create_request(CreateRequest request) {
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

std::expected<wire::GraphRecord, std::string> lookup_by_rid_reply(uint64_t rid, int64_t as_of,
                                                                  const StoredRecord* record) {
    // Only 0 is replaced; a negative as_of is tested as given.
    int64_t t = as_of == 0 ? kOpenInvalidAt : as_of;
    // The null test must come first, since visible_at reads through the pointer. Both cases give
    // the same text, so a caller can't tell a missing record from an invisible one.
    if (!record || !record->header.visible_at(t)) return std::unexpected("rid " + std::to_string(rid));
    return record_to_proto(record->header, record->body, record->properties);
}

CountRecordsResponse count_records_reply(const CountOutcome& outcome) {
    return CountRecordsResponse{outcome.count, outcome.elapsed_micros, static_cast<int32_t>(outcome.source)};
}

}  // namespace orvanel::api
