// Replay drivers, and the handling of a damaged record: cut a torn tail, refuse to cut
// anything that complete records follow, in its segment or a later one.
#include "wal/replay.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/log.h"
#include "wal/segment_name.h"

namespace orvanel::wal {

namespace {

constexpr uint64_t kMinRecordLen = record_len(0, 0);
constexpr size_t kScanChunk = 1 << 20;

// Does a complete record sit at `start`, ending exactly at `end`?
Result<bool> complete_record_at(const fs::Path& path, uint64_t start, uint64_t end) {
    ORVANEL_ASSIGN(SegmentReader reader, SegmentReader::open(path, start));
    ReplayedTx tx;
    auto r = read_wal_tx(reader, tx);
    if (!r) {
        if (r.error().kind() == EngineError::Kind::Wal) return false;
        return fail(r.error());
    }
    return *r && reader.offset() == end;
}

// The end the damaged record at `start` declares, when its header is whole and agrees with the
// delta heads that are there; a header read from the middle of a record rarely does.
Result<std::optional<uint64_t>> declared_end(const fs::Path& path, uint64_t start) {
    ORVANEL_ASSIGN(SegmentReader reader, SegmentReader::open(path, start));
    uint8_t head[kHeaderLen];
    ORVANEL_ASSIGN(size_t got, reader.read(head));
    if (got != kHeaderLen) return std::nullopt;
    TxHeader h = decode_tx_header(head);
    if (h.total_len < record_len(h.delta_count, 0)) return std::nullopt;
    const uint64_t end = start + h.total_len;
    uint64_t pos = start + kHeaderLen;
    uint32_t seen = 0;
    std::vector<uint8_t> skip;
    for (; seen < h.delta_count; ++seen) {
        uint8_t dh[kDeltaHeadLen];
        ORVANEL_ASSIGN(size_t n, reader.read(dh));
        if (n != kDeltaHeadLen) break;
        DeltaHead d = decode_delta_head(dh);
        if (d.size > kMaxDeltaSize) return std::nullopt;
        pos += kDeltaHeadLen + d.size;
        if (pos + kFooterLen > end) return std::nullopt;
        if (d.size > reader.remaining()) break;
        skip.resize(d.size);
        ORVANEL_TRY(reader.read(skip));
    }
    if (seen == h.delta_count && pos + kFooterLen != end) return std::nullopt;
    return end;
}

// Looks for a complete record after the damaged one at `bad_start`, by its footer magic. When
// the damaged record's header can be trusted, the search skips the extent it declares: a
// payload may hold bytes that look like a record, and a torn record runs past the file's end.
Result<std::optional<uint64_t>> find_complete_record_after(const fs::Path& path, uint64_t bad_start) {
    ORVANEL_ASSIGN(fs::File file, fs::File::open(path, fs::OpenMode::ReadOnly));
    ORVANEL_ASSIGN(uint64_t length, file.size());
    if (length < bad_start + kMinRecordLen) return std::nullopt;

    ORVANEL_ASSIGN(auto declared, declared_end(path, bad_start));
    const uint64_t boundary = declared.value_or(bad_start);  // a follower must end after this
    if (boundary >= length) return std::nullopt;

    uint8_t magic[8];
    store_le<uint64_t>(magic, kFooterMagic);
    std::vector<uint8_t> chunk(kScanChunk + sizeof magic);
    // The earliest magic that could close a record starting after bad_start.
    uint64_t pos = bad_start + kMinRecordLen - sizeof magic;
    while (pos + sizeof magic <= length) {
        ORVANEL_ASSIGN(size_t n, file.read_at(chunk, pos));
        if (n < sizeof magic) break;
        auto first = chunk.begin();
        auto last = chunk.begin() + static_cast<ptrdiff_t>(n);
        for (auto it = std::search(first, last, magic, magic + sizeof magic); it != last;
             it = std::search(it + 1, last, magic, magic + sizeof magic)) {
            uint64_t m = pos + static_cast<uint64_t>(it - first);
            uint64_t end = m + sizeof magic;
            if (end <= boundary) continue;
            uint8_t len_bytes[4];
            ORVANEL_ASSIGN(size_t l, file.read_at(len_bytes, m - 4));
            if (l != 4) continue;
            uint64_t total = load_le<uint32_t>(len_bytes);
            if (total < kMinRecordLen || total > end || end - total <= bad_start) continue;
            ORVANEL_ASSIGN(bool complete, complete_record_at(path, end - total, end));
            if (complete) return end - total;
        }
        // Overlap by the magic's length less one so that a magic across chunks is seen.
        pos += n - (sizeof magic - 1);
        if (n < chunk.size()) break;
    }
    return std::nullopt;
}

// Where the first complete record of a segment starts: at its start, or past damage there.
Result<std::optional<uint64_t>> first_complete_record(const fs::Path& path) {
    ORVANEL_ASSIGN(SegmentReader reader, SegmentReader::open(path));
    ReplayedTx tx;
    auto r = read_wal_tx(reader, tx);
    if (r) return *r ? std::optional<uint64_t>(0) : std::nullopt;
    if (r.error().kind() != EngineError::Kind::Wal) return fail(r.error());
    return find_complete_record_after(path, 0);
}

// Where the first complete record after the damaged one at `good_end` of `seg` lies, in `seg`
// or in a `later` segment ("offset N", or "offset N of <path>"); empty when there is none. A
// crash leaves no damage before a later segment's records (a rotation waits for the commits
// still appending to the full segment), so such damage is never a torn tail.
Result<std::string> complete_record_after(const SegmentFile& seg, uint64_t good_end,
                                          std::span<const SegmentFile> later) {
    ORVANEL_ASSIGN(auto follower, find_complete_record_after(seg.path, good_end));
    if (follower) return "offset " + std::to_string(*follower);
    for (const SegmentFile& next : later) {
        ORVANEL_ASSIGN(auto first, first_complete_record(next.path));
        if (first) return "offset " + std::to_string(*first) + " of " + next.path.string();
    }
    return std::string();
}

// A damaged record at `good_end`: cut it off when nothing complete follows, else refuse.
Status handle_damage(const SegmentFile& seg, uint64_t good_end, const EngineError& cause,
                     std::span<const SegmentFile> later) {
    ORVANEL_ASSIGN(const std::string follower, complete_record_after(seg, good_end, later));
    if (!follower.empty())
        return fail(EngineError::wal(
            "damaged record at offset " + std::to_string(good_end) + " of " + seg.path.string() + " (" + cause.text() +
            ") is followed by a complete record at " + follower + "; refusing to cut committed records"));
    ORVANEL_ASSIGN(fs::File file, fs::File::open(seg.path, fs::OpenMode::ReadWrite));
    ORVANEL_ASSIGN(uint64_t length, file.size());
    ORVANEL_TRY(file.truncate(good_end));
    // A segment lives in <database folder>/wal/, and the database folder carries its name.
    log::warn(kWalTarget, "wal: cut damaged segment tail",
              {{"db", seg.path.parent_path().parent_path().filename().string()},
               {"segment", seg.number},
               {"path", seg.path},
               {"offset", good_end},
               {"bytes_cut", length - good_end},
               {"error", cause.display()}});
    return {};
}

// What a damaged record does to a replay: it is cut off (see handle_damage), or only reported.
enum class OnDamage : uint8_t { Cut, Fail };

Status damage_met(const SegmentFile& seg, uint64_t good_end, const EngineError& cause, OnDamage on_damage,
                  std::span<const SegmentFile> later) {
    if (on_damage == OnDamage::Cut) return handle_damage(seg, good_end, cause, later);
    return fail(EngineError::wal("damaged record at offset " + std::to_string(good_end) + " of " + seg.path.string() +
                                 " (" + cause.text() + "); the log is left as it is"));
}

// Reads and applies one segment from `start`; a damaged record ends it (see damage_met).
// `seg_start` is the segment's position in the log; `later` are the segments after it.
Status replay_segment(const SegmentFile& seg, std::span<const SegmentFile> later, fs::File file, uint64_t length,
                      uint64_t start, uint64_t seg_start, const PositionedApplyFn& apply, OnDamage on_damage,
                      uint64_t& count) {
    SegmentReader reader(std::move(file), length, start);
    ReplayedTx tx;
    uint64_t good_end = reader.offset();
    for (;;) {
        auto r = read_wal_tx(reader, tx);
        if (!r) {
            if (r.error().kind() != EngineError::Kind::Wal) return fail(r.error());
            return damage_met(seg, good_end, r.error(), on_damage, later);
        }
        if (!*r) return {};
        ORVANEL_TRY(apply(tx, seg_start + good_end));
        ++count;
        good_end = reader.offset();
    }
}

Result<uint64_t> replay_from(const fs::Path& folder, uint64_t position, const PositionedApplyFn& apply,
                             OnDamage on_damage = OnDamage::Cut) {
    ORVANEL_ASSIGN(auto segments, list_wal_segments(folder));
    ORVANEL_TRY(check_segment_numbering(segments));
    uint64_t count = 0;
    uint64_t seg_start = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        const SegmentFile& seg = segments[i];
        ORVANEL_ASSIGN(fs::File file, fs::File::open(seg.path, fs::OpenMode::ReadOnly));
        ORVANEL_ASSIGN(uint64_t length, file.size());
        uint64_t seg_end = length > UINT64_MAX - seg_start ? UINT64_MAX : seg_start + length;
        if (position >= seg_end) {
            seg_start = seg_end;
            continue;
        }
        uint64_t from = position > seg_start ? position - seg_start : 0;
        const auto later = std::span<const SegmentFile>(segments).subspan(i + 1);
        ORVANEL_TRY(replay_segment(seg, later, std::move(file), length, from, seg_start, apply, on_damage, count));
        seg_start = seg_end;
    }
    return count;
}

}  // namespace

Result<uint64_t> replay_wal_full(const fs::Path& folder, const ApplyFn& apply) {
    return replay_from(folder, 0, [&](const ReplayedTx& tx, uint64_t) { return apply(tx); });
}

Result<uint64_t> replay_wal_tail(const fs::Path& folder, uint64_t position, const ApplyFn& apply) {
    return replay_from(folder, position, [&](const ReplayedTx& tx, uint64_t) { return apply(tx); });
}

Result<uint64_t> read_wal_tail_at(const fs::Path& folder, uint64_t position, const PositionedApplyFn& apply) {
    return replay_from(folder, position, apply, OnDamage::Fail);
}

}  // namespace orvanel::wal
