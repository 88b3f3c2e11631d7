// Reading a Node's UUID from its properties or its stored body.
#include "engine/file/upkeep/node_uuid.h"

#include <ranges>
#include <variant>

#include "wire/property_blob.h"

namespace orvanel::engine {

std::string_view node_uuid_of(std::span<const TypedProperty> properties) {
    for (const TypedProperty& p : std::views::reverse(properties)) {
        if (p.key != "id") continue;
        const auto* text = std::get_if<std::string>(&p.value);
        // The last "id" decides alone: if it holds no text the result is empty, even when an
        // earlier one did. The view points into `properties`, which must outlive it.
        return text ? std::string_view(*text) : std::string_view();
    }
    return {};
}

std::string node_uuid_of_stored(const store::RawRecord& record) {
    if (record.header.kind != RecordKind::Node || !wire::has_property_blob(record.body)) return {};
    auto decoded = wire::decode_typed_properties(record.body);
    if (!decoded) return {};
    // Copied because the view points into `decoded`, which ends with this call.
    return std::string(node_uuid_of(decoded->properties.entries));
}

}  // namespace orvanel::engine
