// Decoding and encoding of messages declared by tables (table.h): the one parser and the one
// writer of every message of the wire layer and of the request and reply messages above it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "wire/decode_error.h"
#include "wire/table.h"

namespace orvanel::wire {

using DecodeResult = std::expected<void, MessageDecodeError>;

// Decodes `bytes`, exactly one message, into `msg` with the top-level depth budget; fields
// merge into what msg already holds. On failure msg may be partly filled: drop it.
DecodeResult decode_into(const MessageTable& table, void* msg, std::span<const uint8_t> bytes);

template <WireMessage M>
std::expected<M, MessageDecodeError> decode(std::span<const uint8_t> bytes) {
    M msg{};
    auto r = decode_into(M::table(), &msg, bytes);
    if (!r) return std::unexpected(std::move(r).error());
    return msg;
}
template <WireMessage M>
std::expected<M, MessageDecodeError> decode(std::string_view bytes) {
    return decode<M>(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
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

// Bytes that encode_field writes for msg as field `number`.
template <WireMessage M>
size_t field_len(uint32_t number, const M& msg) {
    size_t n = encoded_len(msg);
    return varint_len(make_key(number, WireType::LengthDelimited)) + varint_len(n) + n;
}

}  // namespace orvanel::wire
