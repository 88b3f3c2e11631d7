// Node record encode and decode.
#include "hnsw/node_record.h"

#include <bit>
#include <cstring>
#include <string>

#include "core/bytes.h"
#include "core/crc32.h"
#include "core/debug_text.h"

namespace orvanel::hnsw {

// Converts node records and sync marks between memory and their checksummed log form. Both kinds
// start with a magic and a length L that leaves out the trailing CRC-32, so a log reader can tell
// them apart and step over either. Encoders compute the size first and fill the buffer front to
// back. Decoders test length and checksum before taking fields, and the node decoder also bounds
// each variable part by L.
std::vector<uint8_t> encode_node_record(const HnswNode& node) {
    const bool f32 = node.vector.encoding == VectorEncoding::F32;
    // A tombstoned node is written without its vector, so that a replay cannot bring the
    // vector back (the record may still be live, its body no longer a vector).
    const size_t vec_bytes = node.tombstone ? 0 : f32 ? node.vector.values.size() * 4 : node.vector.bytes.size();
    size_t lists = 0;
    for (const auto& l : node.neighbours) lists += 4 + 8 * l.size();
    // Sized once and filled in place (appending piecewise trips a false GCC 12 overflow warning).
    const size_t l_len = kNodeRecordFixed + vec_bytes + 1 + lists;
    // Three F32 values and one level with two neighbours make L = 54 + 12 + 1 + 20 = 87, so the
    // buffer is 91 bytes with the checksum.
    std::vector<uint8_t> out(l_len + 4);
    uint8_t* p = out.data();
    // The argument's type sets how many bytes are written, so the casts below are part of the
    // format: changing one shifts each later field away from the offsets the decoder reads.
    auto put = [&p]<typename T>(T v) {
        store_le<T>(p, v);
        p += sizeof(T);
    };
    put(kNodeRecordMagic);
    put(static_cast<uint32_t>(l_len));
    put(node.id);
    put(node.header.rid.raw());
    put(static_cast<uint64_t>(node.header.valid_at));
    put(static_cast<uint64_t>(node.header.invalid_at));
    put(node.header.episode_id);
    put(node.header.schema_ver);
    put(to_byte(node.header.kind));
    put(node.header.flags);
    put(node.level);
    put(static_cast<uint8_t>(node.vector.encoding));
    put(static_cast<uint32_t>(vec_bytes));
    if (f32 && vec_bytes > 0) {
        for (float v : node.vector.values) put(std::bit_cast<uint32_t>(v));
    } else if (vec_bytes > 0) {
        std::memcpy(p, node.vector.bytes.data(), vec_bytes);
        p += vec_bytes;
    }
    put(static_cast<uint8_t>(node.neighbours.size()));
    for (const auto& l : node.neighbours) {
        put(static_cast<uint32_t>(l.size()));
        for (uint64_t id : l) put(id);
    }
    put(crc32(std::span(out).first(l_len)));
    return out;
}

Result<DecodedNodeRecord> decode_node_record(std::span<const uint8_t> b) {
    const uint64_t a = b.size();
    // Twelve bytes cover the magic and L, which are read before L itself can be checked.
    if (a <= 11) return fail(EngineError::codec("record too short"));
    uint32_t magic = get_u32(b, 0);
    if (magic != kNodeRecordMagic) {
        return fail(EngineError::codec("node record bad magic: " + hex8(magic)));
    }
    // Held in 64 bits so that adding 4 cannot wrap for an L near the 32-bit limit.
    const uint64_t l = get_u32(b, 4);
    if (a < l + 4) {
        return fail(
            EngineError::codec("record truncated: have " + std::to_string(a) + " need " + std::to_string(l + 4)));
    }
    if (get_u32(b, l) != crc32(b.first(l))) return fail(EngineError::codec("node record crc mismatch"));
    // The checksum holds; what follows guards against a record whose L is too small for its
    // own fields (never written by us, so refused rather than guessed at).
    auto short_fields = [&] {
        return fail(EngineError::codec("node record length " + std::to_string(l) + " too small for its fields"));
    };
    if (l < kNodeRecordFixed) return short_fields();
    uint8_t encoding = b[49];
    uint64_t vec_len = get_u32(b, 50);
    if (encoding == 0 && vec_len % 4 != 0) return fail(EngineError::codec("f32 vector len not multiple of 4"));
    // Checked on the raw byte, before the cast to the enum below.
    if (encoding > 2) return fail(EngineError::codec("unknown vec_dtype: " + std::to_string(encoding)));
    uint64_t pos = kNodeRecordFixed;
    // The extra byte is the level count. The subtraction cannot wrap, since L is at least 54 here.
    if (l - pos < vec_len + 1) return short_fields();

    DecodedNodeRecord out;
    HnswNode& n = out.node;
    n.id = get_u64(b, 8);
    n.header.rid = Rid(get_u64(b, 16));
    n.header.valid_at = get_i64(b, 24);
    n.header.invalid_at = get_i64(b, 32);
    n.header.episode_id = get_u32(b, 40);
    n.header.schema_ver = get_u16(b, 44);
    // An unknown kind byte does not refuse the record; it reads as Node.
    n.header.kind = record_kind_from_byte(b[46]).value_or(RecordKind::Node);
    n.header.flags = b[47];
    n.level = b[48];
    n.vector.encoding = static_cast<VectorEncoding>(encoding);
    if (n.vector.encoding == VectorEncoding::F32) {
        n.vector.values.resize(vec_len / 4);
        for (size_t i = 0; i < n.vector.values.size(); ++i) n.vector.values[i] = get_f32(b, pos + 4 * i);
    } else {
        n.vector.bytes.assign(b.begin() + pos, b.begin() + pos + vec_len);
    }
    pos += vec_len;
    n.tombstone = vec_len == 0;
    uint8_t level_count = b[pos++];
    // The count is one byte, so at most 255 empty lists are made before their contents are
    // checked.
    n.neighbours.resize(level_count);
    for (auto& list : n.neighbours) {
        if (l - pos < 4) return short_fields();
        uint64_t k = get_u32(b, pos);
        pos += 4;
        // Checked before the reserve: with 20 bytes left two ids fit, so a count of 3 is refused.
        if ((l - pos) / 8 < k) return short_fields();
        list.reserve(k);
        for (uint64_t i = 0; i < k; ++i, pos += 8) list.push_back(get_u64(b, pos));
    }
    // Taken from L, not from where the lists ended, so a caller steps to the next item even if
    // bytes are left over inside L.
    out.length = l + 4;
    return out;
}

// Both forms have the same length, which lets a vouching mark be overwritten in place by a
// withdrawn one.
std::vector<uint8_t> encode_sync_mark(bool vouches) {
    std::vector<uint8_t> out(kSyncMarkLength, 0);
    store_le<uint32_t>(out.data(), kSyncMarkMagic);
    store_le<uint32_t>(out.data() + 4, kSyncMarkLength - 4);
    out[8] = vouches ? 1 : 0;
    store_le<uint32_t>(out.data() + 12, crc32(std::span(out).first(kSyncMarkLength - 4)));
    return out;
}

std::optional<bool> decode_sync_mark(std::span<const uint8_t> b) {
    // The size test comes first because the reads after it need the whole mark. Longer input is
    // fine, as a backward scan passes everything from a candidate byte onwards.
    if (b.size() < kSyncMarkLength || get_u32(b, 0) != kSyncMarkMagic || get_u32(b, 4) != kSyncMarkLength - 4)
        return std::nullopt;
    if (get_u32(b, 12) != crc32(b.first(kSyncMarkLength - 4)) || b[8] > 1) return std::nullopt;
    // False means a whole but withdrawn mark, which replay steps over; nullopt makes it look for
    // the next whole item instead.
    return b[8] == 1;
}

}  // namespace orvanel::hnsw
