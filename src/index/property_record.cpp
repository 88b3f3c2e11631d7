// Property log record codec and replay.
#include "index/property_record.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "core/crc32.h"
#include "core/utf8_error.h"
#include "index/index_file.h"
#include "index/property_hash.h"

namespace orvanel::index {
namespace {

// Writes property changes as checksummed, length-prefixed records and plays a range of them back
// onto a map. The decoder checks one record and returns views into its input, so those bytes must
// outlive them. The replay steps from record to record, hashes each value's text into a key and
// inserts or removes the rid; the records must stand in the order of the changes, because the last
// one for a key and rid decides.
constexpr uint32_t kRecordMagic = magic_of("LDIP");

Result<PropertyLogRecordView> bad_record(std::string text) {
    return fail(EngineError::codec(std::move(text)));
}

}  // namespace

void encode_property_record(std::vector<uint8_t>& out, PropertyOp op, uint8_t kind, uint64_t rid, std::string_view name,
                            std::string_view value) {
    const size_t start = out.size();
    // The fixed 26 bytes are the 22 before the name and the 4 of the value length. A 4-byte name
    // and a 10-byte value give rec_len 40, and 44 bytes with the checksum.
    const auto rec_len = static_cast<uint32_t>(26 + name.size() + value.size());
    out.resize(start + rec_len + 4);
    // Taken after the resize, which may move the buffer; `start` is an offset for the same reason.
    uint8_t* p = out.data() + start;
    store_le<uint32_t>(p, kRecordMagic);
    store_le<uint32_t>(p + 4, rec_len);
    p[8] = static_cast<uint8_t>(op);
    p[9] = kind;
    store_le<uint16_t>(p + 10, 0);
    store_le<uint64_t>(p + 12, rid);
    store_le<uint16_t>(p + 20, static_cast<uint16_t>(name.size()));
    if (!name.empty()) std::memcpy(p + 22, name.data(), name.size());
    store_le<uint32_t>(p + 22 + name.size(), static_cast<uint32_t>(value.size()));
    if (!value.empty()) std::memcpy(p + 26 + name.size(), value.data(), value.size());
    store_le<uint32_t>(p + rec_len, crc32(std::span<const uint8_t>(p, rec_len)));
}

std::vector<uint8_t> encode_property_record(PropertyOp op, uint8_t kind, uint64_t rid, std::string_view name,
                                            std::string_view value) {
    std::vector<uint8_t> out;
    encode_property_record(out, op, kind, rid, name, value);
    return out;
}

Result<PropertyLogRecordView> decode_property_record(std::span<const uint8_t> b) {
    const uint64_t have = b.size();
    if (have < 8) return bad_record("property record too short");
    const uint32_t magic = get_u32(b, 0);
    if (magic != kRecordMagic) return bad_record("property record bad magic: " + hex8(magic));
    // Held in 64 bits, so that rec_len + 4 cannot wrap for a length near the 32-bit limit.
    const uint64_t rec_len = get_u32(b, 4);
    if (rec_len < 24 || rec_len > have) {
        return bad_record("property record truncated: rec_len=" + std::to_string(rec_len) +
                          " have=" + std::to_string(have));
    }
    if (have < rec_len + 4) {
        return bad_record("property record short: have " + std::to_string(have) + " need " +
                          std::to_string(rec_len + 4));
    }
    if (get_u32(b, rec_len) != crc32(b.first(rec_len))) return bad_record("property record crc mismatch");
    const uint8_t op = b[8];
    if (op >= 2) return bad_record("property record bad op: " + std::to_string(op));
    if (rec_len < 20) return bad_record("property record header truncated");
    if (rec_len < 22) return bad_record("property record name-len truncated");
    const uint64_t n = get_u16(b, 20);
    if (rec_len < 22 + n) return bad_record("property record name truncated");
    const std::string_view name(reinterpret_cast<const char*>(b.data() + 22), n);
    if (auto bad = find_utf8_error(name)) return bad_record("property record bad utf8 name: " + bad->description());
    if (rec_len < 26 + n) return bad_record("property record value-len truncated");
    const uint64_t v = get_u32(b, 22 + n);
    // A value over the cap fails here even when its checksum matches, so callers of the encoder
    // must keep within it.
    if (v > kMaxIndexedValueLen) {
        return bad_record("property record value len " + std::to_string(v) + " exceeds cap " +
                          std::to_string(kMaxIndexedValueLen));
    }
    // The lengths must fill the record exactly: with n = 4 and v = 10 only rec_len 40 passes.
    if (rec_len != 26 + n + v) {
        return bad_record("property record body misaligned: p=" + std::to_string(26 + n) +
                          " value_len=" + std::to_string(v) + " payload_end=" + std::to_string(rec_len));
    }
    PropertyLogRecordView r;
    r.op = static_cast<PropertyOp>(op);
    r.kind = b[9];
    r.rid = get_u64(b, 12);
    r.name = name;
    r.value = std::string_view(reinterpret_cast<const char*>(b.data() + 26 + n), v);
    r.consumed = rec_len + 4;
    return r;
}

PropertyReplay replay_property_log(std::span<const uint8_t> bytes, PropertyMap& map) {
    static constexpr uint8_t kMagicBytes[4] = {'L', 'D', 'I', 'P'};
    PropertyReplay out;
    size_t p = 0;
    // Fewer than 8 bytes cannot hold a magic and a length, so they end the replay without counting
    // as skipped. `p` never passes the end, since a decoded record lies within the range, and the
    // subtraction cannot wrap.
    while (bytes.size() - p >= 8) {
        auto rec = decode_property_record(bytes.subspan(p));
        if (rec) {
            const PropertyKeyView key = property_key(rec->kind, rec->name, rec->value);
            if (rec->op == PropertyOp::Insert) {
                map.insert(key, rec->rid);
            } else {
                map.remove(key, rec->rid);
            }
            p += rec->consumed;
            out.end = p;
            // Stops moving at the first failure while `end` goes on: good records at 0 to 40 and
            // 60 to 100 with damage between them leave whole_end 40 and end 100.
            if (out.skipped == 0) out.whole_end = p;
            continue;
        }
        // The replay runs to the bucket's end: zeros from here on are the unwritten rest of the
        // last page, not a damaged record.
        const auto tail = bytes.subspan(p);
        if (std::all_of(tail.begin(), tail.end(), [](uint8_t c) { return c == 0; })) break;
        ++out.skipped;
        // Starts one byte further on, or a failed record with an intact magic would be found again
        // and the loop would not advance.
        const auto rest = bytes.subspan(p + 1);
        const auto* found = static_cast<const uint8_t*>(memmem(rest.data(), rest.size(), kMagicBytes, 4));
        if (found == nullptr) break;
        // The match may lie inside a name or value. If it does not decode, it counts as another
        // skip and the search moves on from there.
        p = static_cast<size_t>(found - bytes.data());
    }
    return out;
}

}  // namespace orvanel::index
