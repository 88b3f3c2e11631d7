// The bytes of a text, for bodies and payloads written by tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvanel::testing {

inline std::vector<uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace orvanel::testing
