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
    const uint64_t covered = end();
    ORVANEL_TRY(pages_->flush_bucket(page::kHnswNodeLogBucket));
    HnswManifest m;
    m.version = kHnswManifestVersion;
    m.entry_id = entry_id;
    m.entry_level = entry_level;
    m.node_count = node_count;
    m.last_wal_lsn = covered;
    m.bucket_ids = {page::kHnswNodeLogBucket};
    m.schema_ver = kHnswSchemaVer;
    ORVANEL_TRY(fs::replace_file(manifest_path_, encode_hnsw_manifest(m)));
    covered_ = covered;
    Lock lock(mu_);
    appends_ = 0;
    return m;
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
    uint64_t existing = pages_->bucket_len(page::kHnswNodeLogBucket);
    // A manifest that bounds the log says where its records end: what lies beyond was never
    // covered (records a crash tore or left unsynced) and is not kept in front of the appends,
    // where a replay up to the next manifest's end would stop at it.
    if (auto bytes = fs::read_file(manifest_path_)) {
        if (auto m = decode_hnsw_manifest(*bytes); m && m->node_count > 0 && m->last_wal_lsn > 0) {
            existing = std::min(existing, m->last_wal_lsn);
        }
    }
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

// Where the next record that decodes starts at or after `from`, before `n`; nullopt when none
// does. A match on the magic alone is not enough: only a record whose checksum holds counts.
Result<std::optional<uint64_t>> next_whole_record(LogWindow& window, uint64_t from, uint64_t n) {
    static constexpr uint8_t kMagic[4] = {'L', 'D', 'O', 'N'};
    uint64_t pos = from;
    while (pos + 12 <= n) {
        const uint64_t to = std::min(n, pos + kReplayChunk);
        ORVANEL_ASSIGN(auto span, window.bytes(pos, to));
        const auto* hit = static_cast<const uint8_t*>(memmem(span.data(), span.size(), kMagic, 4));
        if (hit == nullptr) {
            if (to == n) break;
            pos = to - 3;  // a magic may straddle the chunk's end
            continue;
        }
        const uint64_t at = pos + static_cast<uint64_t>(hit - span.data());
        if (at + 12 > n) break;
        ORVANEL_ASSIGN(auto head, window.bytes(at, at + 12));
        const uint64_t want = at + std::max<uint64_t>(12, uint64_t{get_u32(head, 4)} + 4);
        if (want <= n) {
            ORVANEL_ASSIGN(auto bytes, window.bytes(at, want));
            if (decode_node_record(bytes)) return std::optional<uint64_t>(at);
        }
        pos = at + 1;
    }
    return std::optional<uint64_t>();
}

}  // namespace

Result<NodeLogReplay> replay_node_log(page::PageManager& pages, uint16_t bucket, uint64_t length) {
    NodeLogReplay out;
    // The bucket may be shorter than the caller's bound (cut, or an older copy): its whole
    // records are read all the same.
    const uint64_t n = std::min(length, pages.bucket_len(bucket));
    if (n == 0) return out;
    LogWindow window(pages, bucket, n);
    const uint64_t page_size = pages.page_size();
    absl::flat_hash_map<uint64_t, size_t> at;  // id -> index in out.nodes
    uint64_t pos = 0;
    while (pos + 12 <= n) {
        ORVANEL_ASSIGN(auto head, window.bytes(pos, pos + 12));
        // Only a record that fits before the end is read whole: a damaged length must not pull
        // the rest of the log into memory (its first 12 bytes already show the truncation).
        uint64_t want = pos + std::max<uint64_t>(12, uint64_t{get_u32(head, 4)} + 4);
        if (get_u32(head, 0) != kNodeRecordMagic || want > n) want = pos + 12;
        ORVANEL_ASSIGN(auto bytes, window.bytes(pos, want));
        auto decoded = decode_node_record(bytes);
        if (!decoded) {
            uint64_t page_end = std::min(n, (pos / page_size + 1) * page_size);
            ORVANEL_ASSIGN(auto rest, window.bytes(pos, page_end));
            if (std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; })) {
                pos = page_end;
                continue;
            }
            // Damage: the records after it are newer states, still whole.
            ORVANEL_ASSIGN(std::optional<uint64_t> next, next_whole_record(window, pos + 1, n));
            if (!next) break;
            ++out.skipped;
            pos = *next;
            continue;
        }
        pos += decoded->length;
        out.consumed = pos;
        uint64_t id = decoded->node.id;
        auto [it, fresh] = at.try_emplace(id, out.nodes.size());
        if (fresh) {
            out.nodes.push_back(std::move(decoded->node));
        } else {
            out.nodes[it->second] = std::move(decoded->node);
        }
    }
    return out;
}

}  // namespace orvanel::hnsw
