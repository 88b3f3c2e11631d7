// Typed records to bytes and back: the 32-byte header followed by a body laid out per kind
// (Node, Edge, EdgeSegment; an episode's byte form is the episode module's EpisodeRecord).
// Every failure is EngineError::Codec.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/properties.h"
#include "core/record.h"

namespace orvanel {

// Node body: u16, u16, opaque property bytes, then a u64 vector reference when HAS_VECTOR.
struct Node {
    RecordHeader header{};
    uint16_t first16 = 0;
    uint16_t second16 = 0;
    Bytes properties{};
    std::optional<uint64_t> vector_ref{};
    friend bool operator==(const Node&, const Node&) = default;
};

// Edge body: u16, u64, u64, boolean byte (mirrored in the header's edge flag), u16, payload.
struct Edge {
    RecordHeader header{};
    uint16_t first16 = 0;
    uint64_t first64 = 0;
    uint64_t second64 = 0;
    bool flag = false;
    uint16_t second16 = 0;
    Bytes payload{};
    friend bool operator==(const Edge&, const Edge&) = default;
};

// One 36-byte entry of an edge segment: four u64 words and a u32.
struct SegmentEntry {
    std::array<uint64_t, 4> words{};
    uint32_t tail = 0;
    friend bool operator==(const SegmentEntry&, const SegmentEntry&) = default;
};

inline constexpr size_t kSegmentCapacity = 128;  // most entries an encoded segment may hold
inline constexpr size_t kSegmentEntrySize = 36;

// EdgeSegment body: u64, u16 entry count, the entries.
struct EdgeSegment {
    RecordHeader header{};
    uint64_t value = 0;
    std::vector<SegmentEntry> entries{};
    friend bool operator==(const EdgeSegment&, const EdgeSegment&) = default;
};

// Encoders check the header kind (and the limits) before writing anything, then append the
// header and the body to `out`; on failure `out` is unchanged. Decoders take a header already
// decoded and the body bytes after it; bytes after the last field are ignored.
class RecordCodec {
public:
    virtual ~RecordCodec() = default;

    virtual Status encode_header(const RecordHeader& header, std::vector<uint8_t>& out) const = 0;
    virtual Result<RecordHeader> decode_header(std::span<const uint8_t> bytes) const = 0;
    virtual Status encode_node(const Node& node, std::vector<uint8_t>& out) const = 0;
    virtual Result<Node> decode_node(const RecordHeader& header, std::span<const uint8_t> body) const = 0;
    virtual Status encode_edge(const Edge& edge, std::vector<uint8_t>& out) const = 0;
    virtual Result<Edge> decode_edge(const RecordHeader& header, std::span<const uint8_t> body) const = 0;
    virtual Status encode_segment(const EdgeSegment& segment, std::vector<uint8_t>& out) const = 0;
    virtual Result<EdgeSegment> decode_segment(const RecordHeader& header,
                                               std::span<const uint8_t> body) const = 0;
};

// The one implementation: stateless, so a single shared instance serves every caller.
class BinaryRecordCodec final : public RecordCodec {
public:
    Status encode_header(const RecordHeader& header, std::vector<uint8_t>& out) const override;
    Result<RecordHeader> decode_header(std::span<const uint8_t> bytes) const override;
    Status encode_node(const Node& node, std::vector<uint8_t>& out) const override;
    Result<Node> decode_node(const RecordHeader& header, std::span<const uint8_t> body) const override;
    Status encode_edge(const Edge& edge, std::vector<uint8_t>& out) const override;
    Result<Edge> decode_edge(const RecordHeader& header, std::span<const uint8_t> body) const override;
    Status encode_segment(const EdgeSegment& segment, std::vector<uint8_t>& out) const override;
    Result<EdgeSegment> decode_segment(const RecordHeader& header,
                                       std::span<const uint8_t> body) const override;
};

// The process-wide instance.
const RecordCodec& record_codec();

}  // namespace orvanel
