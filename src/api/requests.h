// Every request message of orvanel.v1 and its decoder.
#pragma once

#include <expected>
#include <span>

#include "api/requests_coord.h"
#include "api/requests_docs.h"
#include "api/requests_episodes.h"
#include "api/requests_records.h"
#include "api/requests_search.h"
#include "wire/codec.h"
#include "wire/messages.h"

namespace orvanel::api {

// Decodes one request frame, or one stream item, into M from absent values.
template <typename M>
std::expected<M, wire::MessageDecodeError> decode_request(std::span<const uint8_t> bytes) {
    return wire::decode<M>(bytes);
}

}  // namespace orvanel::api
