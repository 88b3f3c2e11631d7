/*
 * Turns nodes, edges, edge segments and episodes into bytes and back. An encoder checks the record
 * first, then appends the header and the body to the caller's buffer, so a returned error leaves
 * that buffer as it was. A decoder takes the header already decoded and a body span that starts
 * just after it, so its offsets count from the end of the header. Lengths are checked before the
 * bytes they cover are read. The layouts carry no field tags: an encoder and its decoder must
 * change together.
 */
#include "core/record_codec.h"

#include <string_view>

#include "core/bytes.h"
#include "core/check.h"
#include "core/utf8_error.h"

namespace orvanel {
namespace {

constexpr size_t kNodeFixed = 4;
constexpr size_t kVectorRefSize = 8;
// Two bytes, two 8-byte words, the flag byte and two more bytes: 2 + 8 + 8 + 1 + 2 = 21. The
// payload starts there.
constexpr size_t kEdgeFixed = 21;
// The 8-byte value and the 2-byte entry count.
constexpr size_t kSegmentFixed = 10;

EngineError codec_error(std::string text) {
    return EngineError::codec(std::move(text));
}

Status expect_kind(const RecordHeader& header, RecordKind kind, std::string_view operation) {
    if (header.kind == kind) return {};
    return fail(codec_error(std::string(operation) + ": wrong kind"));
}

uint8_t with_flag(uint8_t flags, uint8_t bit, bool on) {
    // Clears the bit as well as setting it, so a stale flag from the caller does not survive. The
    // casts are there because the bit operators work on int.
    return on ? static_cast<uint8_t>(flags | bit) : static_cast<uint8_t>(flags & ~bit);
}

// One length step of decode_episode: the part at `pos` needs `needed` bytes of the body. 64-bit
// sums: a 32-bit count times 8 plus the fixed parts cannot overflow them.
Status need(std::span<const uint8_t> body, uint64_t pos, uint64_t needed) {
    // A pos past the end counts as 0 bytes left; the bare subtraction would wrap to a huge number
    // and let the step pass.
    const uint64_t have = body.size() > pos ? body.size() - pos : 0;
    if (have >= needed) return {};
    return fail(codec_error("record truncated at pos " + std::to_string(pos) + ", needed " + std::to_string(needed) +
                            ", have " + std::to_string(have)));
}

void put_u128(std::vector<uint8_t>& out, const U128& v) {
    // The low half goes first; get_u128 reads the halves in the same order.
    put_u64(out, v.low);
    put_u64(out, v.high);
}

U128 get_u128(std::span<const uint8_t> body, size_t at) {
    return U128{get_u64(body, at), get_u64(body, at + 8)};
}

void put_rid_list(std::vector<uint8_t>& out, const std::vector<uint64_t>& rids) {
    // The cast would cut a longer list's count short while all its ids were still written;
    // encode_episode checks the sizes before it gets here.
    put_u32(out, static_cast<uint32_t>(rids.size()));
    for (uint64_t rid : rids) put_u64(out, rid);
}

// Called only once the length step has shown the `count` ids are there.
std::vector<uint64_t> get_rid_list(std::span<const uint8_t> body, size_t at, uint32_t count) {
    std::vector<uint64_t> rids;
    rids.reserve(count);
    for (uint32_t i = 0; i < count; ++i) rids.push_back(get_u64(body, at + 8 * size_t{i}));
    return rids;
}

}  // namespace

Status BinaryRecordCodec::encode_header(const RecordHeader& header, std::vector<uint8_t>& out) const {
    // The qualifier is needed: inside the class the plain name finds this method, which would call
    // itself without end.
    orvanel::encode_header(header, out);
    return {};
}

Result<RecordHeader> BinaryRecordCodec::decode_header(std::span<const uint8_t> bytes) const {
    return orvanel::decode_header(bytes);
}

Status BinaryRecordCodec::encode_node(const Node& node, std::vector<uint8_t>& out) const {
    ORVANEL_TRY(expect_kind(node.header, RecordKind::Node, "encode_node"));
    // The flag is set on a copy, so the caller's node stays as it is. Flags 0x03 on a node without
    // a vector_ref are stored as 0x01, which keeps decode_node from taking the last 8 property
    // bytes for a reference.
    RecordHeader header = node.header;
    header.flags = with_flag(header.flags, kFlagHasVector, node.vector_ref.has_value());
    orvanel::encode_header(header, out);
    put_u16(out, node.first16);
    put_u16(out, node.second16);
    // No length is stored for the properties. The decoder takes them to run up to the vector
    // reference or the end of the body, so the body it gets must end exactly where the record
    // does.
    put_bytes(out, node.properties);
    if (node.vector_ref) put_u64(out, *node.vector_ref);
    return {};
}

Result<Node> BinaryRecordCodec::decode_node(const RecordHeader& header, std::span<const uint8_t> body) const {
    ORVANEL_TRY(expect_kind(header, RecordKind::Node, "decode_node"));
    if (body.size() < kNodeFixed) return fail(codec_error("node body truncated"));
    const bool has_vector = (header.flags & kFlagHasVector) != 0;
    // Without this check properties_end could fall below kNodeFixed, or wrap, and the range copied
    // below would run backwards.
    if (has_vector && body.size() < kNodeFixed + kVectorRefSize) {
        return fail(codec_error("node body truncated: HAS_VECTOR set but body too short"));
    }
    Node node;
    node.header = header;
    node.first16 = get_u16(body, 0);
    node.second16 = get_u16(body, 2);
    // The reference is found from the end of the body. With a 20-byte body and a vector,
    // properties_end is 12: the properties are bytes 4 to 11 and the reference is bytes 12 to 19.
    const size_t properties_end = has_vector ? body.size() - kVectorRefSize : body.size();
    node.properties.assign(body.begin() + kNodeFixed, body.begin() + properties_end);
    if (has_vector) node.vector_ref = get_u64(body, properties_end);
    return node;
}

Status BinaryRecordCodec::encode_edge(const Edge& edge, std::vector<uint8_t>& out) const {
    ORVANEL_TRY(expect_kind(edge.header, RecordKind::Edge, "encode_edge"));
    RecordHeader header = edge.header;
    // The flag is stored twice, as a header bit and as body byte 18; both are written from
    // edge.flag, so they agree in what this encoder writes.
    header.flags = with_flag(header.flags, kFlagEdge, edge.flag);
    orvanel::encode_header(header, out);
    put_u16(out, edge.first16);
    put_u64(out, edge.first64);
    put_u64(out, edge.second64);
    out.push_back(edge.flag ? 1 : 0);
    put_u16(out, edge.second16);
    put_bytes(out, edge.payload);
    return {};
}

Result<Edge> BinaryRecordCodec::decode_edge(const RecordHeader& header, std::span<const uint8_t> body) const {
    ORVANEL_TRY(expect_kind(header, RecordKind::Edge, "decode_edge"));
    if (body.size() < kEdgeFixed) return fail(codec_error("edge body truncated"));
    Edge edge;
    edge.header = header;
    edge.first16 = get_u16(body, 0);
    edge.first64 = get_u64(body, 2);
    edge.second64 = get_u64(body, 10);
    edge.flag = body[18] == 1;  // the body byte decides; the header's edge flag is not consulted
    edge.second16 = get_u16(body, 19);
    // The payload is whatever remains, with no stored length; a body of exactly 21 bytes gives an
    // empty one.
    edge.payload.assign(body.begin() + kEdgeFixed, body.end());
    return edge;
}

Status BinaryRecordCodec::encode_segment(const EdgeSegment& segment, std::vector<uint8_t>& out) const {
    ORVANEL_TRY(expect_kind(segment.header, RecordKind::EdgeSegment, "encode_segment"));
    // Checked before the header is appended, so that a refused segment leaves no partial record in
    // out.
    if (segment.entries.size() > kSegmentCapacity) {
        return fail(codec_error("segment capacity " + std::to_string(kSegmentCapacity) + " exceeded (" +
                                std::to_string(segment.entries.size()) + " entries)"));
    }
    orvanel::encode_header(segment.header, out);
    put_u64(out, segment.value);
    put_u16(out, static_cast<uint16_t>(segment.entries.size()));
    for (const SegmentEntry& entry : segment.entries) {
        for (uint64_t word : entry.words) put_u64(out, word);
        put_u32(out, entry.tail);
    }
    return {};
}

Result<EdgeSegment> BinaryRecordCodec::decode_segment(const RecordHeader& header, std::span<const uint8_t> body) const {
    ORVANEL_TRY(expect_kind(header, RecordKind::EdgeSegment, "decode_segment"));
    if (body.size() < kSegmentFixed) return fail(codec_error("edge segment body truncated"));
    // Any count the body holds is taken, beyond what the encoder writes.
    const size_t count = get_u16(body, 8);
    // Comes before the reserve, so a count the body cannot back allocates nothing. Bytes after the
    // last entry are ignored.
    if (body.size() < kSegmentFixed + kSegmentEntrySize * count) {
        return fail(codec_error("edge segment entries truncated"));
    }
    EdgeSegment segment;
    segment.header = header;
    segment.value = get_u64(body, 0);
    segment.entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = kSegmentFixed + kSegmentEntrySize * i;
        SegmentEntry entry;
        for (size_t w = 0; w < entry.words.size(); ++w) entry.words[w] = get_u64(body, at + 8 * w);
        // The tail follows 32 bytes of words. This offset, the length of the words array and
        // kSegmentEntrySize have to change together.
        entry.tail = get_u32(body, at + 32);
        segment.entries.push_back(entry);
    }
    return segment;
}

Status BinaryRecordCodec::encode_episode(const Episode& episode, std::vector<uint8_t>& out) const {
    ORVANEL_TRY(expect_kind(episode.header, RecordKind::Episode, "encode_episode"));
    // The length is stored in 16 bits, and a longer actor would have it cut short by the cast
    // below.
    if (episode.actor.size() > kEpisodeActorMaxBytes) return fail(codec_error("actor exceeds 65535 bytes"));
    // 2^32 ids would be 32 GiB in memory: a caller that gets there has broken its own invariant.
    ORVANEL_CHECK(episode.subject_rids.size() <= UINT32_MAX && episode.propagation_rids.size() <= UINT32_MAX,
                  "episode rid list longer than a 32-bit count");
    orvanel::encode_header(episode.header, out);
    put_u128(out, episode.id);
    put_u128(out, episode.parent_id);
    put_u16(out, static_cast<uint16_t>(episode.actor.size()));
    put_bytes(out, as_bytes(episode.actor));
    out.push_back(episode.intent);
    put_rid_list(out, episode.subject_rids);
    put_rid_list(out, episode.propagation_rids);
    out.push_back(static_cast<uint8_t>(episode.conflict_class));
    put_u64(out, episode.trailer);
    return {};
}

Result<Episode> BinaryRecordCodec::decode_episode(const RecordHeader& header, std::span<const uint8_t> body) const {
    ORVANEL_TRY(expect_kind(header, RecordKind::Episode, "decode_episode"));
    Episode episode;
    episode.header = header;

    // Two 16-byte ids and the 2-byte actor length: 16 + 16 + 2 = 34. Each length step also covers
    // the count that sizes the next one, so no count is read before its own bytes are known to be
    // there.
    ORVANEL_TRY(need(body, 0, 34));
    episode.id = get_u128(body, 0);
    episode.parent_id = get_u128(body, 16);
    const size_t actor_len = get_u16(body, 32);

    // The 5 bytes past the actor are the intent and the 4-byte subject count.
    ORVANEL_TRY(need(body, 34, actor_len + 5));
    const std::string_view actor(reinterpret_cast<const char*>(body.data() + 34), actor_len);
    if (auto bad = find_utf8_error(actor)) return fail(codec_error("utf8: " + bad->description()));
    episode.actor.assign(actor);
    episode.intent = body[34 + actor_len];
    if (episode.intent == 0 || episode.intent > 9) {
        return fail(codec_error("bad intent " + std::to_string(episode.intent)));
    }
    const uint32_t subjects = get_u32(body, 35 + actor_len);

    // 34 fixed bytes, the intent and the subject count make 39. With a 3-byte actor the intent is
    // at 37, the count at 38 and the ids start at 42; two subjects put the propagation count at 58
    // and its ids at 62.
    const size_t subjects_at = 39 + actor_len;
    // The 4 extra bytes are the propagation count. This must pass before get_rid_list, which
    // reserves room for as many ids as the count says.
    ORVANEL_TRY(need(body, subjects_at, 8 * uint64_t{subjects} + 4));
    episode.subject_rids = get_rid_list(body, subjects_at, subjects);
    const size_t propagations_count_at = subjects_at + 8 * size_t{subjects};
    const uint32_t propagations = get_u32(body, propagations_count_at);

    const size_t propagations_at = propagations_count_at + 4;
    // The 9 extra bytes are the class byte and the 8-byte trailer. In the example above, with no
    // propagation ids, the class is at 62, the trailer at 63, and the body needs 71 bytes.
    // Anything after that is ignored.
    ORVANEL_TRY(need(body, propagations_at, 8 * uint64_t{propagations} + 9));
    episode.propagation_rids = get_rid_list(body, propagations_at, propagations);
    const size_t class_at = propagations_at + 8 * size_t{propagations};
    auto conflict_class = conflict_class_from_byte(body[class_at]);
    if (!conflict_class) return fail(codec_error("bad class " + std::to_string(body[class_at])));
    episode.conflict_class = *conflict_class;
    episode.trailer = get_u64(body, class_at + 1);
    return episode;
}

}  // namespace orvanel
