// Encoder and decoder of edge-adjacency log records.
#include "index/edge_adj_record.h"

#include "core/bytes.h"
#include "core/crc32.h"
#include "index/index_file.h"

namespace orvanel::index {
namespace {
// Turns an edge record into its fixed 37-byte form and back, with the decoder refusing bytes whose
// length, magic, checksum or op do not fit.
constexpr uint32_t kEdgeAdjMagic = magic_of("JDAE");
}

std::array<uint8_t, kEdgeAdjRecordLen> encode_edge_adj_record(const EdgeAdjRecord& r) {
    std::array<uint8_t, kEdgeAdjRecordLen> out{};
    uint8_t* p = out.data();
    store_le<uint32_t>(p, kEdgeAdjMagic);
    p[4] = static_cast<uint8_t>(r.op);
    store_le<uint64_t>(p + 5, r.source.raw());
    store_le<uint64_t>(p + 13, r.target.raw());
    store_le<uint64_t>(p + 21, r.edge.raw());
    store_le<uint32_t>(p + 29, r.type_id);
    // Written last, because it covers the 33 bytes before it, magic and op included.
    store_le<uint32_t>(p + 33, crc32(std::span<const uint8_t>(p, 33)));
    return out;
}

Result<EdgeAdjRecord> decode_edge_adj_record(std::span<const uint8_t> b) {
    // Longer input is fine: only the first 37 bytes are read, so a replay can pass the whole rest
    // of its log.
    if (b.size() < kEdgeAdjRecordLen) {
        return fail(EngineError::codec("edge_adj record too short: have " + std::to_string(b.size()) + " need 37"));
    }
    const uint32_t magic = get_u32(b, 0);
    if (magic != kEdgeAdjMagic) return fail(EngineError::codec("edge_adj record bad magic: " + hex8(magic)));
    if (crc32(b.first(33)) != get_u32(b, 33)) return fail(EngineError::codec("edge_adj record crc mismatch"));
    const uint8_t op = b[4];
    // Ops run from 0 without gaps, so one upper bound is enough; an op added after Pending must
    // move it.
    if (op > static_cast<uint8_t>(EdgeAdjOp::Pending))
        return fail(EngineError::codec("edge_adj: unknown op byte " + std::to_string(op)));
    return EdgeAdjRecord{static_cast<EdgeAdjOp>(op), Rid(get_u64(b, 5)), Rid(get_u64(b, 13)), Rid(get_u64(b, 21)),
                         get_u32(b, 29)};
}

}  // namespace orvanel::index
