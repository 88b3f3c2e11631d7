// Node-log appends, manifest writes and replay.
#include "hnsw/paged_node_log.h"

#include <algorithm>
#include <cstring>

#include "absl/container/flat_hash_map.h"
#include "core/bytes.h"
#include "core/data_folder_names.h"
#include "core/file.h"
#include "hnsw/manifest.h"
#include "hnsw/node_record.h"

namespace orvanel::hnsw {

PagedNodeLog::PagedNodeLog(std::shared_ptr<page::PageManager> pages, fs::Path folder)
    : folder_(std::move(folder)), manifest_path_(folder_ / data_folder::kHnswManifestFile), pages_(std::move(pages)) {}

Result<std::shared_ptr<PagedNodeLog>> PagedNodeLog::create(std::shared_ptr<page::PageManager> pages, fs::Path folder) {
    ORVANEL_TRY(fs::create_dirs(folder));
    return std::shared_ptr<PagedNodeLog>(new PagedNodeLog(std::move(pages), std::move(folder)));
}

Result<uint64_t> PagedNodeLog::append(const HnswNode& node) {
    std::vector<uint8_t> bytes = encode_node_record(node);
    Result<Rid> at = pages_->append(page::kHnswNodeLogBucket, bytes);
    if (!at) {
        Lock lock(mu_);
        ++losses_;
        loss_ = at.error();
        return fail(at.error());
    }
    uint64_t record_end = (at->raw() & ((uint64_t{1} << 48) - 1)) + bytes.size();
    Lock lock(mu_);
    ++appends_;
    end_ = std::max(end_, record_end);
    return end_;
}

Result<HnswManifest> PagedNodeLog::write_manifest(uint64_t entry_id, uint8_t entry_level, uint64_t node_count) {
    Lock turn(manifest_mu_);
    return write_manifest_locked(entry_id, entry_level, node_count);
}

Result<HnswManifest> PagedNodeLog::write_manifest_locked(uint64_t entry_id, uint8_t entry_level, uint64_t node_count) {
    // Every record below the end read here is complete in its pages (an append copies its bytes
    // before it moves the end): once they are on disk, a replay up to that end after a crash
    // finds them all. Writers take turns, so the end a manifest records never goes back.
    if (std::optional<EngineError> lost = lost_append()) return fail(std::move(*lost));
    // The mark goes ahead of the flush so that it reaches the disk with the records it vouches
    // for: a manifest replaced by an older copy, or lost, then costs nothing. A sync that fails
    // takes it back, since the call it served is refused and its records must not count.
    ORVANEL_ASSIGN(std::optional<Rid> mark, append_sync_mark());
    const uint64_t covered = end();
    HnswManifest m;
    m.version = kHnswManifestVersion;
    m.entry_id = entry_id;
    m.entry_level = entry_level;
    m.node_count = node_count;
    m.last_wal_lsn = covered;
    m.bucket_ids = {page::kHnswNodeLogBucket};
    m.schema_ver = kHnswSchemaVer;
    Status synced = pages_->flush_bucket(page::kHnswNodeLogBucket);
    if (synced) synced = fs::replace_file(manifest_path_, encode_hnsw_manifest(m));
    if (!synced) {
        if (mark) withdraw_sync_mark(*mark);
        return fail(synced.error());
    }
    covered_ = covered;
    Lock lock(mu_);
    appends_ = 0;
    return m;
}

Result<std::optional<Rid>> PagedNodeLog::append_sync_mark() {
    {
        Lock lock(mu_);
        // The last mark still vouches for everything: a sync with no append since adds none.
        if (end_ == 0 || end_ == marked_end_) return std::optional<Rid>();
    }
    // Not a loss when it fails: it carries no node, and the sync that wanted it fails with it.
    ORVANEL_ASSIGN(Rid at, pages_->append(page::kHnswNodeLogBucket, encode_sync_mark(true)));
    const uint64_t mark_end = (at.raw() & ((uint64_t{1} << 48) - 1)) + kSyncMarkLength;
    Lock lock(mu_);
    end_ = std::max(end_, mark_end);
    marked_end_ = mark_end;
    return std::optional<Rid>(at);
}

void PagedNodeLog::withdraw_sync_mark(Rid mark) {
    // In place, in a page that exists: no room is needed. The flush may fail as the sync did;
    // the page stays dirty for the next one, and until then the mark is withdrawn in memory.
    if (pages_->write_at(mark, encode_sync_mark(false))) (void)pages_->flush_bucket(page::kHnswNodeLogBucket);
    Lock lock(mu_);
    marked_end_ = 0;
}

bool PagedNodeLog::covers(uint64_t end) {
    Lock turn(manifest_mu_);
    return covered_ >= end && !lost_append();
}

uint64_t PagedNodeLog::losses() const {
    Lock lock(mu_);
    return losses_;
}

std::optional<EngineError> PagedNodeLog::last_loss() const {
    Lock lock(mu_);
    return loss_;
}

std::optional<EngineError> PagedNodeLog::lost_append() const {
    Lock lock(mu_);
    if (losses_ == mended_) return std::nullopt;
    return loss_;
}

bool PagedNodeLog::needs_checkpoint() {
    Lock lock(mu_);
    return appends_ > 4095;
}

bool PagedNodeLog::take_dirty() {
    Lock lock(mu_);
    return std::exchange(dirty_, false);
}

void PagedNodeLog::set_replayed(uint64_t end) {
    Lock lock(mu_);
    end_ = std::max(end_, end);
    appends_ = 0;
}

void PagedNodeLog::append_after_existing() {
    const uint64_t len = pages_->bucket_len(page::kHnswNodeLogBucket);
    std::optional<uint64_t> bound;
    if (auto bytes = fs::read_file(manifest_path_)) {
        if (auto m = decode_hnsw_manifest(*bytes); m && m->node_count > 0 && m->last_wal_lsn > 0) {
            bound = m->last_wal_lsn;
        }
    }
    // Appends go after what a replay takes: up to the manifest's end or the last sync mark,
    // whichever is later. What lies beyond vouched for nothing (records a crash tore or left
    // unsynced, or those of refused writes) and must not end up in front of a later mark.
    const std::optional<uint64_t> marked = last_sync_mark_end(*pages_, page::kHnswNodeLogBucket, bound.value_or(0));
    const uint64_t existing = bound || marked ? std::min(len, std::max(bound.value_or(0), marked.value_or(0))) : len;
    pages_->bump_append_cursor(page::kHnswNodeLogBucket, existing);
    Lock lock(mu_);
    end_ = std::max(end_, existing);
    after_existing_ = existing > 0;
}

bool PagedNodeLog::holds_unreplayed() const {
    Lock lock(mu_);
    return after_existing_;
}

void PagedNodeLog::forget_unreplayed() {
    Lock lock(mu_);
    after_existing_ = false;
}

bool PagedNodeLog::mend_due() const {
    Lock lock(mu_);
    return losses_ != mended_ && (!failed_rewrite_end_ || end_ > *failed_rewrite_end_);
}

void PagedNodeLog::note_failed_rewrite() {
    Lock lock(mu_);
    failed_rewrite_end_ = end_;
}

uint64_t PagedNodeLog::end() const {
    Lock lock(mu_);
    return end_;
}

uint32_t PagedNodeLog::appends() const {
    Lock lock(mu_);
    return appends_;
}

Result<PagedNodeLog::Rewrite> PagedNodeLog::write_rewrite(std::span<const HnswNode> nodes, uint64_t cut,
                                                          uint64_t losses) {
    Rewrite out;
    out.cut = cut;
    out.losses = losses;
    out.file = fs::tmp_sibling(pages_->bucket_path(page::kHnswNodeLogBucket));
    ORVANEL_ASSIGN(fs::File file, fs::File::open(out.file, fs::OpenMode::CreateTruncate));
    std::vector<uint8_t> buf;
    auto drain = [&]() -> Status {
        ORVANEL_TRY(file.write_all_at(buf, out.written));
        out.written += buf.size();
        buf.clear();
        return {};
    };
    for (const HnswNode& node : nodes) {
        std::vector<uint8_t> record = encode_node_record(node);
        buf.insert(buf.end(), record.begin(), record.end());
        if (buf.size() >= (uint64_t{1} << 20)) ORVANEL_TRY(drain());
    }
    ORVANEL_TRY(drain());
    ORVANEL_TRY(file.sync());
    return out;
}

Result<HnswManifest> PagedNodeLog::install_rewrite(const Rewrite& rewrite, uint64_t entry_id, uint8_t entry_level,
                                                   uint64_t node_count) {
    // No other manifest write may fall between the whole-bucket manifest and the final one: it
    // would record the old file's end over the new file.
    Lock turn(manifest_mu_);
    const uint64_t tail_end = end();
    uint64_t length = rewrite.written;
    {
        ORVANEL_ASSIGN(fs::File file, fs::File::open(rewrite.file, fs::OpenMode::Create));
        if (tail_end > rewrite.cut) {
            ORVANEL_ASSIGN(auto tail,
                           pages_->read_at(Rid::make(page::kHnswNodeLogBucket, rewrite.cut), tail_end - rewrite.cut));
            ORVANEL_TRY(file.write_all_at(tail, length));
            length += tail.size();
        }
        const uint64_t page = pages_->page_size();
        const uint64_t padded = std::max<uint64_t>(page, (length + page - 1) / page * page);
        if (padded > length) ORVANEL_TRY(file.allocate(length, padded - length));
        ORVANEL_TRY(file.sync());
    }
    // Until the manifest below is written, the one on disk must suit both files: with no end
    // and no count it has the open read the bucket in full.
    HnswManifest whole;
    whole.bucket_ids = {page::kHnswNodeLogBucket};
    ORVANEL_TRY(fs::replace_file(manifest_path_, encode_hnsw_manifest(whole)));
    if (auto replaced = pages_->replace_bucket(page::kHnswNodeLogBucket, rewrite.file, length); !replaced) {
        (void)fs::remove_file(rewrite.file);
        (void)write_manifest_locked(entry_id, entry_level, node_count);  // the old log stays in place
        return fail(replaced.error());
    }
    {
        // Appends that failed after the cut may belong to changes the snapshot does not hold:
        // those stay lost.
        Lock lock(mu_);
        end_ = length;
        marked_end_ = 0;
        mended_ = std::max(mended_, rewrite.losses);
        failed_rewrite_end_.reset();
    }
    return write_manifest_locked(entry_id, entry_level, node_count);
}

namespace {

constexpr uint64_t kReplayChunk = uint64_t{8} << 20;

// A sliding window over the bucket's first `length` bytes.
class LogWindow {
public:
    LogWindow(page::PageManager& pages, uint16_t bucket, uint64_t length)
        : pages_(pages), bucket_(bucket), length_(length) {}

    // Bytes [from, to) of the log, reading when the window does not hold them. The buffer is
    // reused: a fresh one per chunk would be zeroed and faulted in again for every chunk.
    Result<std::span<const uint8_t>> bytes(uint64_t from, uint64_t to) {
        if (from < base_ || to > base_ + held_) {
            uint64_t len = std::min(std::max(to - from, kReplayChunk), length_ - from);
            if (buf_.size() < len) buf_.resize(len);
            held_ = 0;
            ORVANEL_TRY(pages_.read_into(Rid::make(bucket_, from), std::span(buf_).first(len)));
            base_ = from;
            held_ = len;
        }
        return std::span<const uint8_t>(buf_).subspan(from - base_, to - from);
    }

private:
    page::PageManager& pages_;
    uint16_t bucket_;
    uint64_t length_;
    uint64_t base_ = 0;
    uint64_t held_ = 0;  // bytes of buf_ that hold the log from base_
    std::vector<uint8_t> buf_;
};

}  // namespace

namespace {

// A whole item of the log: a node record whose checksum holds, or a sync mark.
struct LogItem {
    std::optional<DecodedNodeRecord> record;
    bool vouches = false;  // a mark that was not withdrawn
    uint64_t length = 0;
};

// The whole item at `at` among the log's first `n` bytes, or nothing.
Result<std::optional<LogItem>> item_at(LogWindow& window, uint64_t at, uint64_t n) {
    if (at + 12 > n) return std::optional<LogItem>();
    ORVANEL_ASSIGN(auto head, window.bytes(at, at + 12));
    const uint32_t magic = get_u32(head, 0);
    if (magic == kSyncMarkMagic && at + kSyncMarkLength <= n) {
        ORVANEL_ASSIGN(auto bytes, window.bytes(at, at + kSyncMarkLength));
        const std::optional<bool> vouches = decode_sync_mark(bytes);
        if (!vouches) return std::optional<LogItem>();
        return std::optional<LogItem>(LogItem{.record = std::nullopt, .vouches = *vouches, .length = kSyncMarkLength});
    }
    // Only a record that fits before the end is read whole: a damaged length must not pull the
    // rest of the log into memory.
    const uint64_t want = at + std::max<uint64_t>(12, uint64_t{get_u32(head, 4)} + 4);
    if (magic != kNodeRecordMagic || want > n) return std::optional<LogItem>();
    ORVANEL_ASSIGN(auto bytes, window.bytes(at, want));
    auto decoded = decode_node_record(bytes);
    if (!decoded) return std::optional<LogItem>();
    const uint64_t length = decoded->length;
    return std::optional<LogItem>(LogItem{.record = std::move(*decoded), .vouches = false, .length = length});
}

// Where the next whole item starts at or after `from`, before `n`; nullopt when none does. A
// match on a magic alone is not enough: only an item whose checksum holds counts.
Result<std::optional<uint64_t>> next_whole_item(LogWindow& window, uint64_t from, uint64_t n) {
    static constexpr uint8_t kRecord[4] = {'L', 'D', 'O', 'N'};
    static constexpr uint8_t kMark[4] = {'S', 'Y', 'N', 'K'};
    uint64_t pos = from;
    while (pos + 12 <= n) {
        const uint64_t to = std::min(n, pos + kReplayChunk);
        ORVANEL_ASSIGN(auto span, window.bytes(pos, to));
        const uint8_t* hit = nullptr;
        for (const uint8_t* magic : {kRecord, kMark}) {
            const auto* found = static_cast<const uint8_t*>(memmem(span.data(), span.size(), magic, 4));
            if (found != nullptr && (hit == nullptr || found < hit)) hit = found;
        }
        if (hit == nullptr) {
            if (to == n) break;
            pos = to - 3;  // a magic may straddle the chunk's end
            continue;
        }
        const uint64_t at = pos + static_cast<uint64_t>(hit - span.data());
        ORVANEL_ASSIGN(std::optional<LogItem> item, item_at(window, at, n));
        if (item) return std::optional<uint64_t>(at);
        pos = at + 1;
    }
    return std::optional<uint64_t>();
}

// The last copy of each id among those put in.
class LastCopies {
public:
    void put(HnswNode node) {
        auto [it, fresh] = at_.try_emplace(node.id, nodes_.size());
        if (fresh) {
            nodes_.push_back(std::move(node));
        } else {
            nodes_[it->second] = std::move(node);
        }
    }
    // Puts every copy of `later` in (they follow this one's in the log) and empties it.
    void take_from(LastCopies& later) {
        for (HnswNode& node : later.nodes_) put(std::move(node));
        later.nodes_.clear();
        later.at_.clear();
    }
    std::vector<HnswNode> release() { return std::move(nodes_); }

private:
    std::vector<HnswNode> nodes_;
    absl::flat_hash_map<uint64_t, size_t> at_;  // id -> index in nodes_
};

}  // namespace

Result<NodeLogReplay> replay_node_log(page::PageManager& pages, uint16_t bucket, std::optional<uint64_t> manifest_end) {
    NodeLogReplay out;
    const uint64_t n = pages.bucket_len(bucket);
    if (n == 0) return out;
    LogWindow window(pages, bucket, n);
    const uint64_t page_size = pages.page_size();
    // Copies past the manifest's end wait for a mark after them; the damage met among them
    // counts only with them.
    LastCopies vouched, waiting;
    uint64_t waiting_end = 0;
    uint64_t waiting_skipped = 0;
    bool marked = false;
    uint64_t pos = 0;
    while (pos + 12 <= n) {
        ORVANEL_ASSIGN(std::optional<LogItem> item, item_at(window, pos, n));
        if (!item) {
            uint64_t page_end = std::min(n, (pos / page_size + 1) * page_size);
            ORVANEL_ASSIGN(auto rest, window.bytes(pos, page_end));
            if (std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; })) {
                pos = page_end;
                continue;
            }
            // Damage: the items after it are newer, still whole.
            ORVANEL_ASSIGN(std::optional<uint64_t> next, next_whole_item(window, pos + 1, n));
            if (!next) break;
            ++(manifest_end && pos < *manifest_end ? out.skipped : waiting_skipped);
            pos = *next;
            continue;
        }
        pos += item->length;
        if (item->record && manifest_end && pos <= *manifest_end) {
            vouched.put(std::move(item->record->node));
            out.consumed = pos;
        } else if (item->record) {
            waiting.put(std::move(item->record->node));
            waiting_end = pos;
        } else if (item->vouches) {
            marked = true;
            vouched.take_from(waiting);
            out.consumed = pos;
            out.skipped += std::exchange(waiting_skipped, 0);
        }
    }
    // Without a bound of either kind the log predates the marks: every whole record counts.
    if (!manifest_end && !marked) {
        vouched.take_from(waiting);
        out.consumed = std::max(out.consumed, waiting_end);
        out.skipped += waiting_skipped;
    }
    out.nodes = vouched.release();
    return out;
}

std::optional<uint64_t> last_sync_mark_end(page::PageManager& pages, uint16_t bucket, uint64_t floor) {
    // Read backwards from the end: the last mark lies near it (every sync and every 4,096
    // appends leave one), so a deferred open does not read the whole log here.
    const uint64_t n = pages.bucket_len(bucket);
    std::vector<uint8_t> buf;
    for (uint64_t hi = n; hi > floor;) {
        const uint64_t lo = hi - std::min(hi - floor, kReplayChunk);
        const uint64_t len = std::min(n, hi + kSyncMarkLength - 1) - lo;  // a mark may straddle hi
        buf.resize(len);
        if (!pages.read_into(Rid::make(bucket, lo), buf)) return std::nullopt;
        for (uint64_t i = hi - lo; i-- > 0;) {
            if (buf[i] != 'S' || i + kSyncMarkLength > len) continue;
            if (decode_sync_mark(std::span(buf).subspan(i)).value_or(false)) return lo + i + kSyncMarkLength;
        }
        hi = lo;
    }
    return std::nullopt;
}

}  // namespace orvanel::hnsw
