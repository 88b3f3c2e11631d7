// Blob header coding; the order of the decode checks is part of the contract.
#include "ydoc/blob.h"

#include <cstdio>

#include "core/bytes.h"

namespace orvanel::ydoc {

// Turns update blobs into bytes and back, and words the errors met on the way. encode_blob appends
// the header and then the payload; decode_blob_view checks such bytes and returns a view into
// them, and decode_blob runs it and copies the payload out. The fixed offsets that decoding reads
// follow from the order in which encode_blob appends its fields, so a layout change has to be made
// on both sides.
std::string BlobError::text() const {
    switch (kind) {
        case Kind::BufferTooShort:
            return "ydoc blob buffer too short: have " + std::to_string(a) + " bytes, need " + std::to_string(b);
        case Kind::PayloadTooLarge:
            return "ydoc blob payload too large: " + std::to_string(a) + " > " + std::to_string(b);
        case Kind::KindMismatch: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(a & 0xff));
            return std::string("ydoc blob kind mismatch: ") + hex;
        }
        case Kind::RecordSizeMismatch:
            return "ydoc blob record_size mismatch: header=" + std::to_string(a) + ", actual=" + std::to_string(b);
    }
    return {};
}

std::array<uint8_t, 16> doc_id_bytes(const U128& doc_id) {
    std::array<uint8_t, 16> out{};
    store_le(out.data(), doc_id.low);
    store_le(out.data() + 8, doc_id.high);
    return out;
}

U128 doc_id_from_bytes(std::span<const uint8_t, 16> bytes) {
    return U128{load_le<uint64_t>(bytes.data()), load_le<uint64_t>(bytes.data() + 8)};
}

std::expected<void, BlobError> encode_blob(const UpdateBlob& blob, std::vector<uint8_t>& out) {
    const size_t n = blob.payload.size();
    // The error holds a 32-bit length, so a larger size is reported as UINT32_MAX; a plain cast
    // would report 4294967301 as 5. Both size checks run before `out` is touched.
    if (n > UINT32_MAX) return std::unexpected(BlobError::payload_too_large(UINT32_MAX));
    if (n > kMaxPayload) return std::unexpected(BlobError::payload_too_large(static_cast<uint32_t>(n)));
    out.reserve(out.size() + kBlobHeaderSize + n);
    out.push_back(kBlobKind);
    out.insert(out.end(), 7, 0);
    // Header and payload together: 3 payload bytes give 59.
    put_u32(out, static_cast<uint32_t>(kBlobHeaderSize + n));
    put_u32(out, 0);
    auto id = doc_id_bytes(blob.doc_id);
    out.insert(out.end(), id.begin(), id.end());
    put_u64(out, blob.client_id);
    put_u64(out, blob.update_seq);
    put_u32(out, static_cast<uint32_t>(n));
    put_u32(out, 0);
    out.insert(out.end(), blob.payload.begin(), blob.payload.end());
    return {};
}

std::expected<BlobView, BlobError> decode_blob_view(std::span<const uint8_t> bytes) {
    const uint64_t have = bytes.size();
    if (have < kBlobHeaderSize) return std::unexpected(BlobError::buffer_too_short(have, kBlobHeaderSize));
    if (bytes[0] != kBlobKind) return std::unexpected(BlobError::kind_mismatch(bytes[0]));
    // 48 is the sum of the fields before it: 8 for kind and padding, 8 for record size and a zero
    // word, 16 for the doc id, 8 each for client_id and update_seq.
    const uint32_t n = get_u32(bytes, 48);
    // An oversized length is reported even when the buffer is short.
    if (n > kMaxPayload) return std::unexpected(BlobError::payload_too_large(n));
    const uint64_t need = kBlobHeaderSize + uint64_t{n};
    if (have < need) return std::unexpected(BlobError::buffer_too_short(have, need));
    const uint32_t record_size = get_u32(bytes, 8);
    // `need` is at most 4194360 by now, so the cast below loses nothing.
    if (record_size != need) {
        return std::unexpected(BlobError::record_size_mismatch(record_size, static_cast<uint32_t>(need)));
    }
    // The payload span borrows from `bytes`, so the view must not outlive that buffer.
    return BlobView{doc_id_from_bytes(bytes.subspan<16, 16>()), get_u64(bytes, 32), get_u64(bytes, 40),
                    bytes.subspan(kBlobHeaderSize, n)};
}

std::expected<UpdateBlob, BlobError> decode_blob(std::span<const uint8_t> bytes) {
    auto v = decode_blob_view(bytes);
    if (!v) return std::unexpected(v.error());
    return UpdateBlob{v->doc_id, v->client_id, v->update_seq, {v->payload.begin(), v->payload.end()}};
}

}  // namespace orvanel::ydoc
