// CRC-32 (IEEE, reflected 0xEDB88320) as every index file checks it; zlib does the work.
#pragma once

#include <cstdint>
#include <span>

namespace orvanel {
uint32_t crc32(std::span<const uint8_t> bytes);
// Continues a running CRC: crc32_update(crc32(a), b) == crc32(a ++ b).
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);
}  // namespace orvanel
