// The on-disk layout of one log record (header, deltas, footer), shared by the writer and the
// reader so that both agree byte for byte. All integers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvanel::wal {

// A commit that finds its segment at or beyond this size moves on to a new segment.
inline constexpr uint64_t kSegmentRotateBytes = 268'435'456;

inline constexpr size_t kHeaderLen = 56;
inline constexpr size_t kDeltaHeadLen = 24;
inline constexpr size_t kFooterLen = 12;
inline constexpr uint64_t kFooterMagic = 0x8271A2CFDEADBEEFull;
// The largest payload one delta may carry; the writer refuses what the reader would refuse.
inline constexpr uint32_t kMaxDeltaSize = 67'108'864;
inline constexpr uint32_t kDeltaKindBytes = 1;

// Operation codes of the record store; the log stores them without interpreting them.
inline constexpr uint8_t kOpCreate = 1;
inline constexpr uint8_t kOpUpdate = 2;
inline constexpr uint8_t kOpDelete = 4;

using WriterTag = std::array<uint8_t, 7>;

// The first 7 bytes of the plain BLAKE3 digest of the writer label's UTF-8 bytes.
WriterTag writer_tag(std::string_view writer_label);

struct TxHeader {
    uint64_t subject = 0;
    uint64_t reserved0 = 0;
    uint8_t op = 0;
    WriterTag writer_tag{};
    uint64_t reserved1 = 0;
    uint64_t seq = 0;
    uint64_t commit_micros = 0;
    uint32_t delta_count = 0;
    uint32_t total_len = 0;
};

struct DeltaHead {
    uint16_t file_id = 0;
    uint64_t page_no = 0;  // 48 bits
    uint32_t delta_from = 0;
    uint32_t delta_to = 0;
    uint32_t delta_kind = kDeltaKindBytes;
    uint32_t size = 0;
};

void encode_tx_header(const TxHeader& h, std::span<uint8_t, kHeaderLen> out);
TxHeader decode_tx_header(std::span<const uint8_t, kHeaderLen> in);
void encode_delta_head(const DeltaHead& d, std::span<uint8_t, kDeltaHeadLen> out);
DeltaHead decode_delta_head(std::span<const uint8_t, kDeltaHeadLen> in);
void encode_footer(uint32_t total_len, std::span<uint8_t, kFooterLen> out);
// The magic stored in a footer (compare with kFooterMagic).
uint64_t footer_magic(std::span<const uint8_t, kFooterLen> in);

// Length of a whole record: header, each delta head and payload, footer.
inline constexpr uint64_t record_len(uint64_t delta_count, uint64_t payload_bytes) {
    return kHeaderLen + delta_count * kDeltaHeadLen + payload_bytes + kFooterLen;
}

}  // namespace orvanel::wal
