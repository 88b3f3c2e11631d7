/*
 * Computes a CRC-32 with zlib, piece by piece.
 */
#include "core/crc32.h"

#include <zlib.h>

#include <algorithm>

namespace orvanel {

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
    uLong c = crc;
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {  // zlib takes a 32-bit length
        // Pieces stay at or below 1 GiB so the length fits uInt; 2.5 GiB takes three calls, each
        // continuing from c.
        uInt n = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        c = ::crc32(c, p, n);
        p += n;
        left -= n;
    }
    return static_cast<uint32_t>(c);
}

uint32_t crc32(std::span<const uint8_t> bytes) {
    return crc32_update(0, bytes);
}

}  // namespace orvanel
