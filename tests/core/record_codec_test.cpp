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

Episode sample_episode(std::string actor = "agent-7") {
    Episode ep;
    ep.header = header_of(RecordKind::Episode);
    ep.ulid = U128{0x0102030405060708, 0x1112131415161718};
    ep.parent_ulid = U128{42, 0};
    ep.actor = std::move(actor);
    ep.intent = 9;
    ep.subject_rids = {Rid::make(1, 8).raw()};
    ep.propagation_rids = {5, 0xFFFFFFFFFFFFFFFF};
    ep.conflict_class = ConflictClass::C;
    ep.trailer = 0xDEADBEEFCAFEF00D;
    return ep;
}

std::vector<uint8_t> encode_episode_bytes(const Episode& ep) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(codec.encode_episode(ep, out).has_value());
    return out;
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

TEST(RecordCodec, EpisodeRoundTripsAndLayout) {
    const Episode ep = sample_episode();
    std::vector<uint8_t> bytes;
    EXPECT_EQ(round_trip(ep, &RecordCodec::encode_episode, &RecordCodec::decode_episode, &bytes), ep);
    const auto body = body_of(bytes);
    ASSERT_EQ(body.size(), 52 + 7 + 8 * 1 + 8 * 2);
    EXPECT_EQ(get_u64(body, 0), 0x0102030405060708u);  // low half first
    EXPECT_EQ(get_u64(body, 8), 0x1112131415161718u);
    EXPECT_EQ(get_u16(body, 32), 7);
    EXPECT_EQ(std::string(body.begin() + 34, body.begin() + 41), "agent-7");
    EXPECT_EQ(body[41], 9);
    EXPECT_EQ(get_u32(body, 42), 1u);
    EXPECT_EQ(get_u32(body, 54), 2u);
    EXPECT_EQ(body[74], 3);
    EXPECT_EQ(get_u64(body, 75), 0xDEADBEEFCAFEF00Du);

    Episode empty;
    empty.header = header_of(RecordKind::Episode);
    EXPECT_EQ(round_trip(empty, &RecordCodec::encode_episode, &RecordCodec::decode_episode, &bytes), empty);
    EXPECT_EQ(bytes.size(), kRecordHeaderSize + 52);

    // Bytes after the last field are ignored.
    auto longer = body;
    longer.insert(longer.end(), {1, 2, 3});
    auto back = codec.decode_episode(ep.header, longer);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ep);
}

TEST(RecordCodec, EpisodeTruncationPositions) {
    // Actor of 5 bytes, one subject id, two propagation ids: intent at 39, n at 40, m at 52,
    // class at 72.
    const auto full = body_of(encode_episode_bytes(sample_episode("abcde")));
    ASSERT_EQ(full.size(), 81u);
    const auto h = header_of(RecordKind::Episode);
    struct Case {
        size_t length;
        const char* text;
    } cases[] = {
        {0, "record truncated at pos 0, needed 34, have 0"},
        {20, "record truncated at pos 0, needed 34, have 20"},
        {33, "record truncated at pos 0, needed 34, have 33"},
        {34, "record truncated at pos 34, needed 10, have 0"},
        {40, "record truncated at pos 34, needed 10, have 6"},
        {43, "record truncated at pos 34, needed 10, have 9"},
        {44, "record truncated at pos 44, needed 12, have 0"},
        {55, "record truncated at pos 44, needed 12, have 11"},
        {56, "record truncated at pos 56, needed 25, have 0"},
        {79, "record truncated at pos 56, needed 25, have 23"},
        {80, "record truncated at pos 56, needed 25, have 24"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text(codec.decode_episode(h, std::span(full).first(c.length))), c.text) << c.length;
    // Every proper prefix fails; none is read past its end (checked under the sanitizers).
    for (size_t n = 0; n < full.size(); ++n)
        EXPECT_FALSE(codec.decode_episode(h, std::span(full).first(n))) << n;

    // A count field claiming 2^32-1 ids fails on its length check, before any memory is taken.
    auto huge = full;
    store_le<uint32_t>(huge.data() + 40, UINT32_MAX);
    EXPECT_EQ(error_text(codec.decode_episode(h, huge)),
              "record truncated at pos 44, needed 34359738364, have 37");
    // The actor length field pointing past the end reports from pos 34 with nothing to have.
    auto long_actor = full;
    store_le<uint16_t>(long_actor.data() + 32, 0xFFFF);
    EXPECT_EQ(error_text(codec.decode_episode(h, long_actor)),
              "record truncated at pos 34, needed 65540, have 47");
}

TEST(RecordCodec, EpisodeActorLimits) {
    std::vector<uint8_t> out{7};
    EXPECT_EQ(error_text(codec.encode_episode(sample_episode(std::string(65536, 'x')), out)),
              "actor exceeds 65535 bytes");
    EXPECT_EQ(out, std::vector<uint8_t>{7});

    const Episode max = sample_episode(std::string(65535, 'x'));
    EXPECT_EQ(round_trip(max, &RecordCodec::encode_episode, &RecordCodec::decode_episode), max);

    // Multi-byte characters count by bytes.
    std::string euro;
    for (int i = 0; i < 21845; ++i) euro += "\xE2\x82\xAC";  // 65535 bytes
    EXPECT_EQ(round_trip(sample_episode(euro), &RecordCodec::encode_episode, &RecordCodec::decode_episode).actor,
              euro);
    EXPECT_EQ(error_text(codec.encode_episode(sample_episode(euro + "a"), out)), "actor exceeds 65535 bytes");
}

TEST(RecordCodec, EpisodeFieldChecks) {
    const auto h = header_of(RecordKind::Episode);
    const auto good = body_of(encode_episode_bytes(sample_episode("abcde")));
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
        const char* text;
    } cases[] = {
        {"bad lead byte", [](auto& b) { b[35] = 0xFF; }, "utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"broken 3-byte sequence", [](auto& b) { b[36] = 0xE2; b[37] = 0x82; },
         "utf8: invalid utf-8 sequence of 2 bytes from index 2"},
        {"sequence cut by the actor's end", [](auto& b) { b[38] = 0xC3; },
         "utf8: incomplete utf-8 byte sequence from index 4"},
        {"surrogate", [](auto& b) { b[34] = 0xED; b[35] = 0xA0; b[36] = 0x80; },
         "utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"utf-8 checked before intent", [](auto& b) { b[34] = 0x80; b[39] = 0; },
         "utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"intent 0", [](auto& b) { b[39] = 0; }, "bad intent 0"},
        {"intent 10", [](auto& b) { b[39] = 10; }, "bad intent 10"},
        {"intent checked before the id lists", [](auto& b) { b[39] = 200; b.resize(45); }, "bad intent 200"},
        {"class 4", [](auto& b) { b[72] = 4; }, "bad class 4"},
        {"class 255", [](auto& b) { b[72] = 255; }, "bad class 255"},
    };
    for (const auto& c : cases) {
        auto body = good;
        c.mutate(body);
        EXPECT_EQ(error_text(codec.decode_episode(h, body)), c.text) << c.name;
    }
    for (uint8_t intent : {1, 9}) {
        auto body = good;
        body[39] = intent;
        EXPECT_TRUE(codec.decode_episode(h, body)) << int(intent);
    }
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
    Episode long_actor = sample_episode(std::string(70000, 'a'));
    long_actor.header.kind = RecordKind::VectorBlob;
    EXPECT_EQ(error_text(codec.encode_episode(long_actor, out)), "encode_episode: wrong kind");
    EXPECT_EQ(error_text(codec.decode_episode(header_of(RecordKind::EdgeSegment), empty)),
              "decode_episode: wrong kind");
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
