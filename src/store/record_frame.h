// The record frame: a record's 32-byte header followed by its body, exactly as it lies in a
// bucket file and as a log delta carries it. No length field, padding or checksum.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace orvanel::store {

// A header and its body bytes: what read returns and what write_batch takes.
struct RawRecord {
    RecordHeader header;
    std::vector<uint8_t> body;
    friend bool operator==(const RawRecord&, const RawRecord&) = default;
};

// The offset of the kind byte inside a frame.
inline constexpr uint64_t kFrameKindOffset = 30;

std::vector<uint8_t> encode_record_frame(const RecordHeader& header, std::span<const uint8_t> body);
// Appends the frame to `out`.
void encode_record_frame_into(const RecordHeader& header, std::span<const uint8_t> body, std::vector<uint8_t>& out);

// Codec "record frame too short" below 32 bytes, Codec "bad kind N" for a kind byte outside
// 1..=5; no other field is checked.
Result<RawRecord> decode_record_frame(std::span<const uint8_t> frame);
// As decode_record_frame, for a frame already in `frame`: the header is decoded and the
// header bytes are dropped from the front, leaving the body. Saves a copy on the read path.
Result<RawRecord> decode_record_frame_owned(std::vector<uint8_t> frame);

// The kind byte of a "bad kind N" Codec error (the rest after "bad kind ", trimmed, an
// unsigned 8-bit decimal with an optional leading '+'); nullopt for any other error.
std::optional<uint8_t> bad_kind_discriminator(const EngineError& error);

}  // namespace orvanel::store
