// Property conversions over the wire layer's stored-property twins: the same checks and
// texts, handed out as refusal texts instead of Codec errors.
#include "api/convert_properties.h"

#include "wire/property_convert.h"

namespace orvanel::api {

namespace {
// Keeps only the text of a failed Result, so callers of these conversions can no longer tell one
// error kind from another. A value is moved out, not copied.
template <typename T>
Converted<T> as_refusal(Result<T> r) {
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}
}  // namespace

Converted<TypedValue> convert_property_value(wire::PropertyValue value) {
    return as_refusal(wire::convert_pb_property_value(std::move(value)));
}

Converted<TypedProperty> convert_property(wire::Property property) {
    return as_refusal(wire::convert_pb_property(std::move(property)));
}

Converted<std::vector<TypedProperty>> convert_properties(std::vector<wire::Property> properties) {
    std::vector<TypedProperty> out;
    out.reserve(properties.size());
    // The loop variable is a non-const reference so that each property can be moved from. On a
    // refusal the properties converted so far are discarded with the local list, and the caller
    // gets the text alone.
    for (auto& p : properties) {
        auto converted = convert_property(std::move(p));
        if (!converted) return std::unexpected(std::move(converted).error());
        out.push_back(std::move(*converted));
    }
    return out;
}

// The counterpart of convert_record_header, which narrows schema_ver and flags again on the way
// in. Values that started in a RecordHeader fit the wider fields, so nothing is lost in this
// direction.
wire::RecordHeaderMsg header_msg(const RecordHeader& h) {
    return wire::RecordHeaderMsg{
        .rid = h.rid.raw(),
        .valid_at = h.valid_at,
        .invalid_at = h.invalid_at,
        .episode_id = h.episode_id,
        .schema_ver = h.schema_ver,
        .kind = to_byte(h.kind),
        .flags = h.flags,
    };
}

std::vector<wire::Property> properties_to_proto(std::span<const TypedProperty> properties) {
    std::vector<wire::Property> out;
    out.reserve(properties.size());
    // The span is read-only, so each property is cloned and the stored ones stay as they are.
    for (const auto& p : properties) out.push_back(wire::clone_domain_property(p));
    return out;
}

wire::GraphRecord record_to_proto(const RecordHeader& header, std::span<const uint8_t> body,
                                  std::span<const TypedProperty> properties) {
    wire::GraphRecord out;
    out.header = header_msg(header);
    // The span does not own its bytes. Copying them lets the reply outlive the buffer that the
    // record was read from.
    out.body.assign(body.begin(), body.end());
    out.properties = properties_to_proto(properties);
    return out;
}

}  // namespace orvanel::api
