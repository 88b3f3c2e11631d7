#include "core/record_codec.h"

#include "core/bytes.h"

namespace orvanel {
namespace {

constexpr size_t kNodeFixed = 4;
constexpr size_t kEdgeFixed = 21;
constexpr size_t kSegmentFixed = 10;

EngineError codec_error(std::string text) { return EngineError::codec(std::move(text)); }

}  // namespace

Status BinaryRecordCodec::encode_header(const RecordHeader& header, std::vector<uint8_t>& out) const {
    orvanel::encode_header(header, out);
    return {};
}

Result<RecordHeader> BinaryRecordCodec::decode_header(std::span<const uint8_t> bytes) const {
    return orvanel::decode_header(bytes);
}

Status BinaryRecordCodec::encode_node(const Node& node, std::vector<uint8_t>& out) const {
    if (node.header.kind != RecordKind::Node) return fail(codec_error("encode_node: wrong kind"));
    RecordHeader header = node.header;
    header.flags = node.vector_ref ? (header.flags | kFlagHasVector)
                                   : static_cast<uint8_t>(header.flags & ~kFlagHasVector);
    orvanel::encode_header(header, out);
    put_u16(out, node.first16);
    put_u16(out, node.second16);
    put_bytes(out, node.properties);
    if (node.vector_ref) put_u64(out, *node.vector_ref);
    return {};
}

Result<Node> BinaryRecordCodec::decode_node(const RecordHeader& header,
                                            std::span<const uint8_t> body) const {
    if (header.kind != RecordKind::Node) return fail(codec_error("decode_node: wrong kind"));
    if (body.size() < kNodeFixed) return fail(codec_error("node body truncated"));
    const bool has_vector = (header.flags & kFlagHasVector) != 0;
    if (has_vector && body.size() < kNodeFixed + 8)
        return fail(codec_error("node body truncated: HAS_VECTOR set but body too short"));
    Node node;
    node.header = header;
    node.first16 = get_u16(body, 0);
    node.second16 = get_u16(body, 2);
    const size_t props_end = has_vector ? body.size() - 8 : body.size();
    node.properties.assign(body.begin() + kNodeFixed, body.begin() + props_end);
    if (has_vector) node.vector_ref = get_u64(body, props_end);
    return node;
}

Status BinaryRecordCodec::encode_edge(const Edge& edge, std::vector<uint8_t>& out) const {
    if (edge.header.kind != RecordKind::Edge) return fail(codec_error("encode_edge: wrong kind"));
    RecordHeader header = edge.header;
    header.flags = edge.flag ? (header.flags | kFlagEdge)
                             : static_cast<uint8_t>(header.flags & ~kFlagEdge);
    orvanel::encode_header(header, out);
    put_u16(out, edge.first16);
    put_u64(out, edge.first64);
    put_u64(out, edge.second64);
    out.push_back(edge.flag ? 1 : 0);
    put_u16(out, edge.second16);
    put_bytes(out, edge.payload);
    return {};
}

Result<Edge> BinaryRecordCodec::decode_edge(const RecordHeader& header,
                                            std::span<const uint8_t> body) const {
    if (header.kind != RecordKind::Edge) return fail(codec_error("decode_edge: wrong kind"));
    if (body.size() < kEdgeFixed) return fail(codec_error("edge body truncated"));
    Edge edge;
    edge.header = header;
    edge.first16 = get_u16(body, 0);
    edge.first64 = get_u64(body, 2);
    edge.second64 = get_u64(body, 10);
    edge.flag = body[18] == 1;  // the header's edge flag is deliberately not consulted
    edge.second16 = get_u16(body, 19);
    edge.payload.assign(body.begin() + kEdgeFixed, body.end());
    return edge;
}

Status BinaryRecordCodec::encode_segment(const EdgeSegment& segment, std::vector<uint8_t>& out) const {
    if (segment.header.kind != RecordKind::EdgeSegment)
        return fail(codec_error("encode_segment: wrong kind"));
    if (segment.entries.size() > kSegmentCapacity)
        return fail(codec_error("segment capacity " + std::to_string(kSegmentCapacity) + " exceeded (" +
                                std::to_string(segment.entries.size()) + " entries)"));
    orvanel::encode_header(segment.header, out);
    put_u64(out, segment.value);
    put_u16(out, static_cast<uint16_t>(segment.entries.size()));
    for (const auto& e : segment.entries) {
        for (uint64_t w : e.words) put_u64(out, w);
        put_u32(out, e.tail);
    }
    return {};
}

Result<EdgeSegment> BinaryRecordCodec::decode_segment(const RecordHeader& header,
                                                      std::span<const uint8_t> body) const {
    if (header.kind != RecordKind::EdgeSegment) return fail(codec_error("decode_segment: wrong kind"));
    if (body.size() < kSegmentFixed) return fail(codec_error("edge segment body truncated"));
    const size_t n = get_u16(body, 8);
    if (body.size() < kSegmentFixed + kSegmentEntrySize * n)
        return fail(codec_error("edge segment entries truncated"));
    EdgeSegment segment;
    segment.header = header;
    segment.value = get_u64(body, 0);
    segment.entries.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = kSegmentFixed + kSegmentEntrySize * i;
        SegmentEntry e;
        for (size_t w = 0; w < 4; ++w) e.words[w] = get_u64(body, at + 8 * w);
        e.tail = get_u32(body, at + 32);
        segment.entries.push_back(e);
    }
    return segment;
}

const RecordCodec& record_codec() {
    static const BinaryRecordCodec codec;
    return codec;
}

}  // namespace orvanel
