// StoredRecord: a record as read back: its header, its client body and its typed properties.
#pragma once

#include <vector>

#include "core/properties.h"
#include "core/record.h"

namespace orvanel::engine {

struct StoredRecord {
    RecordHeader header;
    Bytes body;                             // the client's body, without the property blob
    std::vector<TypedProperty> properties;  // stored order; empty without a blob
    friend bool operator==(const StoredRecord&, const StoredRecord&) = default;
};

}  // namespace orvanel::engine
