// Codecs of the property index's manifest and snapshot.
#include "index/property_files.h"

#include <algorithm>

#include "core/bytes.h"
#include "core/crc32.h"
#include "core/utf8_error.h"
#include "index/index_file.h"
#include "index/property_hash.h"

namespace orvanel::index {
namespace {

// Encodes and decodes the property index's two files, working on byte buffers and leaving the
// writing to others. The manifest has a checksummed base followed by a log length under a second
// checksum, so the base can be read alone. The snapshot holds the whole map in sorted order, with
// one checksum at its end. Its decoder verifies that checksum before parsing, and still bounds
// each read, because a matching checksum does not prove that the counts inside agree with the
// length.
constexpr uint32_t kManifestMagic = magic_of("MDIP");
constexpr uint32_t kSnapshotMagic = magic_of("SDIP");
constexpr uint32_t kSnapshotVersion = 2;

EngineError codec_error(std::string text) {
    return EngineError::codec(std::move(text));
}

}  // namespace

std::array<uint8_t, kPropertyManifestLen> encode_property_manifest(const PropertyIndexManifest& m) {
    std::array<uint8_t, kPropertyManifestLen> out{};
    uint8_t* p = out.data();
    store_le<uint32_t>(p, kManifestMagic);
    store_le<uint32_t>(p + 4, m.version);
    store_le<uint32_t>(p + 8, m.schema_ver);
    store_le<uint64_t>(p + 12, m.last_wal_lsn);
    store_le<uint64_t>(p + 20, m.entry_count);
    // Covers bytes 0 to 27 only, so the base can be verified without the log length that follows.
    store_le<uint32_t>(p + 28, crc32(std::span<const uint8_t>(p, 28)));
    store_le<uint64_t>(p + 32, m.log_len);
    // Covers bytes 0 to 39, which takes in the first checksum as well as log_len.
    store_le<uint32_t>(p + 40, crc32(std::span<const uint8_t>(p, 40)));
    return out;
}

Result<PropertyIndexManifest> decode_property_manifest(std::span<const uint8_t> b) {
    if (b.size() < kPropertyManifestBaseLen) {
        return fail(codec_error("property idx manifest too short: " + std::to_string(b.size()) + " bytes"));
    }
    const uint32_t magic = get_u32(b, 0);
    if (magic != kManifestMagic) return fail(codec_error("property idx manifest bad magic: " + hex8(magic)));
    PropertyIndexManifest m;
    m.version = get_u32(b, 4);
    if (m.version != 1)
        return fail(codec_error("property idx manifest unsupported version: " + std::to_string(m.version)));
    const uint32_t stored = get_u32(b, 28);
    const uint32_t computed = crc32(b.first(28));
    if (stored != computed) {
        return fail(
            codec_error("property idx manifest crc mismatch: stored=" + hex8(stored) + " computed=" + hex8(computed)));
    }
    m.schema_ver = get_u32(b, 8);
    m.last_wal_lsn = get_u64(b, 12);
    m.entry_count = get_u64(b, 20);
    // The tail is optional: if it is absent or its checksum differs, log_len keeps its default and
    // the decode still succeeds on the base fields.
    if (b.size() >= kPropertyManifestLen && get_u32(b, 40) == crc32(b.first(40))) m.log_len = get_u64(b, 32);
    return m;
}

Result<PropertyIndexManifest> read_property_manifest(const fs::Path& path) {
    ORVANEL_ASSIGN(std::vector<uint8_t> bytes, fs::read_file(path));
    return decode_property_manifest(bytes);
}

Result<std::vector<uint8_t>> encode_property_snapshot(const PropertyMap& map) {
    // Pointers let the entries be sorted without copying their id sets; they stay valid because
    // the map is not changed here.
    std::vector<const PropertyMap::Entries::value_type*> entries;
    entries.reserve(map.len());
    // 24 bytes of header (4 + 4 + 8 + 8) and 4 of checksum.
    size_t size = 28;
    for (const auto& e : map.entries()) {
        // A key with an overlong name is left out without an error, so the count in the header
        // comes from `entries` and may be below map.len().
        if (e.first.name.size() > kMaxPersistedNameLen) continue;
        if (e.second.size() > UINT32_MAX) {
            return fail(
                codec_error("property idx snapshot: key with " + std::to_string(e.second.size()) + " ids exceeds u32"));
        }
        entries.push_back(&e);
        // Kind, name length, name, value hash, id count, ids: the name "age" with two ids takes 1
        // + 2 + 3 + 8 + 4 + 16 = 34 bytes.
        size += 1 + 2 + e.first.name.size() + 8 + 4 + 8 * e.second.size();
    }
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });

    std::vector<uint8_t> out;
    out.reserve(size);
    put_u32(out, kSnapshotMagic);
    put_u32(out, kSnapshotVersion);
    put_u64(out, map.log_end());
    put_u64(out, entries.size());
    std::vector<uint64_t> ids;
    for (const auto* e : entries) {
        out.push_back(e->first.kind);
        put_u16(out, static_cast<uint16_t>(e->first.name.size()));
        put_bytes(out, as_bytes(e->first.name));
        put_u64(out, e->first.value_hash);
        put_u32(out, static_cast<uint32_t>(e->second.size()));
        ids.assign(e->second.begin(), e->second.end());
        std::sort(ids.begin(), ids.end());
        for (uint64_t id : ids) put_u64(out, id);
    }
    // The checksum is computed before its own four bytes are appended, so it covers everything
    // from the magic to the last id.
    put_u32(out, crc32(out));
    return out;
}

Result<PropertyMap> decode_property_snapshot(std::span<const uint8_t> b) {
    // 28 bytes are the header and checksum of an empty map. This minimum keeps payload_end at 24
    // or more, so the subtractions below cannot wrap.
    if (b.size() < 28)
        return fail(codec_error("property idx snapshot too short: " + std::to_string(b.size()) + " bytes"));
    const uint32_t magic = get_u32(b, 0);
    if (magic != kSnapshotMagic) return fail(codec_error("property idx snapshot bad magic: " + hex8(magic)));
    const uint32_t version = get_u32(b, 4);
    // Version 1 is still read though only version 2 is written; they differ in how an entry stores
    // its value.
    if (version != 1 && version != 2) {
        return fail(codec_error("property idx snapshot schema mismatch: snapshot=" + std::to_string(version) +
                                " current=" + std::to_string(kSnapshotVersion)));
    }
    const size_t payload_end = b.size() - 4;
    const uint32_t stored = get_u32(b, payload_end);
    const uint32_t computed = crc32(b.first(payload_end));
    if (stored != computed) {
        return fail(
            codec_error("property idx snapshot crc mismatch: stored=" + hex8(stored) + " computed=" + hex8(computed)));
    }
    PropertyMap map;
    map.set_log_end(get_u64(b, 8));
    const uint64_t n = get_u64(b, 16);
    size_t p = 24;
    // The count is not yet checked against the bytes: reserve no more keys than could fit.
    constexpr size_t kMinEntryLen = 11;
    // 11 is the smallest version 1 entry: 1 + 2 + 4 + 4, with empty name and value and no ids.
    // With payload_end at 134, a claimed count of a million reserves (134 - 24) / 11 = 10 keys.
    map.reserve(std::min<uint64_t>(n, (payload_end - p) / kMinEntryLen));
    // Unsigned, so `p` must never pass payload_end: each field is checked against this before `p`
    // moves over it.
    auto left = [&] { return payload_end - p; };
    auto truncated = [](std::string_view what) {
        return fail(codec_error("property idx snapshot truncated: " + std::string(what)));
    };
    for (uint64_t i = 0; i < n; ++i) {
        if (left() < 1) return truncated("kind");
        const uint8_t kind = b[p++];
        if (left() < 2) return truncated("name_len");
        const size_t name_len = get_u16(b, p);
        p += 2;
        if (left() < name_len) return truncated("name");
        std::string name(reinterpret_cast<const char*>(b.data() + p), name_len);
        p += name_len;
        if (auto bad = find_utf8_error(name)) {
            return fail(codec_error("property idx snapshot bad utf8: " + bad->description()));
        }
        uint64_t hash = 0;
        if (version == 1) {
            if (left() < 4) return truncated("value_len (v1)");
            const uint64_t value_len = get_u32(b, p);
            p += 4;
            if (left() < value_len) return truncated("value (v1)");
            // Version 1 stored the value itself; hashing it here gives the same form of key that
            // version 2 stores directly.
            hash = property_value_hash(std::string_view(reinterpret_cast<const char*>(b.data() + p), value_len));
            p += value_len;
        } else {
            if (left() < 8) return truncated("value_hash");
            hash = get_u64(b, p);
            p += 8;
        }
        if (left() < 4) return truncated("rid_count");
        const uint64_t count = get_u32(b, p);
        p += 4;
        // Counts whole ids: 20 bytes left hold 2, so a count of 3 is truncated. It also bounds the
        // reserve below by the bytes really present.
        if (left() / 8 < count) return truncated("rids");
        std::vector<uint64_t> read_ids;
        read_ids.reserve(count);
        for (uint64_t k = 0; k < count; ++k, p += 8) read_ids.push_back(get_u64(b, p));
        // Sorted first, the set is built leaf by leaf rather than searched per id.
        std::sort(read_ids.begin(), read_ids.end());
        RidSet ids(read_ids.begin(), read_ids.end());
        // An entry without ids is parsed but not kept, so the map can end up with fewer keys than
        // the header's count.
        if (!ids.empty()) map.put(PropertyKey(kind, std::move(name), hash), std::move(ids));
    }
    // Catches a header count that is too low, which would leave entries unread. With a count of 0,
    // only a file of exactly 28 bytes passes.
    if (p != payload_end) {
        return fail(codec_error("property idx snapshot length mismatch: consumed " + std::to_string(p) + " expected " +
                                std::to_string(payload_end)));
    }
    return map;
}

}  // namespace orvanel::index
