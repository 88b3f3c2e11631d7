// The CreateRecord request of the server benchmarks: a Node with a 100-byte body, or, without a
// header, one that the handler's conversion refuses before the engine is called.
#pragma once

#include <cstdint>
#include <vector>

#include "api/record.h"
#include "wire/codec.h"

namespace orvanel::bench {

inline std::vector<uint8_t> create_request(uint64_t i, bool with_header = true) {
    api::CreateRequest r;
    if (with_header) {
        r.header = wire::RecordHeaderMsg{};
        r.header->kind = 1;
        r.header->valid_at = static_cast<int64_t>(i);
        r.header->invalid_at = INT64_MAX;
    }
    r.body.assign(100, static_cast<uint8_t>(i));
    return wire::encode(r);
}

}  // namespace orvanel::bench
