// Requests, replies and conversions of the record RPCs (LookupByRid, CreateRecord,
// UpdateRecord, DeleteRecord, CountRecords), with the rules that fill the replies. CreateRecord
// answers with the shared CreateRecordResponse and the writes with the shared WriteAck;
// LookupByRid's reply is wire::GraphRecord.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api/common.h"
#include "core/properties.h"
#include "core/record.h"
#include "engine/values.h"
#include "wire/messages.h"

namespace orvanel::api {

// ---- messages ------------------------------------------------------------------------

struct RidRequest {
    uint64_t rid = 0;
    int64_t as_of_micros = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const RidRequest&, const RidRequest&) = default;
};

// CreateRecord's request and the item of BulkInsert's stream.
struct CreateRequest {
    std::optional<wire::RecordHeaderMsg> header;
    Bytes body;
    std::vector<wire::Property> properties;  // field 4
    int32_t durability = 0;                  // field 20
    Bytes session_id;                        // field 21
    uint64_t fencing_token = 0;              // field 22, 0 = none
    static const wire::MessageTable& table();
    friend bool operator==(const CreateRequest&, const CreateRequest&) = default;
};

struct UpdateRequest {
    uint64_t rid = 0;
    Bytes body;
    static const wire::MessageTable& table();
    friend bool operator==(const UpdateRequest&, const UpdateRequest&) = default;
};

struct DeleteRequest {
    uint64_t rid = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const DeleteRequest&, const DeleteRequest&) = default;
};

struct CountFilter {
    std::string property_key;
    std::optional<wire::PropertyValue> property_value;  // absent, present without a member, or set
    static const wire::MessageTable& table();
    friend bool operator==(const CountFilter&, const CountFilter&) = default;
};

struct CountRecordsRequest {
    uint32_t kind = 0;
    int64_t as_of_micros = 0;
    std::optional<CountFilter> filter;
    static const wire::MessageTable& table();
    friend bool operator==(const CountRecordsRequest&, const CountRecordsRequest&) = default;
};

struct CountRecordsResponse {
    uint64_t count = 0;
    uint64_t elapsed_micros = 0;
    int32_t source = 0;
    static const wire::MessageTable& table();
    friend bool operator==(const CountRecordsResponse&, const CountRecordsResponse&) = default;
};

// ---- engine values ---------------------------------------------------------------------

using engine::CountQuery;
using engine::CountSource;
using CountOutcome = engine::CountResult;
using engine::CreateRecordInput;
using engine::PropertyFilter;
using engine::StoredRecord;

// ---- conversions -----------------------------------------------------------------------

// Refusals in order: "bad kind <kind>", then the filter's.
Converted<CountQuery> convert_count_records_request(CountRecordsRequest request);
// "CountFilter.property_key must not be empty", "CountFilter.property_value is required",
// "PropertyValue.v oneof was not set on the wire".
Converted<PropertyFilter> convert_count_filter(CountFilter filter);
// The header's refusals, then the first property refusal; session_id and durability are dropped.
Converted<CreateRecordInput> convert_create_request(CreateRequest request);

// ---- filling rules ---------------------------------------------------------------------

// LookupByRid: as-of 0 means the latest state. A record that is absent or not visible at the
// as-of time gives the NotFound text "rid <rid>".
std::expected<wire::GraphRecord, std::string> lookup_by_rid_reply(uint64_t rid, int64_t as_of,
                                                                  const StoredRecord* record);

CountRecordsResponse count_records_reply(const CountOutcome& outcome);

}  // namespace orvanel::api
