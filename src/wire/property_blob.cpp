/*
 * Puts typed properties in front of a client's body and takes the two apart again. On the write
 * path build_stored_body measures the block, allocates the result once and fills it by pointer, so
 * the length functions and write_entry must agree byte for byte. On the read path split cuts the
 * bytes at the prefix, then decode_typed_properties passes the block through the generic decoder
 * and the property conversion. The block is written by hand but read through the PropertiesBlock
 * table, so a change to field numbers or kinds must be made in both.
 */
#include "wire/property_blob.h"

#include <cstring>

#include "core/bytes.h"
#include "wire/codec.h"
#include "wire/messages.h"
#include "wire/property_convert.h"

namespace orvanel::wire {
namespace {

// The block that the prefix announces, or nullopt-like empty result when there is no prefix.
struct Split {
    // False means that body is the whole of the stored bytes and block is empty.
    bool blob = false;
    std::span<const uint8_t> block;
    std::span<const uint8_t> body;
};

Result<Split> split(std::span<const uint8_t> stored) {
    if (!has_property_blob(stored)) return Split{false, {}, stored};
    // Four to seven bytes that begin with the magic are an error, not a plain body.
    if (stored.size() < kPropertyPrefixSize) return fail(EngineError::codec("property prefix: truncated len field"));
    uint64_t len = get_u32(stored, 4);
    // At least 8 bytes are present here, so the subtraction cannot wrap; 20 stored bytes allow a
    // block of up to 12.
    if (stored.size() - kPropertyPrefixSize < len)
        return fail(EngineError::codec("property prefix: declared length exceeds stored bytes"));
    return Split{true, stored.subspan(kPropertyPrefixSize, len), stored.subspan(kPropertyPrefixSize + len)};
}

// PropertyValue length of a domain value, as the generic encoder sizes it.
size_t value_len(const TypedValue& v) {
    // Zero, false and empty values are counted too, since a set oneof member is written whatever
    // its value. The string "abc" takes 1 key byte, 1 length byte and 3 of text, so 5.
    switch (value_type(v)) {
        case ValueType::String: {
            size_t n = std::get<std::string>(v).size();
            return 1 + varint_len(n) + n;
        }
        case ValueType::Int:
            return 1 + varint_len(zigzag_encode(std::get<int64_t>(v)));
        case ValueType::Float:
            return 9;
        case ValueType::Bool:
            return 2;
        case ValueType::Bytes: {
            size_t n = std::get<Bytes>(v).size();
            return 1 + varint_len(n) + n;
        }
        case ValueType::Null:
            return 2;
    }
    return 0;
}

// An empty key takes no bytes. Key "age" with Int 30 gives n = 5 and v = 2 (zigzag 60 fits one
// byte), so the entry is 5 + 1 + 1 + 2 = 9 bytes.
size_t entry_len(const TypedProperty& p) {
    size_t n = p.key.empty() ? 0 : 1 + varint_len(p.key.size()) + p.key.size();
    size_t v = value_len(p.value);
    return n + 1 + varint_len(v) + v;
}

// Writes with no bounds check and returns the position after the entry, so the caller must have
// sized the buffer with properties_block_encoded_len. The "age" entry above becomes 0A 09 0A 03 61
// 67 65 12 02 10 3C, 11 bytes with its own key and length.
uint8_t* write_entry(const TypedProperty& p, uint8_t* out) {
    out = put_varint(out, make_key(1, WireType::LengthDelimited));
    out = put_varint(out, entry_len(p));
    if (!p.key.empty()) {
        *out++ = make_key(1, WireType::LengthDelimited);
        out = put_varint(out, p.key.size());
        out = put_raw(out, p.key.data(), p.key.size());
    }
    *out++ = make_key(2, WireType::LengthDelimited);
    out = put_varint(out, value_len(p.value));
    switch (value_type(p.value)) {
        case ValueType::String: {
            const auto& s = std::get<std::string>(p.value);
            *out++ = make_key(1, WireType::LengthDelimited);
            out = put_varint(out, s.size());
            return put_raw(out, s.data(), s.size());
        }
        case ValueType::Int:
            *out++ = make_key(2, WireType::Varint);
            return put_varint(out, zigzag_encode(std::get<int64_t>(p.value)));
        case ValueType::Float: {
            *out++ = make_key(3, WireType::SixtyFourBit);
            uint64_t bits;
            double d = std::get<double>(p.value);
            // Copying the bits keeps -0.0 and NaN payloads exact.
            std::memcpy(&bits, &d, 8);
            return put_fixed64(out, bits);
        }
        case ValueType::Bool:
            *out++ = make_key(4, WireType::Varint);
            *out++ = std::get<bool>(p.value) ? 1 : 0;
            return out;
        case ValueType::Bytes: {
            const auto& b = std::get<Bytes>(p.value);
            *out++ = make_key(5, WireType::LengthDelimited);
            out = put_varint(out, b.size());
            return put_raw(out, b.data(), b.size());
        }
        case ValueType::Null:
            *out++ = make_key(6, WireType::LengthDelimited);
            *out++ = 0;
            return out;
    }
    return out;
}

}  // namespace

bool has_property_blob(std::span<const uint8_t> stored) {
    // The size test comes first so that memcmp does not read past a short body.
    return stored.size() >= 4 && std::memcmp(stored.data(), kPropertyMagic, 4) == 0;
}

Result<DecodedBody> decode_typed_properties(std::span<const uint8_t> stored) {
    ORVANEL_ASSIGN(Split s, split(stored));
    DecodedBody out;
    out.body.assign(s.body.begin(), s.body.end());
    if (!s.blob || s.block.empty()) return out;
    auto block = decode_unbounded<PropertiesBlock>(s.block);  // written by us, read back whole
    if (!block) return fail(EngineError::codec("property prefix decode: " + block.error().text()));
    std::vector<TypedProperty> pairs;
    pairs.reserve(block->entries.size());
    // One entry that fails conversion fails the whole call; no partial list is returned.
    for (auto& entry : block->entries) {
        auto p = convert_pb_property(std::move(entry));
        if (!p) return fail(EngineError::codec("property decode: " + p.error().display()));
        pairs.push_back(std::move(*p));
    }
    out.properties = Properties::from_pairs(std::move(pairs));
    return out;
}

// The result points into stored, so it is valid only as long as those bytes are.
Result<std::span<const uint8_t>> stored_client_body(std::span<const uint8_t> stored) {
    ORVANEL_ASSIGN(Split s, split(stored));
    return s.body;
}

uint64_t properties_block_encoded_len(std::span<const TypedProperty> properties) {
    uint64_t n = 0;
    for (const auto& p : properties) {
        size_t e = entry_len(p);
        n += 1 + varint_len(e) + e;
    }
    return n;
}

Bytes store_body_without_properties(std::span<const uint8_t> client_body) {
    Bytes out;
    if (has_property_blob(client_body)) {
        out.reserve(kPropertyPrefixSize + client_body.size());
        out.assign(kPropertyMagic, kPropertyMagic + 4);
        // A zero length makes split return an empty block and everything after the prefix as body,
        // magic included.
        put_u32(out, 0);
    }
    out.insert(out.end(), client_body.begin(), client_body.end());
    return out;
}

Bytes store_body_without_properties(Bytes&& client_body) {
    if (has_property_blob(client_body)) return store_body_without_properties(std::span<const uint8_t>(client_body));
    return std::move(client_body);
}

Result<Bytes> build_stored_body(RecordKind kind, std::span<const TypedProperty> properties,
                                std::span<const uint8_t> client_body) {
    if (properties.empty()) return store_body_without_properties(client_body);
    if (kind != RecordKind::Node && kind != RecordKind::Edge && kind != RecordKind::Episode)
        return fail(EngineError::codec("typed properties are only supported on Node, Edge, and Episode records; got " +
                                       std::string(record_kind_name(kind))));
    uint64_t len = properties_block_encoded_len(properties);
    // The prefix holds the length in four bytes, so a longer block is refused before the
    // allocation and the narrowing cast.
    if (len > UINT32_MAX) return fail(EngineError::codec("typed properties block exceeds 4294967295 bytes"));
    Bytes out(kPropertyPrefixSize + len + client_body.size());
    std::memcpy(out.data(), kPropertyMagic, 4);
    store_le<uint32_t>(out.data() + 4, static_cast<uint32_t>(len));
    uint8_t* p = out.data() + kPropertyPrefixSize;
    for (const auto& prop : properties) p = write_entry(prop, p);
    // Here p stands at the end of the block. The body needs no escape even if it begins with the
    // magic, because split removes just one prefix.
    put_raw(p, client_body.data(), client_body.size());
    return out;
}

}  // namespace orvanel::wire
