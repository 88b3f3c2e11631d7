// The 20,000-update two-client trace that the JavaScript library writes at bench build:
// a u32 count, then each update as a u32 length and its bytes.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/bytes.h"

namespace orvanel::bench {

inline const std::vector<std::vector<uint8_t>>& ydoc_trace() {
    static const auto updates = [] {
        std::ifstream f(YDOC_TRACE_FILE, std::ios::binary);
        std::vector<uint8_t> buf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<std::vector<uint8_t>> out;
        size_t p = 4;
        for (uint32_t i = 0, n = buf.size() >= 4 ? get_u32(buf, 0) : 0; i < n; ++i) {
            const uint32_t len = get_u32(buf, p);
            out.emplace_back(buf.begin() + static_cast<ptrdiff_t>(p + 4),
                             buf.begin() + static_cast<ptrdiff_t>(p + 4 + len));
            p += 4 + len;
        }
        return out;
    }();
    return updates;
}

}  // namespace orvanel::bench
