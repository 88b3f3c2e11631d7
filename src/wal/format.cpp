// Encoding and decoding of the record header, delta heads and footer.
#include "wal/format.h"

#include <algorithm>

#include "core/blake3.h"
#include "core/bytes.h"

namespace orvanel::wal {

WriterTag writer_tag(std::string_view writer_label) {
    Blake3Digest d = blake3(as_bytes(writer_label));
    WriterTag tag;
    std::copy_n(d.begin(), tag.size(), tag.begin());
    return tag;
}

void encode_tx_header(const TxHeader& h, std::span<uint8_t, kHeaderLen> out) {
    uint8_t* p = out.data();
    store_le<uint64_t>(p + 0, h.subject);
    store_le<uint64_t>(p + 8, h.reserved0);
    p[16] = h.op;
    std::copy(h.writer_tag.begin(), h.writer_tag.end(), p + 17);
    store_le<uint64_t>(p + 24, h.reserved1);
    store_le<uint64_t>(p + 32, h.seq);
    store_le<uint64_t>(p + 40, h.commit_micros);
    store_le<uint32_t>(p + 48, h.delta_count);
    store_le<uint32_t>(p + 52, h.total_len);
}

TxHeader decode_tx_header(std::span<const uint8_t, kHeaderLen> in) {
    const uint8_t* p = in.data();
    TxHeader h;
    h.subject = load_le<uint64_t>(p + 0);
    h.reserved0 = load_le<uint64_t>(p + 8);
    h.op = p[16];
    std::copy_n(p + 17, h.writer_tag.size(), h.writer_tag.begin());
    h.reserved1 = load_le<uint64_t>(p + 24);
    h.seq = load_le<uint64_t>(p + 32);
    h.commit_micros = load_le<uint64_t>(p + 40);
    h.delta_count = load_le<uint32_t>(p + 48);
    h.total_len = load_le<uint32_t>(p + 52);
    return h;
}

void encode_delta_head(const DeltaHead& d, std::span<uint8_t, kDeltaHeadLen> out) {
    uint8_t* p = out.data();
    store_le<uint16_t>(p + 0, d.file_id);
    store_le<uint16_t>(p + 2, static_cast<uint16_t>(d.page_no >> 32));
    store_le<uint32_t>(p + 4, static_cast<uint32_t>(d.page_no));
    store_le<uint32_t>(p + 8, d.delta_from);
    store_le<uint32_t>(p + 12, d.delta_to);
    store_le<uint32_t>(p + 16, d.delta_kind);
    store_le<uint32_t>(p + 20, d.size);
}

DeltaHead decode_delta_head(std::span<const uint8_t, kDeltaHeadLen> in) {
    const uint8_t* p = in.data();
    DeltaHead d;
    d.file_id = load_le<uint16_t>(p + 0);
    d.page_no = (uint64_t{load_le<uint16_t>(p + 2)} << 32) | load_le<uint32_t>(p + 4);
    d.delta_from = load_le<uint32_t>(p + 8);
    d.delta_to = load_le<uint32_t>(p + 12);
    d.delta_kind = load_le<uint32_t>(p + 16);
    d.size = load_le<uint32_t>(p + 20);
    return d;
}

void encode_footer(uint32_t total_len, std::span<uint8_t, kFooterLen> out) {
    store_le<uint32_t>(out.data(), total_len);
    store_le<uint64_t>(out.data() + 4, kFooterMagic);
}

uint64_t footer_magic(std::span<const uint8_t, kFooterLen> in) { return load_le<uint64_t>(in.data() + 4); }

}  // namespace orvanel::wal
