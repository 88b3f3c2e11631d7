// A Node's UUID as the index steps, the boot scan and the endpoint log's rewrite read it from a
// body: the value of its "id" property.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/properties.h"
#include "store/record_frame.h"

namespace orvanel::engine {

// The store's text of a Node's UUID: the value of its "id" property, when it holds a text. A
// key given more than once takes its last value, as every reader of the blob sees it.
std::string_view node_uuid_of(std::span<const TypedProperty> properties);

// The UUID a stored Node body carries (as node_uuid_of reads it); empty for other kinds.
std::string node_uuid_of_stored(const store::RawRecord& record);

}  // namespace orvanel::engine
