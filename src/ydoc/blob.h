// The stored form of one document update: a fixed 56-byte little-endian header and the update bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/u128.h"

namespace orvanel::ydoc {

inline constexpr uint8_t kBlobKind = 0x30;
inline constexpr size_t kBlobHeaderSize = 56;
inline constexpr uint32_t kMaxPayload = 4'194'304;  // 4 MiB

struct UpdateBlob {
    U128 doc_id;
    uint64_t client_id = 0;
    uint64_t update_seq = 0;
    std::vector<uint8_t> payload;
};

struct BlobError {
    enum class Kind : uint8_t { BufferTooShort, PayloadTooLarge, KindMismatch, RecordSizeMismatch };
    Kind kind;
    uint64_t a = 0;  // have | len | found | header
    uint64_t b = 0;  // need | max  |       | actual

    static BlobError buffer_too_short(uint64_t have, uint64_t need) { return {Kind::BufferTooShort, have, need}; }
    static BlobError payload_too_large(uint32_t len) { return {Kind::PayloadTooLarge, len, kMaxPayload}; }
    static BlobError kind_mismatch(uint8_t found) { return {Kind::KindMismatch, found, 0}; }
    static BlobError record_size_mismatch(uint32_t header, uint32_t actual) {
        return {Kind::RecordSizeMismatch, header, actual};
    }
    std::string text() const;
    friend bool operator==(const BlobError&, const BlobError&) = default;
};

// A decoded header over the caller's bytes: the payload is a view, not a copy.
struct BlobView {
    U128 doc_id;
    uint64_t client_id = 0;
    uint64_t update_seq = 0;
    std::span<const uint8_t> payload;
};

// Appends the encoded blob to `out`; on an error nothing is appended.
std::expected<void, BlobError> encode_blob(const UpdateBlob& blob, std::vector<uint8_t>& out);
// Validates the header in a fixed order and copies the payload out; bytes after it are ignored.
std::expected<UpdateBlob, BlobError> decode_blob(std::span<const uint8_t> bytes);
std::expected<BlobView, BlobError> decode_blob_view(std::span<const uint8_t> bytes);

// The doc id's 16 bytes as the header stores them (least significant first).
std::array<uint8_t, 16> doc_id_bytes(const U128& doc_id);
U128 doc_id_from_bytes(std::span<const uint8_t, 16> bytes);

}  // namespace orvanel::ydoc
