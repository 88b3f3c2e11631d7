// Token buckets for the frames a client may send without asking anything of the server that
// it keeps (control frames, and resets of its own streams, each of which cost the server the
// call it opened): past its burst and rate a connection is ended rather than served.
#pragma once

#include <array>
#include <cstdint>

#include "transport/token_bucket.h"

namespace orvanel::transport {

class FloodGuard {
public:
    enum Kind : uint8_t { Ping, Settings, EmptyData, Reset, kKinds };

    FloodGuard(uint32_t burst, uint32_t per_second)
        : buckets_{TokenBucket(burst, per_second), TokenBucket(burst, per_second), TokenBucket(burst, per_second),
                   TokenBucket(burst, per_second)} {}

    // False once `kind` has run out of tokens.
    bool allow(Kind kind) { return buckets_[kind].allow(); }

private:
    std::array<TokenBucket, kKinds> buckets_;
};

}  // namespace orvanel::transport
