#include <gtest/gtest.h>

#include <functional>

#include "core/bytes.h"
#include "core/record_codec.h"
#include "core/utf8_error.h"

namespace orvanel {
namespace {

const RecordCodec& codec = record_codec();

RecordHeader header_of(RecordKind kind, uint8_t flags = 0) {
    return RecordHeader{Rid::make(3, 4096), 11, kOpenInvalidAt, 7, 2, kind, flags};
}

// Encodes, then decodes the header and the body back through the interface.
template <typename T, typename Enc, typename Dec>
T round_trip(const T& value, Enc enc, Dec dec, std::vector<uint8_t>* bytes_out = nullptr) {
    std::vector<uint8_t> bytes{0xAA};  // encoders append: what was there stays
    EXPECT_TRUE((codec.*enc)(value, bytes).has_value());
    EXPECT_EQ(bytes[0], 0xAA);
    std::span<const uint8_t> rec = std::span<const uint8_t>(bytes).subspan(1);
    auto header = codec.decode_header(rec);
    EXPECT_TRUE(header.has_value());
    auto back = (codec.*dec)(*header, rec.subspan(kRecordHeaderSize));
    EXPECT_TRUE(back.has_value()) << back.error().text();
    if (bytes_out) bytes_out->assign(rec.begin(), rec.end());
    return *back;
}

template <typename T>
std::string error_text(const Result<T>& r) {
    if (r.has_value()) return "<ok>";
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Codec);
    return r.error().text();
}

std::vector<uint8_t> body_of(const std::vector<uint8_t>& record) {
    return {record.begin() + kRecordHeaderSize, record.end()};
}

TEST(RecordCodec, NodeRoundTripsAndLayout) {
    Node n{header_of(RecordKind::Node, kFlagDeleted), 0x0102, 0x0304, {9, 8, 7}, 0x1122334455667788};
    std::vector<uint8_t> bytes;
    Node back = round_trip(n, &RecordCodec::encode_node, &RecordCodec::decode_node, &bytes);
    EXPECT_EQ(back.header.flags, kFlagDeleted | kFlagHasVector);
    back.header.flags = kFlagDeleted;
    EXPECT_EQ(back, n);
    EXPECT_EQ(body_of(bytes), (std::vector<uint8_t>{0x02, 0x01, 0x04, 0x03, 9, 8, 7, 0x88, 0x77, 0x66,
                                                    0x55, 0x44, 0x33, 0x22, 0x11}));

    // No vector reference: HAS_VECTOR cleared even when the caller's header had it.
    Node plain{header_of(RecordKind::Node, kFlagHasVector | 0x80), 1, 2, {}, std::nullopt};
    back = round_trip(plain, &RecordCodec::encode_node, &RecordCodec::decode_node, &bytes);
    EXPECT_EQ(back.header.flags, 0x80);
    EXPECT_EQ(bytes.size(), kRecordHeaderSize + 4);
    EXPECT_TRUE(back.properties.empty());
    EXPECT_FALSE(back.vector_ref);
}

TEST(RecordCodec, NodeBodyLengths) {
    const auto plain = header_of(RecordKind::Node);
    const auto with_vector = header_of(RecordKind::Node, kFlagHasVector);
    std::vector<uint8_t> body(16, 0x01);
    auto cut = [&](size_t n) { return std::span<const uint8_t>(body).first(n); };

    EXPECT_EQ(error_text(codec.decode_node(plain, cut(3))), "node body truncated");
    EXPECT_EQ(error_text(codec.decode_node(with_vector, cut(3))), "node body truncated");
    EXPECT_EQ(error_text(codec.decode_node(with_vector, cut(11))),
              "node body truncated: HAS_VECTOR set but body too short");

    auto four = codec.decode_node(plain, cut(4));
    ASSERT_TRUE(four);
    EXPECT_TRUE(four->properties.empty());
    EXPECT_FALSE(four->vector_ref);

    auto twelve = codec.decode_node(with_vector, cut(12));
    ASSERT_TRUE(twelve);
    EXPECT_TRUE(twelve->properties.empty());
    EXPECT_EQ(twelve->vector_ref, 0x0101010101010101u);
}

TEST(RecordCodec, EdgeRoundTripsAndBooleanByte) {
    for (bool flag : {true, false}) {
        Edge e{header_of(RecordKind::Edge, flag ? 0x10 : kFlagEdge | 0x10), 0xABCD, 1, 2, flag, 0x0F0E, {1, 2, 3}};
        std::vector<uint8_t> bytes;
        Edge back = round_trip(e, &RecordCodec::encode_edge, &RecordCodec::decode_edge, &bytes);
        EXPECT_EQ(back.header.flags, flag ? (kFlagEdge | 0x10) : 0x10);
        back.header = e.header;
        EXPECT_EQ(back, e);
        EXPECT_EQ(body_of(bytes), (std::vector<uint8_t>{0xCD, 0xAB, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0,
                                                        0, 0, uint8_t(flag ? 1 : 0), 0x0E, 0x0F, 1, 2, 3}));
    }

    std::vector<uint8_t> body(21, 0);
    body[18] = 2;  // only the byte 1 is true, and the header's edge flag is not consulted
    auto e = codec.decode_edge(header_of(RecordKind::Edge, kFlagEdge), body);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->flag);
    EXPECT_TRUE(e->payload.empty());
    EXPECT_EQ(error_text(codec.decode_edge(header_of(RecordKind::Edge), std::span(body).first(20))),
              "edge body truncated");
}

TEST(RecordCodec, SegmentRoundTripsCapacityAndTruncation) {
    EdgeSegment s{header_of(RecordKind::EdgeSegment), 77, {}};
    for (uint32_t i = 0; i < 128; ++i) s.entries.push_back({{i, i + 1, i + 2, UINT64_MAX - i}, i * 3});
    std::vector<uint8_t> bytes;
    EXPECT_EQ(round_trip(s, &RecordCodec::encode_segment, &RecordCodec::decode_segment, &bytes), s);
    EXPECT_EQ(bytes.size(), kRecordHeaderSize + 10 + 36 * 128);
    EXPECT_EQ(get_u16(bytes, kRecordHeaderSize + 8), 128);

    s.entries.push_back({});
    std::vector<uint8_t> out{1, 2};
    EXPECT_EQ(error_text(codec.encode_segment(s, out)), "segment capacity 128 exceeded (129 entries)");
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));  // nothing half-written

    // The decoder takes any count the body holds, beyond what the encoder writes.
    const auto h = header_of(RecordKind::EdgeSegment);
    std::vector<uint8_t> body(8, 0);
    put_u16(body, 200);
    body.resize(10 + 36 * 200, 0x5A);
    auto big = codec.decode_segment(h, body);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->entries.size(), 200u);
    EXPECT_EQ(big->entries[199].tail, 0x5A5A5A5Au);

    EXPECT_EQ(error_text(codec.decode_segment(h, std::span(body).first(9))), "edge segment body truncated");
    EXPECT_EQ(error_text(codec.decode_segment(h, std::span(body).first(10 + 36 * 200 - 1))),
              "edge segment entries truncated");
    EXPECT_EQ(error_text(codec.decode_segment(h, std::span(body).first(10))),
              "edge segment entries truncated");  // count 200, no entries
}

TEST(RecordCodec, WrongKindIsRefusedFirst) {
    const auto edge_header = header_of(RecordKind::Edge);
    const auto node_header = header_of(RecordKind::Node);
    const std::vector<uint8_t> empty;
    std::vector<uint8_t> out;
    EXPECT_EQ(error_text(codec.encode_node(Node{.header = edge_header}, out)), "encode_node: wrong kind");
    EXPECT_EQ(error_text(codec.decode_node(edge_header, empty)), "decode_node: wrong kind");
    EXPECT_EQ(error_text(codec.encode_edge(Edge{.header = node_header}, out)), "encode_edge: wrong kind");
    EXPECT_EQ(error_text(codec.decode_edge(node_header, empty)), "decode_edge: wrong kind");
    EdgeSegment too_full{node_header, 0, std::vector<SegmentEntry>(129)};
    EXPECT_EQ(error_text(codec.encode_segment(too_full, out)), "encode_segment: wrong kind");
    EXPECT_EQ(error_text(codec.decode_segment(node_header, empty)), "decode_segment: wrong kind");
    EXPECT_TRUE(out.empty());
}

TEST(Utf8Error, DescribesTheFirstBadSequence) {
    struct Case {
        std::string_view bytes;
        const char* description;  // nullptr: valid
    } cases[] = {
        {"", nullptr},
        {"h\xC3\xA9llo \xF0\x9F\x98\x80", nullptr},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong lead
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
        {"\xE1\x80\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xF0\x90\x80\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"a\xC3", "incomplete utf-8 byte sequence from index 1"},
        {"\xF0\x90\x80", "incomplete utf-8 byte sequence from index 0"},
        {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // bad before the end
    };
    for (const auto& c : cases) {
        auto e = find_utf8_error(c.bytes);
        if (!c.description) {
            EXPECT_FALSE(e) << c.bytes;
            continue;
        }
        ASSERT_TRUE(e) << c.bytes;
        EXPECT_EQ(e->description(), c.description);
    }
}

}  // namespace
}  // namespace orvanel
