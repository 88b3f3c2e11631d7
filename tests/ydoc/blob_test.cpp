// Blob codec: the decode checks in their order, reserved and trailing bytes, the encode bounds.
#include "ydoc/blob.h"

#include <gtest/gtest.h>

#include "outcome.h"

#include "core/bytes.h"

namespace orvanel::ydoc {
namespace {

// Feeds decode_blob hand-made headers to fix the order of its checks, then sends real blobs
// through encode_blob and back. The helper fills a zeroed buffer with the kind at byte 0, the
// record size at 8 and the payload length at 48. Its sizes are independent arguments, so a case
// can make them disagree.
std::vector<uint8_t> header(size_t total, uint32_t record_size, uint32_t payload_len, uint8_t kind = kBlobKind) {
    std::vector<uint8_t> b(total, 0);
    b[0] = kind;
    store_le(b.data() + 8, record_size);
    store_le(b.data() + 48, payload_len);
    return b;
}

TEST(Blob, DecodeChecksInOrder) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string text;  // empty: decodes
    };
    // The buffer has 68 bytes but the record size is 59, 56 for the header plus 3 of payload, so
    // the last 9 bytes lie outside the record.
    auto reserved_and_trailing = header(56 + 3 + 9, 59, 3);
    for (size_t i : {1, 7, 12, 15, 52, 55}) reserved_and_trailing[i] = 0xee;
    // Several rows break more than one rule, and the text shows which check runs first. The
    // oversized row also has too few bytes and a wrong record size, yet the payload limit is what
    // it reports.
    const Case cases[] = {
        {"empty payload", header(56, 56, 0), ""},
        {"55 bytes", std::vector<uint8_t>(55, 0x30), "ydoc blob buffer too short: have 55 bytes, need 56"},
        {"kind before length", header(56, 56, 0, 0x05), "ydoc blob kind mismatch: 0x05"},
        {"kind 0x31", header(56, 56, 0, 0x31), "ydoc blob kind mismatch: 0x31"},
        {"oversized n in a bare header", header(56, 56, 4'194'305), "ydoc blob payload too large: 4194305 > 4194304"},
        {"payload missing", header(100, 116, 60), "ydoc blob buffer too short: have 100 bytes, need 116"},
        {"record size", header(56, 57, 0), "ydoc blob record_size mismatch: header=57, actual=56"},
        {"reserved and trailing bytes", reserved_and_trailing, ""},
    };
    for (const auto& c : cases) test::expect_outcome(decode_blob(c.bytes), c.text, c.name);
}

TEST(Blob, RoundTripAndSizeLimit) {
    UpdateBlob blob{U128{0x0102030405060708, 0x1112131415161718}, 9, 2, {0, 0, 7}};
    std::vector<uint8_t> out{0xaa};  // existing contents stay in front
    ASSERT_TRUE(encode_blob(blob, out));
    ASSERT_EQ(out.size(), 1 + 56 + 3u);
    EXPECT_EQ(out[0], 0xaa);
    EXPECT_EQ(out[1 + 16], 0x08);  // doc id, least significant byte first
    // Skips the 0xaa in front, since the decoder expects the header at the start of its input.
    auto back = decode_blob(std::span(out).subspan(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->doc_id, blob.doc_id);
    EXPECT_EQ(back->client_id, 9u);
    EXPECT_EQ(back->update_seq, 2u);
    EXPECT_EQ(back->payload, blob.payload);

    // The largest allowed payload, 4194304 bytes, plus the 56-byte header gives 4194360.
    blob.payload.assign(kMaxPayload, 1);
    out.clear();
    ASSERT_TRUE(encode_blob(blob, out));
    EXPECT_EQ(out.size(), 4'194'360u);

    blob.payload.push_back(1);
    out.assign({0xaa});
    auto err = encode_blob(blob, out);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text(), "ydoc blob payload too large: 4194305 > 4194304");
    EXPECT_EQ(out.size(), 1u);  // nothing appended
}

}  // namespace
}  // namespace orvanel::ydoc
