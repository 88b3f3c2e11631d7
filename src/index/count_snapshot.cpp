// Encoder and decoder of the counter snapshot.
#include "index/count_snapshot.h"

#include "core/bytes.h"
#include "core/crc32.h"
#include "index/index_file.h"

namespace orvanel::index {
namespace {
// Converts a CountSnapshot to its fixed-size checksummed record and back. Both functions spell out
// the same offsets, so a layout change must be made in each, and decoding returns counters only
// after every check has passed.
constexpr uint32_t kMagic = magic_of("STNC");

std::unexpected<EngineError> fail_codec(std::string text) {
    return fail(EngineError::codec(std::move(text)));
}
}  // namespace

std::array<uint8_t, kCountSnapshotLen> encode_count_snapshot(const CountSnapshot& s) {
    std::array<uint8_t, kCountSnapshotLen> out{};
    uint8_t* p = out.data();
    store_le<uint32_t>(p, kMagic);
    store_le<uint32_t>(p + 4, s.schema_ver);
    store_le<uint64_t>(p + 8, s.wal_position);
    // Kind 1 lands at byte 24 and kind 5 at 56, ending where the checksum starts; slot 0 keeps the
    // zeros of the initialiser.
    for (size_t k = 1; k < 6; ++k) store_le<uint64_t>(p + 16 + 8 * k, s.counters[k]);
    store_le<uint32_t>(p + 64, crc32(std::span<const uint8_t>(p, 64)));
    return out;
}

Result<CountSnapshot> decode_count_snapshot(std::span<const uint8_t> b) {
    // The exact length keeps every fixed-offset read below within the span.
    if (b.size() != kCountSnapshotLen) {
        return fail_codec("snapshot length mismatch: have " + std::to_string(b.size()) + " expected 68");
    }
    const uint32_t magic = get_u32(b, 0);
    if (magic != kMagic) return fail_codec("bad magic: " + hex8(magic));
    CountSnapshot s;
    s.schema_ver = get_u32(b, 4);
    if (s.schema_ver != 1) {
        return fail_codec("schema_ver mismatch: snapshot=" + std::to_string(s.schema_ver) + " current=1");
    }
    const uint32_t stored = get_u32(b, 64);
    const uint32_t computed = crc32(b.first(64));
    if (stored != computed) return fail_codec("crc mismatch: stored=" + hex8(stored) + " computed=" + hex8(computed));
    s.wal_position = get_u64(b, 8);
    for (size_t k = 1; k < 6; ++k) s.counters[k] = get_u64(b, 16 + 8 * k);
    return s;
}

}  // namespace orvanel::index
