// The on-disk layout of one log record (header, deltas, footer), shared by the writer and the
// reader so that both agree byte for byte. All integers are little-endian.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

namespace detail {
// Replay decodes millions of these: plain loads on this little-endian target.
static_assert(std::endian::native == std::endian::little);
template <typename T>
inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
inline void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
}  // namespace detail

inline void encode_tx_header(const TxHeader& h, std::span<uint8_t, kHeaderLen> out) {
    using detail::store;
    uint8_t* p = out.data();
    store<uint64_t>(p + 0, h.subject);
    store<uint64_t>(p + 8, h.reserved0);
    p[16] = h.op;
    std::memcpy(p + 17, h.writer_tag.data(), h.writer_tag.size());
    store<uint64_t>(p + 24, h.reserved1);
    store<uint64_t>(p + 32, h.seq);
    store<uint64_t>(p + 40, h.commit_micros);
    store<uint32_t>(p + 48, h.delta_count);
    store<uint32_t>(p + 52, h.total_len);
}

inline TxHeader decode_tx_header(std::span<const uint8_t, kHeaderLen> in) {
    using detail::load;
    const uint8_t* p = in.data();
    TxHeader h;
    h.subject = load<uint64_t>(p + 0);
    h.reserved0 = load<uint64_t>(p + 8);
    h.op = p[16];
    std::memcpy(h.writer_tag.data(), p + 17, h.writer_tag.size());
    h.reserved1 = load<uint64_t>(p + 24);
    h.seq = load<uint64_t>(p + 32);
    h.commit_micros = load<uint64_t>(p + 40);
    h.delta_count = load<uint32_t>(p + 48);
    h.total_len = load<uint32_t>(p + 52);
    return h;
}

// The page number is split into its high 16 and low 32 bits.
inline void encode_delta_head(const DeltaHead& d, std::span<uint8_t, kDeltaHeadLen> out) {
    using detail::store;
    uint8_t* p = out.data();
    store<uint16_t>(p + 0, d.file_id);
    store<uint16_t>(p + 2, static_cast<uint16_t>(d.page_no >> 32));
    store<uint32_t>(p + 4, static_cast<uint32_t>(d.page_no));
    store<uint32_t>(p + 8, d.delta_from);
    store<uint32_t>(p + 12, d.delta_to);
    store<uint32_t>(p + 16, d.delta_kind);
    store<uint32_t>(p + 20, d.size);
}

inline DeltaHead decode_delta_head(std::span<const uint8_t, kDeltaHeadLen> in) {
    using detail::load;
    const uint8_t* p = in.data();
    DeltaHead d;
    d.file_id = load<uint16_t>(p + 0);
    d.page_no = (uint64_t{load<uint16_t>(p + 2)} << 32) | load<uint32_t>(p + 4);
    d.delta_from = load<uint32_t>(p + 8);
    d.delta_to = load<uint32_t>(p + 12);
    d.delta_kind = load<uint32_t>(p + 16);
    d.size = load<uint32_t>(p + 20);
    return d;
}

inline void encode_footer(uint32_t total_len, std::span<uint8_t, kFooterLen> out) {
    detail::store<uint32_t>(out.data(), total_len);
    detail::store<uint64_t>(out.data() + 4, kFooterMagic);
}

// The magic stored in a footer (compare with kFooterMagic).
inline uint64_t footer_magic(std::span<const uint8_t, kFooterLen> in) {
    return detail::load<uint64_t>(in.data() + 4);
}

// Length of a whole record: header, each delta head and payload, footer.
inline constexpr uint64_t record_len(uint64_t delta_count, uint64_t payload_bytes) {
    return kHeaderLen + delta_count * kDeltaHeadLen + payload_bytes + kFooterLen;
}

}  // namespace orvanel::wal
