// Typed records to bytes and back: the 32-byte header, then a body laid out per kind. No server
// path encodes bodies through it (the record store keeps bodies as sent; the episode journal
// writes the same episode layout with a coder of its own, episode/record.cpp, whose errors are
// the journal's), so it is what fixes those layouts. Every failure is EngineError::Codec.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/conflict_class.h"
#include "core/error.h"
#include "core/properties.h"
#include "core/record.h"
#include "core/u128.h"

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

// Edge body: u16, u64, u64, a boolean byte (mirrored in the header's edge flag), u16, payload.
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

// One 36-byte entry of an edge segment: four u64 words, then a u32.
struct SegmentEntry {
    std::array<uint64_t, 4> words{};
    uint32_t tail = 0;
    friend bool operator==(const SegmentEntry&, const SegmentEntry&) = default;
};

inline constexpr size_t kSegmentCapacity = 128;  // the most entries an encoded segment holds
inline constexpr size_t kSegmentEntrySize = 36;

// EdgeSegment body: u64, u16 entry count, the entries.
struct EdgeSegment {
    RecordHeader header{};
    uint64_t value = 0;
    std::vector<SegmentEntry> entries{};
    friend bool operator==(const EdgeSegment&, const EdgeSegment&) = default;
};

inline constexpr size_t kEpisodeActorMaxBytes = 65535;

// Episode body: id and parent id (u128 each, low half first), u16 actor length and the UTF-8
// actor, intent byte (1 to 9), two u32-counted lists of u64 record ids, class byte, last u64.
struct Episode {
    RecordHeader header{};
    U128 id{};
    U128 parent_id{};
    std::string actor{};
    uint8_t intent = 1;
    std::vector<uint64_t> subject_rids{};
    std::vector<uint64_t> propagation_rids{};
    ConflictClass conflict_class = ConflictClass::None;
    uint64_t trailer = 0;
    friend bool operator==(const Episode&, const Episode&) = default;
};

// Encoders check the value (kind first) before they write, then append the header and the body;
// a failed encode leaves `out` as it was. Decoders take a header already decoded and the body
// bytes after it, check the kind, and ignore bytes after the last field.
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
    virtual Result<EdgeSegment> decode_segment(const RecordHeader& header, std::span<const uint8_t> body) const = 0;
    virtual Status encode_episode(const Episode& episode, std::vector<uint8_t>& out) const = 0;
    virtual Result<Episode> decode_episode(const RecordHeader& header, std::span<const uint8_t> body) const = 0;
};

// The one implementation. It holds nothing, so one instance may serve every caller.
class BinaryRecordCodec final : public RecordCodec {
public:
    Status encode_header(const RecordHeader& header, std::vector<uint8_t>& out) const override;
    Result<RecordHeader> decode_header(std::span<const uint8_t> bytes) const override;
    Status encode_node(const Node& node, std::vector<uint8_t>& out) const override;
    Result<Node> decode_node(const RecordHeader& header, std::span<const uint8_t> body) const override;
    Status encode_edge(const Edge& edge, std::vector<uint8_t>& out) const override;
    Result<Edge> decode_edge(const RecordHeader& header, std::span<const uint8_t> body) const override;
    Status encode_segment(const EdgeSegment& segment, std::vector<uint8_t>& out) const override;
    Result<EdgeSegment> decode_segment(const RecordHeader& header, std::span<const uint8_t> body) const override;
    Status encode_episode(const Episode& episode, std::vector<uint8_t>& out) const override;
    Result<Episode> decode_episode(const RecordHeader& header, std::span<const uint8_t> body) const override;
};

}  // namespace orvanel
