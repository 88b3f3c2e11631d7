// The page buckets of a database's record store that hold index logs, fixed for the life of a
// data folder (their files are named by these numbers).
#pragma once

#include <cstdint>

namespace orvanel::page {

inline constexpr uint16_t kHnswNodeLogBucket = 9001;
inline constexpr uint16_t kRidUuidLogBucket = 9002;
inline constexpr uint16_t kPropertyLogBucket = 9101;
inline constexpr uint16_t kEdgeAdjLogBucket = 9201;

}  // namespace orvanel::page
