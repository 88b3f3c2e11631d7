// Hand-built v1 updates for the ydoc tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ydoc/v1_coding.h"

namespace orvanel::ydoc::test {

// Appends varuints, strings and raw bytes in the order written.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u(uint64_t v) {
        put_varuint(b, v);
        return *this;
    }
    Bytes& raw(std::initializer_list<uint8_t> r) {
        b.insert(b.end(), r);
        return *this;
    }
    Bytes& str(std::string_view s) {
        u(s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    operator std::vector<uint8_t>() const { return b; }
};

// A section header: struct count, client, first clock.
inline Bytes section(Bytes b, uint64_t count, uint64_t client, uint64_t clock) {
    return b.u(count).u(client).u(clock);
}

// A text item under the root type "t" (no origins).
inline Bytes root_text(Bytes b, std::string_view text) {
    return b.raw({4, 1}).str("t").str(text);
}
// A text item whose left origin is `origin`.
inline Bytes text_after(Bytes b, uint64_t client, uint64_t clock, std::string_view text) {
    return b.raw({0x84}).u(client).u(clock).str(text);
}
inline Bytes gc(Bytes b, uint64_t len) {
    return b.raw({0}).u(len);
}
inline Bytes skip(Bytes b, uint64_t len) {
    return b.raw({10}).u(len);
}
inline Bytes no_deletes(Bytes b) {
    return b.u(0);
}

}  // namespace orvanel::ydoc::test
