// Every request message of orvanel.v1 and its decoder.
#pragma once

#include <expected>
#include <span>

#include "api/requests_coord.h"
#include "api/ydoc.h"
#include "api/requests_episodes.h"
#include "api/record.h"
#include "api/record_query.h"
#include "wire/codec.h"
#include "wire/messages.h"

namespace orvanel::api {

// Decodes one request frame, or one stream item, into M from absent values; `decoded_size` as
// for wire::decode.
template <typename M>
std::expected<M, wire::MessageDecodeError> decode_request(std::span<const uint8_t> bytes,
                                                          uint64_t* decoded_size = nullptr) {
    return wire::decode<M>(bytes, decoded_size);
}

}  // namespace orvanel::api
