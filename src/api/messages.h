// Every request and reply message of orvanel.v1, one header per RPC family, and the request
// decoder: what the service interface and the method tables take in one include. A caller
// that serves or builds one family's messages includes api/<family>.h instead.
#pragma once

#include <expected>
#include <span>

#include "api/admin.h"
#include "api/bulk.h"
#include "api/common.h"
#include "api/conflict.h"
#include "api/episode.h"
#include "api/feed.h"
#include "api/graph.h"
#include "api/intent.h"
#include "api/lease.h"
#include "api/record.h"
#include "api/record_query.h"
#include "api/session.h"
#include "api/tombstone.h"
#include "api/ydoc.h"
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
