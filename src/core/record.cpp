/*
 * Packs record ids and turns the record header into its 32 stored bytes and back. Decoding goes in
 * two steps: decode_header checks the length and the kind byte, then read_header_fields takes the
 * fields at fixed offsets, which must follow the order encode_header writes them in.
 */
#include "core/record.h"

#include "core/bytes.h"
#include "core/check.h"
#include "core/error.h"

namespace orvanel {

// The bucket takes the top 16 bits: make(2, 5) gives 0x0002000000000005. A position over 48 bits
// would run into them, hence the check.
Rid Rid::make(uint16_t bucket, uint64_t position) {
    ORVANEL_CHECK(position <= kPositionMask, "position exceeds 48 bits");
    return Rid((uint64_t{bucket} << 48) | position);
}

std::string Rid::to_string() const {
    return "Rid(#" + std::to_string(bucket()) + ":" + std::to_string(position()) + ")";
}

std::string PageId::debug_string() const {
    return "PageId(" + std::to_string(raw_) + ")";
}

std::optional<RecordKind> record_kind_from_byte(uint8_t value) {
    // The bounds follow the enum: a kind added past 5 needs them widened, or its records fail to
    // decode.
    if (value >= 1 && value <= 5) return static_cast<RecordKind>(value);
    return std::nullopt;
}

std::string_view record_kind_name(RecordKind kind) {
    switch (kind) {
        case RecordKind::Node:
            return "Node";
        case RecordKind::Edge:
            return "Edge";
        case RecordKind::EdgeSegment:
            return "EdgeSegment";
        case RecordKind::Episode:
            return "Episode";
        case RecordKind::VectorBlob:
            return "VectorBlob";
    }
    return "?";
}

void encode_header(const RecordHeader& h, std::vector<uint8_t>& out) {
    put_u64(out, h.rid.raw());
    put_i64(out, h.valid_at);
    put_i64(out, h.invalid_at);
    put_u32(out, h.episode_id);
    put_u16(out, h.schema_ver);
    out.push_back(to_byte(h.kind));
    out.push_back(h.flags);
}

Result<RecordHeader> decode_header(std::span<const uint8_t> b) {
    if (b.size() < kRecordHeaderSize) {
        return fail(EngineError::codec("record header needs 32 bytes, got " + std::to_string(b.size())));
    }
    auto kind = record_kind_from_byte(b[30]);
    if (!kind) return fail(EngineError::codec("bad record kind " + std::to_string(b[30])));
    return read_header_fields(b, *kind);
}

// The caller must have made sure of 32 bytes: b[31] on a shorter span is undefined behaviour.
RecordHeader read_header_fields(std::span<const uint8_t> b, RecordKind kind) {
    RecordHeader h;
    h.rid = Rid(get_u64(b, 0));
    h.valid_at = get_i64(b, 8);
    h.invalid_at = get_i64(b, 16);
    h.episode_id = get_u32(b, 24);
    h.schema_ver = get_u16(b, 28);
    h.kind = kind;
    h.flags = b[31];
    return h;
}

}  // namespace orvanel
