// Counting the records of one kind: the per-kind counter for the plain live count, a scan of
// the record index for a count at a time or with a property filter.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.h"
#include "core/record.h"
#include "engine/file/database.h"
#include "engine/queries.h"
#include "engine/values.h"

namespace orvanel::engine {

// as_of 0 without a filter: the count store's counter (method 1). Anything else: the scan
// (method 2), whose error is returned unchanged.
Result<CountResult> count_records(Database& db, const CountQuery& query);

// The exact count: live index entries of `kind` visible at as_of (0 = the latest state) and,
// with a filter, carrying the typed property value. With a filter every counted candidate is
// read and decoded; the first read or decode error fails the count.
Result<uint64_t> count_records_scan(Database& db, RecordKind kind, int64_t as_of,
                                    const std::optional<PropertyFilter>& filter);

}  // namespace orvanel::engine
