// The bytes of a text, for bodies and payloads written by tests, and the sizes they come in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvanel::testing {

inline constexpr size_t kMiB = size_t{1} << 20;

inline std::vector<uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace orvanel::testing
