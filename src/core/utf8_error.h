// Where and how a byte string fails to be UTF-8, with the description that error texts carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanel {

struct Utf8Error {
    size_t valid_up_to = 0;            // bytes before the first bad sequence
    std::optional<uint8_t> error_len;  // length of the bad sequence; nullopt: input ends inside it

    // "invalid utf-8 sequence of {len} bytes from index {i}" or
    // "incomplete utf-8 byte sequence from index {i}".
    std::string description() const;
    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first UTF-8 error of `bytes` (the same rules as is_valid_utf8), or nullopt when valid.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

}  // namespace orvanel
