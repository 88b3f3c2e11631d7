// Conversions of the search requests (Traverse, AnnSearch, FindByProperty) into the queries
// that the engine operations take. An as-of time of 0 (or absent) means the latest state here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/common.h"
#include "api/record_query.h"
#include "core/ids.h"
#include "core/record.h"

namespace orvanel::api {

using engine::TraversalQuery;
using engine::AnnMetadataFilter;
using engine::AnnExpansion;
using engine::AnnQuery;
using engine::TimeScope;
using engine::FindByPropertyQuery;

// Refuses nothing. Non-empty discriminants replace edge_types by their decimal texts.
TraversalQuery convert_traversal_request(TraversalRequest request);

// Refuses a query with a NaN or infinite component ("vector component <i> is not finite");
// a metadata schema_ver keeps its low 16 bits.
Converted<AnnQuery> convert_ann_request(AnnRequest request);

// Refusals in order: "bad kind <kind>", "property_name must not be empty", then an overlap
// whose from is above its to: "TimeRangeFilter.overlap: from_micros (<from>) must be <=
// to_micros (<to>)".
Converted<FindByPropertyQuery> convert_find_by_property_request(FindByPropertyRequest request);

}  // namespace orvanel::api
