/*
 * Writes an episode record as packed bytes and reads it back with every length checked. The first
 * 66 bytes are fixed: header, two ids and the actor's length. Later offsets depend on that length
 * and on the two list counts, so decode works front to back and proves that a field is present
 * before reading it. A layout change has to be made in encode and decode together.
 */
#include "episode/record.h"

#include "core/bytes.h"
#include "core/check.h"
#include "core/utf8_error.h"

namespace orvanel::episode {
namespace {

EngineError truncated(size_t pos, size_t needed, size_t len) {
    // Clamped so that a position past the end reports 0 instead of a wrapped subtraction.
    size_t have = len > pos ? len - pos : 0;
    return EngineError::codec("episode record truncated at pos " + std::to_string(pos) + ", needed " +
                              std::to_string(needed) + ", have " + std::to_string(have));
}

void put_ulid(std::vector<uint8_t>& out, const EpisodeUlid& u) {
    put_u64(out, u.low);
    put_u64(out, u.high);
}

void put_rids(std::vector<uint8_t>& out, const std::vector<uint64_t>& rids) {
    put_u32(out, static_cast<uint32_t>(rids.size()));
    size_t at = out.size();
    out.resize(at + 8 * rids.size());
    for (uint64_t rid : rids) {
        store_le(out.data() + at, rid);
        at += 8;
    }
}

// Checks no bounds itself: the caller must have shown that 8 * count bytes follow `at`. That check
// also stops a damaged count from reserving gigabytes.
std::vector<uint64_t> get_rids(std::span<const uint8_t> b, size_t at, uint32_t count) {
    // Reserve and append: sizing the vector first would zero it only to overwrite it.
    std::vector<uint64_t> rids;
    rids.reserve(count);
    const uint8_t* p = b.data() + at;
    for (uint32_t i = 0; i < count; ++i, p += 8) rids.push_back(load_le<uint64_t>(p));
    return rids;
}

}  // namespace

RecordHeader EpisodeRecord::header_at(int64_t valid_at) {
    RecordHeader h;
    h.rid = Rid(0);
    h.valid_at = valid_at;
    h.invalid_at = kOpenInvalidAt;
    h.episode_id = 0;
    h.schema_ver = 1;
    h.kind = RecordKind::Episode;
    h.flags = 0;
    return h;
}

Status EpisodeRecord::encode(std::vector<uint8_t>& out) const {
    ORVANEL_CHECK(header.kind == RecordKind::Episode, "episode record with a non-episode header kind");
    ORVANEL_CHECK(subject_rids.size() <= UINT32_MAX && propagation_rids.size() <= UINT32_MAX,
                  "episode rid list longer than a 32-bit count");
    encode_header(header, out);
    put_ulid(out, ulid);
    put_ulid(out, parent_ulid);
    // By now the header and both ids are already in `out`, so after a failure the caller must
    // discard what was appended.
    if (actor.size() > kActorMaxBytes) return fail(EngineError::episode("actor exceeds 65535 bytes"));
    put_u16(out, static_cast<uint16_t>(actor.size()));
    put_bytes(out, as_bytes(actor));
    out.push_back(intent);
    put_rids(out, subject_rids);
    put_rids(out, propagation_rids);
    out.push_back(static_cast<uint8_t>(conflict_class));
    put_u64(out, trailer);
    return {};
}

Result<EpisodeRecord> EpisodeRecord::decode(std::span<const uint8_t> b) {
    const size_t len = b.size();
    EpisodeRecord r;
    ORVANEL_ASSIGN(r.header, decode_header(b));
    // 66 is the 32-byte header, two 16-byte ids and the 2-byte actor length.
    if (len < 66) return fail(truncated(32, 34, len));
    r.ulid = ulid_from_le_bytes(b.subspan(32));
    r.parent_ulid = ulid_from_le_bytes(b.subspan(48));
    const size_t n = get_u16(b, 64);
    // The 5 bytes after the actor are the intent and the first list's 32-bit count.
    if (len < 66 + n + 5) return fail(truncated(66, n + 5, len));
    std::string_view actor(reinterpret_cast<const char*>(b.data() + 66), n);
    if (auto bad = find_utf8_error(actor)) return fail(EngineError::codec("utf8: " + bad->description()));
    r.actor.assign(actor);
    r.intent = b[66 + n];
    if (!is_valid_intent(r.intent)) return fail(EngineError::episode("bad intent " + std::to_string(r.intent)));
    const uint64_t a = get_u32(b, 67 + n);
    // With a 3-byte actor and two subjects, the intent is at 69, the count at 70, the subjects at
    // 74, the second count at 90 and its list at 94.
    const size_t subjects_at = 71 + n;
    // 64-bit arithmetic: 8a + 4 cannot overflow for a 32-bit count.
    if (uint64_t{len} < subjects_at + 8 * a + 4) return fail(truncated(subjects_at, 8 * a + 4, len));
    r.subject_rids = get_rids(b, subjects_at, static_cast<uint32_t>(a));
    const size_t prop_count_at = subjects_at + 8 * a;
    const uint64_t pb = get_u32(b, prop_count_at);
    const size_t prop_at = prop_count_at + 4;
    // The 9 bytes are the class and the 64-bit trailer. The length is only a lower bound, so bytes
    // behind the trailer are ignored.
    if (uint64_t{len} < prop_at + 8 * pb + 9) return fail(truncated(prop_at, 8 * pb + 9, len));
    r.propagation_rids = get_rids(b, prop_at, static_cast<uint32_t>(pb));
    const size_t class_at = prop_at + 8 * pb;
    auto cls = conflict_class_from_byte(b[class_at]);
    if (!cls) return fail(EngineError::episode("bad class " + std::to_string(b[class_at])));
    r.conflict_class = *cls;
    r.trailer = get_u64(b, class_at + 1);
    return r;
}

}  // namespace orvanel::episode
