// Encoding, decoding and loading the record-index snapshot.
#include "store/snapshot.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/bytes.h"
#include "core/check.h"
#include "core/crc32.h"
#include "core/data_folder_names.h"
#include "core/debug_text.h"

namespace orvanel::store {

namespace {

// std::to_string has no overload for this type, so digits come off the low end and go in at the
// front. The test sits at the bottom of the loop so that 0 still yields "0".
std::string u128_text(unsigned __int128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

EngineError snapshot_error(const std::string& what) {
    return EngineError::codec("record-index snapshot " + what);
}

}  // namespace

namespace {

void encode_header(uint8_t* p, uint64_t high_water, uint64_t entries) {
    store_le<uint32_t>(p, kSnapshotMagic);
    store_le<uint32_t>(p + 4, kSnapshotVersion);
    store_le<uint64_t>(p + 8, high_water);
    store_le<uint64_t>(p + 16, entries);
}

// The fields fill the 48 bytes without a gap, at the offsets the decoder reads. The signed times
// are stored as their unsigned bit patterns and cast back on load. The header's own rid is not
// written: the decoder rebuilds it from `id`.
void encode_entry(uint8_t* p, uint64_t id, const RecordIndexEntry& e) {
    store_le<uint64_t>(p, id);
    store_le<uint64_t>(p + 8, e.location.raw());
    store_le<uint64_t>(p + 16, static_cast<uint64_t>(e.header.valid_at));
    store_le<uint64_t>(p + 24, static_cast<uint64_t>(e.header.invalid_at));
    store_le<uint32_t>(p + 32, e.header.episode_id);
    store_le<uint16_t>(p + 36, e.header.schema_ver);
    p[38] = to_byte(e.header.kind);
    p[39] = e.header.flags;
    store_le<uint64_t>(p + 40, e.frame_len);
}

// Entries encoded per chunk by the snapshot writer: 768 KiB.
constexpr size_t kWriteChunk = 16384;

}  // namespace

std::vector<uint8_t> encode_record_index_snapshot(uint64_t high_water, std::span<const SnapshotEntry> entries) {
    // Sized once, as nothing grows it later: two entries take 24 + 2 * 48 + 4 = 124 bytes.
    std::vector<uint8_t> out(kSnapshotHeaderLen + kSnapshotEntryLen * entries.size() + 4);
    encode_header(out.data(), high_water, entries.size());
    uint8_t* p = out.data() + kSnapshotHeaderLen;
    for (const auto& [id, e] : entries) {
        encode_entry(p, id, e);
        p += kSnapshotEntryLen;
    }
    const size_t body = out.size() - 4;
    store_le<uint32_t>(out.data() + body, crc32(std::span<const uint8_t>(out.data(), body)));
    return out;
}

Status write_record_index_snapshot(const fs::Path& path, uint64_t high_water, const RecordIndex& index) {
    std::vector<uint64_t> ids;
    {
        auto view = index.read();
        ids.reserve(view->size());
        for (const auto& [id, e] : view.map()) ids.push_back(id);
    }
    // The map iterates in no useful order, while the format wants ascending ids. Sorting happens
    // after the view's scope has closed.
    std::sort(ids.begin(), ids.end());
    const fs::Path tmp = fs::tmp_sibling(path);
    {
        ORVANEL_ASSIGN(fs::File file, fs::File::open(tmp, fs::OpenMode::CreateTruncate));
        std::vector<uint8_t> chunk(kSnapshotHeaderLen);
        encode_header(chunk.data(), high_water, ids.size());
        uint32_t crc = crc32(chunk);
        ORVANEL_TRY(file.write_all_at(chunk, 0));
        uint64_t at = kSnapshotHeaderLen;
        // 40000 ids go out as chunks of 16384, 16384 and 7232 entries; an empty index skips the
        // loop and leaves header and checksum, 28 bytes.
        for (size_t from = 0; from < ids.size(); from += kWriteChunk) {
            const size_t n = std::min(kWriteChunk, ids.size() - from);
            // The buffer's size is what gets checksummed and written, so it must shrink for a
            // short last chunk.
            chunk.resize(n * kSnapshotEntryLen);
            {
                auto view = index.read();
                for (size_t i = 0; i < n; ++i) {
                    auto it = view->find(ids[from + i]);
                    // The header already carries the count and the ids were taken under an earlier
                    // view, so each id must still be present here. An entry may change between the
                    // two passes, but not disappear.
                    ORVANEL_CHECK(it != view->end(), "a record-index entry went away");
                    encode_entry(chunk.data() + i * kSnapshotEntryLen, it->first, it->second);
                }
            }
            // Carrying the checksum from chunk to chunk gives the value one pass over header and
            // entries would. The view is gone by now, so the disk write does not hold it.
            crc = crc32_update(crc, chunk);
            ORVANEL_TRY(file.write_all_at(chunk, at));
            at += chunk.size();
        }
        std::array<uint8_t, 4> tail;
        store_le<uint32_t>(tail.data(), crc);
        ORVANEL_TRY(file.write_all_at(tail, at));
        // Synced before the rename: otherwise a crash could leave the final name on a file whose
        // contents never reached the disk.
        ORVANEL_TRY(file.sync());
    }
    ORVANEL_TRY(fs::rename_path(tmp, path));
    // The rename is itself a change to the folder, which needs its own sync to last. A bare file
    // name has an empty parent, hence ".".
    return fs::sync_dir(path.parent_path().empty() ? fs::Path(".") : path.parent_path());
}

Result<LoadedSnapshot> decode_record_index_snapshot(std::span<const uint8_t> b) {
    const uint64_t len = b.size();
    // This bound keeps the fixed-offset header reads inside the input and `len - 4` from going
    // below zero.
    if (len < kSnapshotMinLen) return fail(snapshot_error("too short: " + std::to_string(len) + " bytes"));
    const uint32_t magic = get_u32(b, 0);
    if (magic != kSnapshotMagic) return fail(snapshot_error("bad magic: " + hex8(magic)));
    const uint32_t version = get_u32(b, 4);
    if (version != kSnapshotVersion)
        return fail(snapshot_error("schema mismatch: snapshot=" + std::to_string(version) +
                                   " current=" + std::to_string(kSnapshotVersion)));
    const uint64_t n = get_u64(b, 16);
    // 28 + 48 N in 128 bits: a huge N is a mismatch, not a wrapped match.
    const unsigned __int128 expected = kSnapshotMinLen + static_cast<unsigned __int128>(kSnapshotEntryLen) * n;
    // With N = 2^60, 48 * N is 3 * 2^64, which 64 bits would wrap to 0, so a 28-byte file would
    // match. Equality also ties N to the real length, which bounds the reserve and the entry loop
    // below.
    if (expected != len)
        return fail(
            snapshot_error("length mismatch: have " + std::to_string(len) + " expected " + u128_text(expected)));
    const size_t body = len - 4;
    const uint32_t stored = get_u32(b, body);
    const uint32_t computed = crc32(b.first(body));
    if (stored != computed)
        return fail(snapshot_error("crc mismatch: stored=" + hex8(stored) + " computed=" + hex8(computed)));

    LoadedSnapshot out;
    out.high_water = get_u64(b, 8);
    out.entries = n;
    out.map.reserve(n);
    const uint8_t* p = b.data() + kSnapshotHeaderLen;
    // Record buckets are the kinds 1 to 5: their ends are kept apart from the map.
    constexpr uint16_t kNearBuckets = 8;
    // Indexing an array spares the common buckets a hash lookup per entry. Zero means that no
    // frame end was seen.
    std::array<uint64_t, kNearBuckets> near_ends{};
    // Ids come sorted, their slots at random: ask for the slot a few entries ahead.
    constexpr uint64_t kAhead = 16;
    for (uint64_t i = 0; i < n; ++i, p += kSnapshotEntryLen) {
        // The test keeps the look-ahead inside the entries: with 20 of them, only the first 4
        // rounds prefetch.
        if (i + kAhead < n) out.map.prefetch(load_le<uint64_t>(p + kAhead * kSnapshotEntryLen));
        const uint8_t kind = p[38];
        // Checked before the cast below, so that no value outside the range becomes a RecordKind.
        if (kind < 1 || kind > 5) return fail(EngineError::codec("bad kind " + std::to_string(kind)));
        const uint64_t id = load_le<uint64_t>(p);
        RecordIndexEntry e;
        e.location = Rid(load_le<uint64_t>(p + 8));
        e.header.rid = Rid(id);
        e.header.valid_at = static_cast<int64_t>(load_le<uint64_t>(p + 16));
        e.header.invalid_at = static_cast<int64_t>(load_le<uint64_t>(p + 24));
        e.header.episode_id = load_le<uint32_t>(p + 32);
        e.header.schema_ver = load_le<uint16_t>(p + 36);
        e.header.kind = static_cast<RecordKind>(kind);
        e.header.flags = p[39];
        e.frame_len = load_le<uint64_t>(p + 40);
        const uint16_t bucket = e.location.bucket();
        uint64_t& end = bucket < kNearBuckets ? near_ends[bucket] : out.bucket_ends[bucket];
        // Entries come by id, not by position, so the furthest end has to be kept: a frame at 100
        // of length 40 sets 140, and a later one ending at 90 leaves it.
        end = std::max(end, e.location.position() + e.frame_len);
        out.map.insert_or_assign(id, e);
    }
    // Buckets without a frame end are skipped, so they get no entry in the result.
    for (uint16_t b = 0; b < kNearBuckets; ++b)
        if (near_ends[b] != 0) out.bucket_ends[b] = std::max(out.bucket_ends[b], near_ends[b]);
    return out;
}

Result<std::optional<LoadedSnapshot>> load_record_index_snapshot(const fs::Path& wal_folder) {
    const fs::Path path = wal_folder / data_folder::kRecordIndexSnapshotFile;
    if (!fs::path_exists(path)) return std::optional<LoadedSnapshot>();
    ORVANEL_ASSIGN(fs::File file, fs::File::open(path, fs::OpenMode::ReadOnly));
    ORVANEL_ASSIGN(uint64_t size, file.size());
    // Checked before mapping, so an oversized file is refused without its contents being touched.
    if (size > kSnapshotSizeCap)
        return fail(EngineError::codec("file " + path.string() + " too large: " + std::to_string(size) +
                                       " bytes > cap " + std::to_string(kSnapshotSizeCap)));
    // Mapped rather than read: no copy, and the pages come straight from the file cache.
    ORVANEL_ASSIGN(fs::Mapping mapping, fs::Mapping::map(file, size, false));
    // The decoder builds its own maps from the bytes, so the result outlives the mapping.
    ORVANEL_ASSIGN(LoadedSnapshot snap, decode_record_index_snapshot(mapping.bytes()));
    return std::optional<LoadedSnapshot>(std::move(snap));
}

}  // namespace orvanel::store
