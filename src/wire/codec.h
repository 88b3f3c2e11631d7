// Decoding and encoding of messages declared by tables (table.h): the one parser and the one
// writer of every message of the wire layer and of the request and reply messages above it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "wire/decode_error.h"
#include "wire/table.h"

namespace orvanel::wire {

using DecodeResult = std::expected<void, MessageDecodeError>;

// The decode budget: what one message may decode to, counted as the in-memory size of every
// element of its repeated fields plus the bytes of its strings and byte fields. Frame limits
// bound wire bytes only, and an element of two wire bytes can cost ~80 bytes of objects; the
// budget keeps decoded memory a small multiple of the wire size. A message's repeated elements
// are counted and charged when the message begins, so one that would pass the budget fails
// with "decoded size exceeds N bytes" before that memory is allocated.
inline constexpr uint64_t kDecodeBudgetPerWireByte = 8;
inline constexpr uint64_t kDecodeBudgetBase = uint64_t{1} << 20;
inline constexpr uint64_t kUnboundedDecode = UINT64_MAX;
constexpr uint64_t decode_budget(size_t wire_size) {
    return kDecodeBudgetPerWireByte * wire_size + kDecodeBudgetBase;
}

// Decodes `bytes`, exactly one message, into `msg` with the top-level depth budget and the
// given decode budget; fields merge into what msg already holds. On failure msg may be
// partly filled: drop it. On success `decoded_size`, when given, receives what the decode took
// of its budget.
DecodeResult decode_into(const MessageTable& table, void* msg, std::span<const uint8_t> bytes, uint64_t budget,
                         uint64_t* decoded_size = nullptr);

// What decoding `bytes` into a message of `table` within `budget` allocates, as its heap holds it
// (heap_block_bytes: each block with its header and rounding), up to where the budget stops the
// decode; never less than what the decode counts of its budget. Found by a walk that allocates
// nothing. Where the walk cannot tell what the decode does
// (bytes that do not decode as they lie, a group, a singular text, byte string or message given
// twice, which replaces or merges),
// nullopt: the budget alone bounds that decode.
std::optional<uint64_t> decoded_heap_bytes(const MessageTable& table, std::span<const uint8_t> bytes, uint64_t budget);

// One message within decode_budget(bytes.size()): what every message from outside takes.
// `decoded_size` as for decode_into.
template <WireMessage M>
std::expected<M, MessageDecodeError> decode(std::span<const uint8_t> bytes, uint64_t* decoded_size = nullptr) {
    M msg{};
    auto r = decode_into(M::table(), &msg, bytes, decode_budget(bytes.size()), decoded_size);
    if (!r) return std::unexpected(std::move(r).error());
    return msg;
}
template <WireMessage M>
std::expected<M, MessageDecodeError> decode(std::string_view bytes) {
    return decode<M>(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Without a decode budget: only for bytes this server wrote itself, which were bounded when
// they arrived and must stay readable whatever their shape.
template <WireMessage M>
std::expected<M, MessageDecodeError> decode_unbounded(std::span<const uint8_t> bytes) {
    M msg{};
    auto r = decode_into(M::table(), &msg, bytes, kUnboundedDecode);
    if (!r) return std::unexpected(std::move(r).error());
    return msg;
}

// Size of the message's fields, without any key or length prefix of its own.
template <WireMessage M>
size_t encoded_len(const M& msg) {
    SizeCache cache;
    return fields_len(M::table(), &msg, cache);
}

// Appends the message's encoding (no length prefix) to out.
template <WireMessage M>
void encode_to(const M& msg, std::vector<uint8_t>& out) {
    SizeCache cache;
    size_t n = fields_len(M::table(), &msg, cache);
    size_t at = out.size();
    out.resize(at + n);
    write_fields(M::table(), &msg, out.data() + at, cache);
}

template <WireMessage M>
std::vector<uint8_t> encode(const M& msg) {
    std::vector<uint8_t> out;
    encode_to(msg, out);
    return out;
}

// Appends msg as field `number` of an enclosing message: key, length, then the fields.
template <WireMessage M>
void encode_field(uint32_t number, const M& msg, std::vector<uint8_t>& out) {
    SizeCache cache;
    size_t n = fields_len(M::table(), &msg, cache);
    uint32_t key = make_key(number, WireType::LengthDelimited);
    size_t at = out.size();
    out.resize(at + varint_len(key) + varint_len(n) + n);
    uint8_t* p = put_varint(out.data() + at, key);
    p = put_varint(p, n);
    write_fields(M::table(), &msg, p, cache);
}

}  // namespace orvanel::wire
