// Encoder and decoder of node-UUID log records.
#include "index/rid_uuid_record.h"

#include "core/bytes.h"
#include "core/crc32.h"
#include "core/utf8.h"
#include "core/utf8_error.h"
#include "index/index_file.h"

namespace orvanel::index {
namespace {
// Frames a node rid and its UUID text as a checksummed, length-prefixed record and reads one back.
// The encoder first cuts an overlong text so that its length fits 16 bits, then sums the bytes it
// has just appended. The decoder checks magic, length and checksum before it reads the text, and
// returns a view into its input, which must outlive it.
constexpr uint32_t kRidUuidMagic = magic_of("UDIR");
}

void encode_rid_uuid_record_into(std::vector<uint8_t>& out, Rid rid, std::string_view uuid) {
    if (uuid.size() > kMaxUuidLen) {
        // Cut at a character boundary: a cut inside a character would fail the replay forever.
        uuid = uuid.substr(0, is_valid_utf8(uuid) ? utf8_floor_boundary(uuid, kMaxUuidLen) : kMaxUuidLen);
    }
    // `out` may already hold other records, so the checksum has to start at this one's first byte.
    const size_t start = out.size();
    // A 36-byte UUID gives L = 54 and a record of 58 bytes.
    const auto l = static_cast<uint32_t>(kRidUuidRecordHead + uuid.size());
    put_u32(out, kRidUuidMagic);
    put_u32(out, l);
    put_u64(out, rid.raw());
    put_u16(out, static_cast<uint16_t>(uuid.size()));
    put_bytes(out, as_bytes(uuid));
    put_u32(out, crc32(std::span<const uint8_t>(out.data() + start, l)));
}

std::vector<uint8_t> encode_rid_uuid_record(Rid rid, std::string_view uuid) {
    std::vector<uint8_t> out;
    out.reserve(kRidUuidRecordHead + 4 + std::min(uuid.size(), kMaxUuidLen));
    encode_rid_uuid_record_into(out, rid, uuid);
    return out;
}

Result<RidUuidRecordView> decode_rid_uuid_record(std::span<const uint8_t> b) {
    const size_t have = b.size();
    if (have < 8) return fail(EngineError::codec("rid_uuid record too short for header"));
    const uint32_t magic = get_u32(b, 0);
    if (magic != kRidUuidMagic) return fail(EngineError::codec("rid_uuid record bad magic: " + hex8(magic)));
    const uint32_t l = get_u32(b, 4);
    // Widened before the addition: in 32 bits an L of 0xFFFFFFFF would wrap to a need of 3 and
    // pass the length check.
    const uint64_t need = uint64_t{l} + 4;
    if (l < kRidUuidRecordHead || have < need) {
        return fail(EngineError::codec("rid_uuid record truncated: have " + std::to_string(have) + " need " +
                                       std::to_string(need)));
    }
    if (crc32(b.first(l)) != get_u32(b, l)) return fail(EngineError::codec("rid_uuid record crc mismatch"));
    const uint16_t n = get_u16(b, 16);
    // Only an overrun is refused. `consumed` follows L rather than n, so the next record's start
    // does not depend on the text length.
    if (uint32_t{n} + kRidUuidRecordHead > l) return fail(EngineError::codec("rid_uuid uuid_len overruns payload"));
    const std::string_view uuid(reinterpret_cast<const char*>(b.data() + kRidUuidRecordHead), n);
    if (!is_valid_utf8(uuid)) {
        const auto bad = find_utf8_error(uuid);
        return fail(EngineError::codec("rid_uuid uuid not utf8: " + (bad ? bad->description() : std::string())));
    }
    return RidUuidRecordView{Rid(get_u64(b, 8)), uuid, static_cast<size_t>(need)};
}

}  // namespace orvanel::index
