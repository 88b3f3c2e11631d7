// hnsw.manifest encode and decode.
#include "hnsw/manifest.h"

#include <string>

#include "core/bytes.h"
#include "core/crc32.h"
#include "core/debug_text.h"

namespace orvanel::hnsw {

// Writes a manifest as one little-endian block closed by a CRC-32, and reads it back. The bucket
// ids sit between fixed fields and a tail of schema version and checksum, so the tail's place
// depends on their count. Decoding therefore checks magic, version and length first, then the
// checksum, and only then takes the remaining fields.
std::vector<uint8_t> encode_hnsw_manifest(const HnswManifest& m) {
    // Sized once and filled in place (appending piecewise trips a false GCC 12 overflow warning).
    const size_t n = m.bucket_ids.size();
    // One bucket id gives 70 bytes, with the schema version at 62 and the checksum at 66. The zero
    // fill matters: bytes 17 to 23 and 40 to 55 are not stored below, yet the checksum covers
    // them.
    std::vector<uint8_t> out(68 + 2 * n, 0);
    uint8_t* b = out.data();
    store_le<uint32_t>(b, kHnswManifestMagic);
    store_le<uint32_t>(b + 4, m.version);
    store_le<uint64_t>(b + 8, m.entry_id);
    b[16] = m.entry_level;
    store_le<uint64_t>(b + 24, m.node_count);
    store_le<uint64_t>(b + 32, m.last_wal_lsn);
    store_le<uint32_t>(b + 56, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) store_le<uint16_t>(b + 60 + 2 * i, m.bucket_ids[i]);
    store_le<uint32_t>(b + 60 + 2 * n, m.schema_ver);
    store_le<uint32_t>(b + 64 + 2 * n, crc32(std::span(out).first(64 + 2 * n)));
    return out;
}

Result<HnswManifest> decode_hnsw_manifest(std::span<const uint8_t> b) {
    const uint64_t n = b.size();
    if (n <= 67) return fail(EngineError::codec("manifest too short: " + std::to_string(n) + " bytes"));
    uint32_t magic = get_u32(b, 0);
    if (magic != kHnswManifestMagic) {
        return fail(EngineError::codec("manifest bad magic: " + hex8(magic)));
    }
    HnswManifest m;
    m.version = get_u32(b, 4);
    if (m.version != kHnswManifestVersion) {
        return fail(EngineError::codec("manifest unsupported version: " + std::to_string(m.version)));
    }
    uint64_t count = get_u32(b, 56);
    // Computed in 64 bits, so a huge count cannot wrap and pass the length check that protects the
    // reserve and reads below.
    uint64_t need = 68 + 2 * count;
    if (n < need) {
        return fail(
            EngineError::codec("manifest truncated: have " + std::to_string(n) + " need " + std::to_string(need)));
    }
    uint32_t stored = get_u32(b, need - 4);
    uint32_t computed = crc32(b.first(need - 4));
    if (stored != computed) {
        return fail(
            EngineError::codec("manifest crc mismatch: stored=" + hex8(stored) + " computed=" + hex8(computed)));
    }
    m.entry_id = get_u64(b, 8);
    m.entry_level = b[16];
    m.node_count = get_u64(b, 24);
    m.last_wal_lsn = get_u64(b, 32);
    m.bucket_ids.reserve(count);
    for (uint64_t i = 0; i < count; ++i) m.bucket_ids.push_back(get_u16(b, 60 + 2 * i));
    m.schema_ver = get_u32(b, 60 + 2 * count);
    return m;
}

}  // namespace orvanel::hnsw
