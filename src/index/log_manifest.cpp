// Encoder, decoder and reader of the log manifests (layout in log_manifest.h).
#include "index/log_manifest.h"

#include "core/bytes.h"
#include "core/check.h"
#include "core/crc32.h"
#include "index/index_file.h"

namespace orvanel::index {

// Turns a log manifest into its fixed 40 bytes and back. The kind supplies the magic and the error
// wording, so a manifest of one log is refused when decoded as the other's. Decoding fills in the
// remaining fields only after the magic, version and checksum have passed.
const LogManifestKind kRidUuidManifest{magic_of("UDIR"), "rid_uuid", ""};
const LogManifestKind kEdgeAdjManifest{magic_of("FIME"), "edge_adj", " (need 40)"};

std::array<uint8_t, kLogManifestLen> encode_log_manifest(const LogManifestKind& kind, const LogManifest& m) {
    // The field has six bytes: a length of 2^48 would be stored as 0 and read back as an empty
    // log.
    ORVANEL_CHECK(m.log_len <= kMaxLogLen, "log length beyond 48 bits");
    std::array<uint8_t, kLogManifestLen> out{};
    uint8_t* p = out.data();
    store_le<uint32_t>(p + 0, kind.magic);
    store_le<uint32_t>(p + 4, m.version);
    store_le<uint32_t>(p + 8, m.schema_ver);
    store_le<uint64_t>(p + 12, m.last_wal_lsn);
    store_le<uint64_t>(p + 20, m.entry_count);
    store_le<uint16_t>(p + 28, m.bucket);
    // Lowest byte first: 0x010203 becomes 03 02 01 00 00 00.
    for (int i = 0; i < 6; ++i) p[30 + i] = static_cast<uint8_t>(m.log_len >> (8 * i));
    // Computed last, since it covers all the fields before it, the log length included.
    store_le<uint32_t>(p + 36, crc32(std::span<const uint8_t>(p, 36)));
    return out;
}

Result<LogManifest> decode_log_manifest(const LogManifestKind& kind, std::span<const uint8_t> b) {
    const std::string name(kind.name);
    if (b.size() < kLogManifestLen) {
        return fail(EngineError::codec(name + " manifest too short: " + std::to_string(b.size()) + " bytes" +
                                       std::string(kind.too_short_suffix)));
    }
    const uint32_t magic = get_u32(b, 0);
    if (magic != kind.magic) return fail(EngineError::codec(name + " manifest bad magic: " + hex8(magic)));
    LogManifest m;
    m.version = get_u32(b, 4);
    // Tested ahead of the checksum, so another version is reported as unsupported rather than as a
    // crc mismatch.
    if (m.version != 1) {
        return fail(EngineError::codec(name + " manifest unsupported version: " + std::to_string(m.version)));
    }
    const uint32_t stored = get_u32(b, 36);
    const uint32_t computed = crc32(b.first(36));
    if (stored != computed) {
        return fail(EngineError::codec(name + " manifest crc mismatch: stored=" + hex8(stored) +
                                       " computed=" + hex8(computed)));
    }
    m.schema_ver = get_u32(b, 8);
    m.last_wal_lsn = get_u64(b, 12);
    m.entry_count = get_u64(b, 20);
    m.bucket = get_u16(b, 28);
    m.log_len = 0;
    // Widening to 64 bits comes before the shift; a byte promoted to int could not be shifted by
    // 32 or 40.
    for (int i = 0; i < 6; ++i) m.log_len |= uint64_t{b[30 + static_cast<size_t>(i)]} << (8 * i);
    return m;
}

Result<LogManifest> read_log_manifest(const LogManifestKind& kind, const fs::Path& path) {
    ORVANEL_ASSIGN(std::vector<uint8_t> bytes, fs::read_file(path));
    return decode_log_manifest(kind, bytes);
}

}  // namespace orvanel::index
