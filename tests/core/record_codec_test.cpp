/*
 * Checks the codec for stored records byte by byte, in both directions and for each refusal listed
 * in its fault table. Expected bytes are built by hand with a small little-endian writer, so an
 * error shared by encoder and decoder can't hide. Value types are tied to their codec calls by a
 * traits template, which lets one table of type-erased cases run headers, nodes, edges, segments
 * and episodes through the same loop. Decoding takes two steps: the 32-byte header first, then the
 * body with that header, whose kind and flags steer how the body is read. Further tests cover the
 * largest values, bytes no encoder writes, and the exact error texts.
 */
#include "core/record_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvanel {
namespace {

const BinaryRecordCodec kImplementation;
// The tests call through the interface reference, so they can use just what RecordCodec declares;
// another implementation is put under the same tests by changing the object above.
const RecordCodec& codec = kImplementation;

// Fields written one by one from the layout tables, little-endian, without the codec's helpers.
struct Le {
    Bytes bytes;
    // Puts out the low `width` bytes of v, lowest first: n(0x0F0E, 2) appends 0E 0F. Width must
    // stay at 8 or below, since a shift by 64 bits is undefined. Higher bytes of v are dropped
    // without notice.
    Le& n(uint64_t v, int width) {
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Le& u8(uint8_t v) { return n(v, 1); }
    Le& u16(uint16_t v) { return n(v, 2); }
    Le& u32(uint32_t v) { return n(v, 4); }
    Le& u64(uint64_t v) { return n(v, 8); }
    // Adds no length, so callers write the count themselves where the layout has one. A literal
    // passed here ends at its first zero byte, because string_view measures it as a C string; use
    // zeros() or u8(0) for those.
    Le& raw(std::string_view s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Le& zeros(size_t count) {
        bytes.resize(bytes.size() + count, 0);
        return *this;
    }
    // This conversion copies, so the result may outlive the writer. The span below merely points
    // into `bytes`: it holds for a temporary Le until the end of the full expression, long enough
    // for a decode call that takes it as an argument.
    operator Bytes() const { return bytes; }
    operator std::span<const uint8_t>() const { return bytes; }
};

// The fields here and the literal bytes in header_bytes describe the same header and must be
// changed together, or the layout cases stop matching.
RecordHeader header(RecordKind kind, uint8_t flags = 0) {
    return RecordHeader{Rid::make(1, 4096), 11, kOpenInvalidAt, 7, 2, kind, flags};
}

// header(kind, flags) as its 32 bytes.
Bytes header_bytes(uint8_t kind, uint8_t flags) {
    return Bytes{0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,    // rid: bucket 1, position 4096
                 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,    // valid_at 11
                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,    // invalid_at: still valid
                 0x07, 0x00, 0x00, 0x00, 0x02, 0x00, kind, flags};  // episode_id 7, schema_ver 2
}

// The flags given here are those expected after encoding, which for nodes and edges can differ
// from the flags of the value that was encoded.
Bytes record(uint8_t kind, uint8_t flags, const Bytes& body) {
    Bytes out = header_bytes(kind, flags);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The size is checked first because resize would otherwise pad a short body with zeros, and a
// truncation case would then test a longer body than it names.
Bytes cut(Bytes bytes, size_t size) {
    EXPECT_LE(size, bytes.size());
    bytes.resize(size);
    return bytes;
}

// Builds an episode body whose size is 52 + actor bytes + 8 for each id in either list. The
// truncation cases cut it at offsets worked out from this, so a change of layout here moves their
// expected positions too.
Bytes episode_body(std::string_view actor, uint8_t intent, const std::vector<uint64_t>& subjects,
                   const std::vector<uint64_t>& propagations, uint8_t conflict_class = 0) {
    Le b;
    // 32 zero bytes stand for the two 128-bit ids, followed by the u16 actor length; that makes
    // the 34-byte start the decoder asks for in one piece.
    b.zeros(32).u16(static_cast<uint16_t>(actor.size())).raw(actor).u8(intent).u32(subjects.size());
    for (uint64_t rid : subjects) b.u64(rid);
    b.u32(propagations.size());
    for (uint64_t rid : propagations) b.u64(rid);
    b.u8(conflict_class).u64(0);
    return b;
}

// The interface's operations per value type; `fixed_end` when the body ends at a field of its own
// (Node properties and Edge payloads run to the end of the body).
template <typename T>
struct Ops;
// A header has no body, so decode hands back the header that decode_mismatch has already read and
// ignores the span. This lets header cases share the loop with the full records.
template <>
struct Ops<RecordHeader> {
    static constexpr bool fixed_end = true;
    static Status encode(const RecordHeader& v, Bytes& out) { return codec.encode_header(v, out); }
    static Result<RecordHeader> decode(const RecordHeader& decoded, std::span<const uint8_t>) { return decoded; }
};
template <>
struct Ops<Node> {
    // False because properties have no stored length: extra bytes would be taken as properties, or
    // would shift the vector reference, which sits in the last eight bytes.
    static constexpr bool fixed_end = false;
    static Status encode(const Node& v, Bytes& out) { return codec.encode_node(v, out); }
    static Result<Node> decode(const RecordHeader& h, std::span<const uint8_t> b) { return codec.decode_node(h, b); }
};
template <>
struct Ops<Edge> {
    static constexpr bool fixed_end = false;
    static Status encode(const Edge& v, Bytes& out) { return codec.encode_edge(v, out); }
    static Result<Edge> decode(const RecordHeader& h, std::span<const uint8_t> b) { return codec.decode_edge(h, b); }
};
template <>
struct Ops<EdgeSegment> {
    static constexpr bool fixed_end = true;
    static Status encode(const EdgeSegment& v, Bytes& out) { return codec.encode_segment(v, out); }
    static Result<EdgeSegment> decode(const RecordHeader& h, std::span<const uint8_t> b) {
        return codec.decode_segment(h, b);
    }
};
template <>
struct Ops<Episode> {
    static constexpr bool fixed_end = true;
    static Status encode(const Episode& v, Bytes& out) { return codec.encode_episode(v, out); }
    static Result<Episode> decode(const RecordHeader& h, std::span<const uint8_t> b) {
        return codec.decode_episode(h, b);
    }
};

// Decodes the header, then the body, of `bytes`: "" when that gives `expected`.
template <typename T>
std::string decode_mismatch(std::span<const uint8_t> bytes, const T& expected) {
    // The header must decode before the body is cut out: success means at least 32 bytes are
    // there, which keeps the subspan below within range.
    auto h = codec.decode_header(bytes);
    if (!h) return h.error().display();
    auto back = Ops<T>::decode(*h, bytes.subspan(kRecordHeaderSize));
    if (!back) return back.error().display();
    return *back == expected ? "" : "decoded value differs";
}

// Holds one case with its value type hidden behind std::function, so that cases of five different
// types fit in a single array.
struct LayoutCase {
    std::string name;
    std::function<Status(Bytes&)> encode;
    Bytes golden;  // header, then body
    std::function<std::string(std::span<const uint8_t>)> decode_mismatch;
    bool fixed_end;
};

// `decoded`: what the bytes decode to, when the encoder rewrote a header flag.
template <typename T>
LayoutCase layout(std::string name, const T& value, Bytes golden,
                  std::type_identity_t<std::optional<T>> decoded = std::nullopt) {
    // The lambdas copy the value and the expected result, so a case doesn't depend on the
    // arguments it was built from. The type_identity_t in the signature keeps `decoded` out of
    // template deduction; without it, a plain T or the nullopt default would not match
    // optional<T>.
    return LayoutCase{std::move(name), [value](Bytes& out) { return Ops<T>::encode(value, out); }, std::move(golden),
                      [expected = decoded.value_or(value)](std::span<const uint8_t> bytes) {
                          return decode_mismatch(bytes, expected);
                      },
                      Ops<T>::fixed_end};
}

// Works on a copy, so the same named value can serve as the encoder's input and, with other flags,
// as the expected decode result.
template <typename T>
T with_flags(T value, uint8_t flags) {
    value.header.flags = flags;
    return value;
}

template <typename T>
T with_kind(T value, RecordKind kind) {
    value.header.kind = kind;
    return value;
}

TEST(RecordCodec, LayoutsEncodeToTheirBytesAndDecodeBack) {
    // Starts without the vector flag although a reference is present; the encoder has to add 0x02,
    // turning 0x81 into 0x83. `plain_node` below tests the reverse: the flag is set with no
    // reference, and 0x12 must become 0x10. The optional decides, not the caller's flag.
    const Node node{header(RecordKind::Node, 0x81), 0x0102, 0x0304, {9, 8, 7}, 0x1122334455667788};
    const Node vector_only{header(RecordKind::Node), 1, 2, {}, 5};
    const Node plain_node{header(RecordKind::Node, kFlagHasVector | 0x10), 0xFFFF, 0, {}, std::nullopt};
    // The edge boolean is stored twice, as a body byte and as header bit 0x04. This edge has true
    // with the bit clear, so 0x10 becomes 0x14; `plain_edge` has false with the bit set, so 0x04
    // becomes 0x00.
    const Edge edge{header(RecordKind::Edge, 0x10), 0xABCD, 1, 0x8000000000000002, true, 0x0F0E, {1, 2, 3}};
    const Edge plain_edge{header(RecordKind::Edge, kFlagEdge), 0, 0, 0, false, 0, {}};
    // UINT64_MAX and words that differ from each other show up a swapped or narrowed entry field.
    // The deleted flag must pass through unchanged as 0x01.
    const EdgeSegment segment{
        header(RecordKind::EdgeSegment, kFlagDeleted), 77, {{{1, 2, 3, UINT64_MAX}, 0xA0B0C0D0}, {{4, 5, 6, 7}, 8}}};
    // The actor is three characters but four UTF-8 bytes, so its stored length of 4 shows that
    // bytes are counted. The first member of each U128 is written first.
    const Episode episode{header(RecordKind::Episode),
                          U128{0x0807060504030201, 0x100F0E0D0C0B0A09},
                          U128{2, 1},
                          "\xC3\xA9-a",
                          9,
                          {Rid::make(1, 4096).raw(), 2},
                          {3},
                          ConflictClass::C,
                          0xFEED};

    // Where a fourth argument is given, the encoder changes the flags, so the decoded value equals
    // that argument and not the input. Body sizes follow from the fields: an edge without payload
    // takes 2 + 8 + 8 + 1 + 2 = 21 bytes, and a segment takes 10 + 36 per entry, so two entries
    // make 82.
    const LayoutCase cases[] = {
        layout("header: flag bits without a meaning are kept", header(RecordKind::VectorBlob, 0xF9),
               header_bytes(5, 0xF9)),
        layout("node with properties and a vector reference: HAS_VECTOR set", node,
               record(1, 0x83, {0x02, 0x01, 0x04, 0x03, 9, 8, 7, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}),
               with_flags(node, 0x83)),
        layout("node with only a vector reference: 12-byte body", vector_only,
               record(1, 0x02, {0x01, 0x00, 0x02, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0}), with_flags(vector_only, 0x02)),
        layout("node without a vector reference: HAS_VECTOR cleared, 4-byte body", plain_node,
               record(1, 0x10, {0xFF, 0xFF, 0x00, 0x00}), with_flags(plain_node, 0x10)),
        layout("edge whose boolean is true: the header's edge flag set", edge,
               record(2, 0x14, Le().u16(0xABCD).u64(1).u64(0x8000000000000002).u8(1).u16(0x0F0E).raw("\x01\x02\x03")),
               with_flags(edge, 0x14)),
        layout("edge whose boolean is false: the edge flag cleared, empty payload", plain_edge,
               record(2, 0x00, Le().zeros(21)), with_flags(plain_edge, 0x00)),
        layout("segment: value, count, 36-byte entries", segment,
               record(3, 0x01,
                      Le().u64(77)
                          .u16(2)
                          .u64(1)
                          .u64(2)
                          .u64(3)
                          .u64(UINT64_MAX)
                          .u32(0xA0B0C0D0)
                          .u64(4)
                          .u64(5)
                          .u64(6)
                          .u64(7)
                          .u32(8))),
        layout("segment without entries", EdgeSegment{header(RecordKind::EdgeSegment), 0, {}},
               record(3, 0x00, Le().u64(0).u16(0))),
        layout("episode", episode,
               record(4, 0x00,
                      Le().u64(0x0807060504030201)
                          .u64(0x100F0E0D0C0B0A09)
                          .u64(2)
                          .u64(1)
                          .u16(4)
                          .raw("\xC3\xA9-a")
                          .u8(9)
                          .u32(2)
                          .u64(Rid::make(1, 4096).raw())
                          .u64(2)
                          .u32(1)
                          .u64(3)
                          .u8(3)
                          .u64(0xFEED))),
        layout("root episode: empty actor and lists, the 52-byte minimum", Episode{header(RecordKind::Episode)},
               record(4, 0x00, Le().zeros(34).u8(1).u32(0).u32(0).u8(0).u64(0))),
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out{0xAA};  // encoders append: what the buffer held stays
        ASSERT_TRUE(c.encode(out).has_value());
        Bytes expected{0xAA};
        expected.insert(expected.end(), c.golden.begin(), c.golden.end());
        EXPECT_EQ(out, expected);
        // Decodes the handwritten bytes, not `out`, so a decoder fault is told apart from an
        // encoder fault.
        EXPECT_EQ(c.decode_mismatch(c.golden), "");
        if (c.fixed_end) {
            Bytes longer = c.golden;
            longer.insert(longer.end(), {0xEE, 0xEE, 0xEE});
            EXPECT_EQ(c.decode_mismatch(longer), "") << "bytes after the last field are not ignored";
        }
    }
}

// For values too large to write out by hand. It can't notice a mistake that encoder and decoder
// share; the layout test covers that. On failure it records the error and returns an empty value
// rather than touching a missing result.
template <typename T>
T round_trip(const T& value) {
    Bytes bytes;
    EXPECT_TRUE(Ops<T>::encode(value, bytes).has_value());
    auto h = codec.decode_header(bytes);
    if (!h) {
        ADD_FAILURE() << h.error().display();
        return T{};
    }
    auto back = Ops<T>::decode(*h, std::span<const uint8_t>(bytes).subspan(kRecordHeaderSize));
    if (!back) {
        ADD_FAILURE() << back.error().display();
        return T{};
    }
    return *back;
}

TEST(RecordCodec, LargestEncodableValuesRoundTrip) {
    EdgeSegment full{header(RecordKind::EdgeSegment), 9, {}};
    // The four words follow different patterns, with ~i filling the high bits and i << 40 leaving
    // the low ones empty, so a mixed-up word or entry order breaks the comparison. The count is
    // exactly the capacity, 128.
    for (uint64_t i = 0; i < kSegmentCapacity; ++i) full.entries.push_back({{i, i + 1, ~i, i << 40}, uint32_t(i * 3)});
    EXPECT_EQ(round_trip(full), full);

    Episode long_actor{header(RecordKind::Episode)};
    // 65535 bytes is the largest length the u16 field can hold; one more is refused, as the fault
    // table shows.
    long_actor.actor.assign(kEpisodeActorMaxBytes, 'x');
    long_actor.subject_rids = {1, 2, 3};
    EXPECT_EQ(round_trip(long_actor), long_actor);
}

TEST(RecordCodec, DecodersTakeBytesNoEncoderWrites) {
    // Only the byte 1 is true, whatever the header's edge flag says.
    Bytes edge_body = Le().zeros(18).u8(2).u16(0);
    auto edge = codec.decode_edge(header(RecordKind::Edge, kFlagEdge), edge_body);
    ASSERT_TRUE(edge.has_value());
    EXPECT_FALSE(edge->flag);
    EXPECT_EQ(edge->header.flags, kFlagEdge);

    // A count above the encoder's capacity, and the largest a u16 holds.
    for (uint16_t count : {uint16_t{200}, uint16_t{65535}}) {
        Le body;
        body.u64(1).u16(count);
        for (uint32_t i = 0; i < count; ++i) body.u64(i).u64(0).u64(0).u64(0).u32(i);
        auto segment = codec.decode_segment(header(RecordKind::EdgeSegment), body);
        ASSERT_TRUE(segment.has_value());
        ASSERT_EQ(segment->entries.size(), count);
        // The last entry carries its own index, so finding count - 1 at both its ends shows that
        // the 36-byte steps stayed aligned. At 65535 entries the body is 10 + 2,359,260 bytes.
        EXPECT_EQ(segment->entries.back().words[0], count - 1u);
        EXPECT_EQ(segment->entries.back().tail, count - 1u);
    }
}

template <typename T>
std::optional<EngineError> error_of(const Result<T>& r) {
    // An empty optional means the call succeeded, which the fault loop reports as a failed case.
    if (r) return std::nullopt;
    return r.error();
}

// A refused encode leaves the caller's buffer as it was.
std::optional<EngineError> encode_error(const std::function<Status(Bytes&)>& encode) {
    Bytes out{0xAA};
    auto r = encode(out);
    EXPECT_EQ(out, Bytes{0xAA}) << "a refused encode wrote";
    return error_of(r);
}

TEST(RecordCodec, RefusesEachFaultWithItsText) {
    const auto h = [](RecordKind kind, uint8_t flags = 0) { return header(kind, flags); };
    const auto zeros = [](size_t n) { return Bytes(n, 0); };
    // Byte 30 is the kind, after 8 + 8 + 8 + 4 + 2 bytes of other fields; 6 is the first value
    // past the valid kinds.
    Bytes bad_kind = header_bytes(1, 0);
    bad_kind[30] = 6;
    const EdgeSegment overfull{h(RecordKind::EdgeSegment), 0, std::vector<SegmentEntry>(kSegmentCapacity + 1)};
    Episode long_actor{h(RecordKind::Episode)};
    long_actor.actor.assign(kEpisodeActorMaxBytes + 1, 'x');
    const std::vector<uint64_t> none;
    const auto segment_error = [](std::span<const uint8_t> body) {
        return error_of(codec.decode_segment(header(RecordKind::EdgeSegment), body));
    };
    const auto episode_error = [](std::span<const uint8_t> body) {
        return error_of(codec.decode_episode(header(RecordKind::Episode), body));
    };

    // `run` delays the call until the loop reaches the case. The lambdas capture the test's locals
    // by reference, so cases must not outlive this function.
    struct Case {
        const char* name;
        std::function<std::optional<EngineError>()> run;
        const char* text;
    };
    // Short bodies stop one byte before a limit: 3 of a node's 4 bytes, 11 of 12 with a vector, 20
    // of an edge's 21, 9 of a segment's 10. Wrong-kind decodes pass an empty body, so their text
    // also proves that the kind is checked before the length.
    const Case cases[] = {
        {"header of 31 bytes", [&] { return error_of(codec.decode_header(zeros(31))); },
         "record header needs 32 bytes, got 31"},
        {"header of kind 6", [&] { return error_of(codec.decode_header(bad_kind)); }, "bad record kind 6"},

        {"encode_node of an Edge header",
         [&] { return encode_error([&](Bytes& o) { return codec.encode_node(Node{h(RecordKind::Edge)}, o); }); },
         "encode_node: wrong kind"},
        {"decode_node of an Edge header, before any length",
         [&] { return error_of(codec.decode_node(h(RecordKind::Edge), {})); }, "decode_node: wrong kind"},
        {"node body of 3 bytes", [&] { return error_of(codec.decode_node(h(RecordKind::Node), zeros(3))); },
         "node body truncated"},
        {"node body of 3 bytes with HAS_VECTOR: the fixed part is checked first",
         [&] { return error_of(codec.decode_node(h(RecordKind::Node, kFlagHasVector), zeros(3))); },
         "node body truncated"},
        {"node body of 11 bytes with HAS_VECTOR",
         [&] { return error_of(codec.decode_node(h(RecordKind::Node, kFlagHasVector), zeros(11))); },
         "node body truncated: HAS_VECTOR set but body too short"},

        {"encode_edge of a Node header",
         [&] { return encode_error([&](Bytes& o) { return codec.encode_edge(Edge{h(RecordKind::Node)}, o); }); },
         "encode_edge: wrong kind"},
        {"decode_edge of a Node header", [&] { return error_of(codec.decode_edge(h(RecordKind::Node), {})); },
         "decode_edge: wrong kind"},
        {"edge body of 20 bytes", [&] { return error_of(codec.decode_edge(h(RecordKind::Edge), zeros(20))); },
         "edge body truncated"},

        {"encode_segment of 129 entries",
         [&] { return encode_error([&](Bytes& o) { return codec.encode_segment(overfull, o); }); },
         "segment capacity 128 exceeded (129 entries)"},
        {"encode_segment of a Node header: the kind before the capacity",
         [&] {
             // This value has two faults, the wrong kind and 129 entries; the expected text fixes
             // which is reported.
             return encode_error(
                 [&](Bytes& o) { return codec.encode_segment(with_kind(overfull, RecordKind::Node), o); });
         },
         "encode_segment: wrong kind"},
        {"decode_segment of a Node header", [&] { return error_of(codec.decode_segment(h(RecordKind::Node), {})); },
         "decode_segment: wrong kind"},
        {"segment body of 9 bytes", [&] { return segment_error(zeros(9)); }, "edge segment body truncated"},
        {"segment of one entry, a byte short", [&] { return segment_error(Le().u64(0).u16(1).zeros(35)); },
         "edge segment entries truncated"},
        {"segment counting 65535 entries, holding none", [&] { return segment_error(Le().u64(0).u16(65535)); },
         "edge segment entries truncated"},

        {"encode_episode of a Node header: the kind before the actor",
         [&] {
             // Again two faults at once: a Node header and an actor one byte too long.
             return encode_error(
                 [&](Bytes& o) { return codec.encode_episode(with_kind(long_actor, RecordKind::Node), o); });
         },
         "encode_episode: wrong kind"},
        {"episode actor of 65,536 bytes",
         [&] { return encode_error([&](Bytes& o) { return codec.encode_episode(long_actor, o); }); },
         "actor exceeds 65535 bytes"},
        {"decode_episode of a Node header", [&] { return error_of(codec.decode_episode(h(RecordKind::Node), {})); },
         "decode_episode: wrong kind"},
        {"episode body of 33 bytes", [&] { return episode_error(zeros(33)); },
         "record truncated at pos 0, needed 34, have 33"},
        {"episode: actor of 5, intent and count a byte short",
         [&] { return episode_error(cut(episode_body("abcde", 1, none, none), 43)); },
         "record truncated at pos 34, needed 10, have 9"},
        {"episode: one subject id and the second count a byte short",
         [&] { return episode_error(cut(episode_body("ab", 1, {7}, none), 52)); },
         "record truncated at pos 41, needed 12, have 11"},
        {"episode: two propagation ids, class and last value a byte short",
         [&] {
             // The decoder asks for bytes in stages. Here the start takes 34, then actor, intent
             // and first count 2 + 1 + 4 up to 41, then one id and the second count 8 + 4 up to
             // 53. The last stage needs 2 * 8 + 1 + 8 = 25, but a cut at 77 leaves 24. The huge
             // counts below need more than 32 bits: (2^32 - 1) * 8 + 4 = 34359738364.
             return episode_error(cut(episode_body("ab", 1, {7}, {8, 9}), 77));
         },
         "record truncated at pos 53, needed 25, have 24"},
        {"episode counting 2^32 - 1 subject ids, holding none",
         [&] { return episode_error(Le().zeros(34).u8(1).u32(UINT32_MAX)); },
         "record truncated at pos 39, needed 34359738364, have 0"},
        {"episode counting 2^32 - 1 propagation ids, holding none",
         [&] { return episode_error(Le().zeros(34).u8(1).u32(0).u32(UINT32_MAX)); },
         "record truncated at pos 43, needed 34359738369, have 0"},
        {"episode actor not UTF-8: told before the short rest",
         [&] { return episode_error(cut(episode_body("a\xFF", 1, none, none), 41)); },
         "utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"episode intent 0: told before the short rest",
         [&] { return episode_error(cut(episode_body("", 0, none, none), 39)); }, "bad intent 0"},
        {"episode intent 10", [&] { return episode_error(episode_body("", 10, none, none)); }, "bad intent 10"},
        {"episode class 4", [&] { return episode_error(episode_body("", 9, {1}, {2}, 4)); }, "bad class 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = c.run();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), EngineError::Kind::Codec);
        // The whole text is compared, so positions and byte counts are part of what is checked.
        // text() leaves out the "codec: " that display() puts in front.
        EXPECT_EQ(error->text(), c.text);
    }
}

}  // namespace
}  // namespace orvanel
