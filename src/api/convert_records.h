// Conversions of the record requests (CreateRecord, CountRecords, DeleteByProperty,
// TombstoneAtBatch) into the values that the engine operations take.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/common.h"
#include "api/record.h"
#include "core/properties.h"
#include "core/record.h"
#include "engine/values.h"

namespace orvanel::api {

using engine::PropertyFilter;
using engine::CountQuery;
using engine::DeleteByPropertyQuery;
using engine::CreateRecordInput;
using engine::TombstoneItem;

// Refusals in order: "bad kind <kind>", then the filter's.
Converted<CountQuery> convert_count_records_request(CountRecordsRequest request);
// "CountFilter.property_key must not be empty", "CountFilter.property_value is required",
// "PropertyValue.v oneof was not set on the wire".
Converted<PropertyFilter> convert_count_filter(CountFilter filter);
// "bad kind <kind>", then "property_name must not be empty".
Converted<DeleteByPropertyQuery> convert_delete_by_property_request(DeleteByPropertyRequest request);
// Items in request order, unchecked: repeated rids and any time pass.
std::vector<TombstoneItem> convert_tombstone_at_batch_request(TombstoneAtBatchRequest request);
// The one header conversion of every record write: "header required", then "bad kind <kind>"
// (the unsigned 32-bit value); schema_ver keeps its low 16 bits and flags its low 8, without a
// range test; rid, times and episode_id pass as sent.
Converted<RecordHeader> convert_record_header(const std::optional<wire::RecordHeaderMsg>& header);
// The header's refusals, then the first property refusal; session_id and durability are dropped.
Converted<CreateRecordInput> convert_create_request(CreateRequest request);

}  // namespace orvanel::api
