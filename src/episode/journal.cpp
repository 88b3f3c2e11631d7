#include "episode/journal.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "core/log.h"
#include "episode/journal_format.h"

namespace orvanel::episode {
namespace {

constexpr const char* kLogTarget = "orvanel::episode";

// Journal I/O failures are reported as Io with the system's error, whatever kind the file layer
// gave them; a full disk as every other file's, "disk full on" the journal's path.
EngineError as_io(EngineError e) {
    switch (e.kind()) {
        case EngineError::Kind::DiskFull:
            return e;
        case EngineError::Kind::FsyncFailed:
            return EngineError::io(IoError{0, e.detail()});
        case EngineError::Kind::ShortWrite:
            return EngineError::io(IoError{0, "failed to write whole buffer"});
        default:
            return e;
    }
}

template <typename T>
Result<T> io_result(Result<T> r) {
    if (!r) return fail(as_io(std::move(r).error()));
    return r;
}

// The compressor lives per thread: appends encode and compress outside the writer lock.
ZstdCompressor& thread_compressor() {
    thread_local ZstdCompressor compressor;
    return compressor;
}

// Copies the bytes that the open is about to cut to a sibling of the journal named after the
// offset they start at: a damaged length field hides the intact frames behind it, and those
// stay recoverable by hand. Zero bytes (a file extended but never written) hold nothing.
Result<std::optional<fs::Path>> keep_tail(const fs::Path& journal, std::span<const uint8_t> tail, uint64_t offset) {
    if (std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; })) return std::optional<fs::Path>();
    const std::string stem = journal.string() + ".cut-" + std::to_string(offset);
    for (unsigned n = 0;; ++n) {
        const fs::Path kept = n == 0 ? fs::Path(stem) : fs::Path(stem + "." + std::to_string(n));
        if (fs::path_exists(kept)) continue;  // an earlier cut at the same offset keeps its bytes
        ORVANEL_ASSIGN(fs::File file, io_result(fs::File::open(kept, fs::OpenMode::CreateNew)));
        ORVANEL_TRY(io_result(file.write_all_at(tail, 0)));
        ORVANEL_TRY(io_result(file.sync()));
        ORVANEL_TRY(io_result(fs::sync_dir(journal.parent_path())));
        return std::optional<fs::Path>(kept);
    }
}

// Large journals are decoded and indexed by a few short-lived threads at open.
constexpr size_t kParallelMinFrames = 4096;
constexpr unsigned kOpenThreadsMax = 4;

unsigned open_threads(size_t frames) {
    if (frames < kParallelMinFrames) return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, kOpenThreadsMax);
}

// Decodes every frame in order. Each thread takes a contiguous run of frames; a failure reports
// the earliest failing frame, as a one-by-one decode would, with its number and offset.
Result<std::vector<EpisodeRecord>> decode_frames(std::span<const FrameView> frames, unsigned threads) {
    std::vector<EpisodeRecord> records(frames.size());
    struct Failure {
        size_t at = SIZE_MAX;
        std::optional<EngineError> error;
    };
    std::vector<Failure> failures(threads);
    auto run = [&](unsigned t) {
        const size_t begin = frames.size() * t / threads, end = frames.size() * (t + 1) / threads;
        ZstdDecompressor zstd;
        std::vector<uint8_t> scratch;
        for (size_t i = begin; i < end; ++i) {
            auto r = decode_frame(frames[i], zstd, scratch);
            if (!r) {
                failures[t] = Failure{i, std::move(r).error()};
                return;
            }
            records[i] = std::move(*r);
        }
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(run, t);
    run(0);
    for (auto& w : workers) w.join();
    for (auto& f : failures)  // runs are in frame order: the first failure found is the earliest
        if (f.error)
            return fail(std::move(*f.error).within("frame " + std::to_string(f.at + 1) + " at byte " +
                                                   std::to_string(frames[f.at].offset)));
    return records;
}

std::vector<FrameView> scan_frames(std::span<const uint8_t> image, uint64_t* end) {
    std::vector<FrameView> frames;
    FrameScanner scan(image);
    while (auto f = scan.next()) frames.push_back(*f);
    *end = scan.end();
    return frames;
}

}  // namespace

Result<std::vector<uint8_t>> EpisodeJournal::read_image(const fs::Path& path) {
    return io_result(fs::read_file(path));
}

Result<std::vector<EpisodeRecord>> EpisodeJournal::replay(const fs::Path& path) {
    ORVANEL_ASSIGN(auto image, read_image(path));
    uint64_t end = 0;
    const auto frames = scan_frames(image, &end);
    return decode_frames(frames, open_threads(frames.size()));
}

Result<std::unique_ptr<EpisodeJournal>> EpisodeJournal::open(const fs::Path& path, const ReplayVisitor& visit,
                                                             ReplayVisitor on_durable) {
    ORVANEL_ASSIGN(auto file, io_result(fs::File::open(path, fs::OpenMode::Create)));
    ORVANEL_ASSIGN(uint64_t size, io_result(file.size()));
    std::unique_ptr<EpisodeJournal> j(new EpisodeJournal(path, std::move(file)));
    j->on_durable_ = std::move(on_durable);
    if (size == 0) return j;

    // One read of the whole file gives the frame count, the records and the index.
    std::vector<uint8_t> image(size);
    ORVANEL_ASSIGN(size_t got, io_result(j->file_.read_at(image, 0)));
    image.resize(got);
    const auto frames = scan_frames(image, &j->end_offset_);
    const unsigned threads = open_threads(frames.size());
    ORVANEL_ASSIGN(auto records, decode_frames(frames, threads));
    if (visit)
        for (size_t i = 0; i < records.size(); ++i) visit(static_cast<uint32_t>(i + 1), records[i]);
    j->next_frame_no_ = static_cast<uint32_t>(records.size() + 1);
    j->index_ = EpisodeIndex::build(std::move(records), threads);

    if (j->end_offset_ < image.size()) {
        // Nothing is cut that was not first kept elsewhere: a failure here fails the open.
        ORVANEL_ASSIGN(auto kept_in, keep_tail(path, std::span(image).subspan(j->end_offset_), j->end_offset_));
        // Empty when the tail held only zero bytes.
        const std::string kept = kept_in ? kept_in->string() : std::string();
        log::warn(kLogTarget, "episode journal: unreadable tail cut before the next append",
                  {{"path", path},
                   {"kept_bytes", j->end_offset_},
                   {"cut_bytes", image.size() - j->end_offset_},
                   {"cut_bytes_kept_in", kept}});
        j->tail_dirty_ = true;
        if (auto cut = j->cut_tail(); !cut) {
            // The first append tries again and refuses to write behind the tail until it succeeds.
            log::warn(kLogTarget, "episode journal: tail cut failed; appends retry it first",
                      {{"path", path}, {"error", cut.error().display()}});
        }
    }
    j->group_.reset(j->end_offset_);
    return j;
}

Status EpisodeJournal::cut_tail() {
    if (auto r = file_.truncate(end_offset_); !r) return fail(as_io(std::move(r).error()));
    if (auto r = file_.datasync(); !r) return fail(as_io(std::move(r).error()));
    tail_dirty_ = false;
    return {};
}

uint32_t EpisodeJournal::next_frame_no() const {
    std::lock_guard lock(writer_mu_);
    return next_frame_no_;
}

GroupCommit::Stats EpisodeJournal::group_stats() const {
    std::lock_guard lock(writer_mu_);
    return group_.stats();
}

void EpisodeJournal::cut_after_failure() {
    // Put the file back at a frame boundary so that no partial frame swallows later ones.
    if (auto cut = cut_tail(); !cut) {
        tail_dirty_ = true;
        log::warn(kLogTarget, "episode journal: cut after a failed append failed; the next append retries it",
                  {{"path", path_}, {"error", cut.error().display()}});
    }
}

Status EpisodeJournal::sync_file() {
    if (auto r = file_.datasync(); !r) return fail(as_io(std::move(r).error()));
    return {};
}

void EpisodeJournal::appends_durable(size_t appends, uint64_t) {
    {
        std::unique_lock index_lock(index_mu_);
        for (size_t i = 0; i < appends; ++i) index_.insert(pending_[i].record->clone());
    }
    if (on_durable_)
        for (size_t i = 0; i < appends; ++i) on_durable_(pending_[i].frame_no, *pending_[i].record);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(appends));
}

EngineError EpisodeJournal::appends_failed(EngineError cause, size_t appends, uint64_t durable_end) {
    pending_.clear();
    next_frame_no_ -= static_cast<uint32_t>(appends);
    end_offset_ = durable_end;
    cut_after_failure();
    return cause;
}

bool EpisodeJournal::holds(const EpisodeUlid& ulid, uint32_t* episode_id) const {
    std::shared_lock lock(index_mu_);
    const EpisodeRecord* stored = index_.find(ulid);
    if (stored) *episode_id = stored->header.episode_id;
    return stored != nullptr;
}

namespace {

// The record's frame: the 5 leading bytes are filled in once the payload (maybe compressed) is known.
Result<std::vector<uint8_t>> encode_frame(const EpisodeRecord& record) {
    std::vector<uint8_t> frame;
    frame.reserve(kEncodeBufferBytes);
    frame.resize(kFrameLengthBytes + 1);
    ORVANEL_TRY(record.encode(frame));
    const size_t encoded = frame.size() - (kFrameLengthBytes + 1);
    uint8_t flags = 0;
    if (encoded >= kJournalCompressMin) {
        std::vector<uint8_t> packed;
        ORVANEL_TRY(thread_compressor().compress(std::span(frame).subspan(kFrameLengthBytes + 1), packed));
        if (packed.size() < encoded) {
            frame.resize(kFrameLengthBytes + 1);
            frame.insert(frame.end(), packed.begin(), packed.end());
            flags = kFrameFlagZstd;
        }
    }
    const size_t payload = frame.size() - (kFrameLengthBytes + 1);
    store_le(frame.data(), static_cast<uint32_t>(payload + 1));
    frame[kFrameLengthBytes] = flags;
    return frame;
}

}  // namespace

Result<JournalAppend> EpisodeJournal::append(const EpisodeRecord& record) {
    uint32_t stored_id = 0;
    if (holds(record.ulid, &stored_id)) return JournalAppend{stored_id, false};
    // Encoded (and maybe compressed) outside the writer lock.
    ORVANEL_ASSIGN(auto frame, encode_frame(record));
    std::unique_lock lock(writer_mu_);
    return append_locked(lock, record, frame);
}

Result<JournalAppend> EpisodeJournal::append_stamped(EpisodeRecord& record, const Stamp& stamp) {
    std::unique_lock lock(writer_mu_);
    stamp(record);
    ORVANEL_ASSIGN(auto frame, encode_frame(record));
    return append_locked(lock, record, frame);
}

Result<JournalAppend> EpisodeJournal::append_locked(std::unique_lock<std::mutex>& lock, const EpisodeRecord& record,
                                                    std::span<const uint8_t> frame) {
    uint32_t stored_id = 0;
    for (;;) {
        if (holds(record.ulid, &stored_id)) return JournalAppend{stored_id, false};
        auto same = std::ranges::find_if(pending_, [&](const Pending& p) { return p.record->ulid == record.ulid; });
        if (same == pending_.end()) break;
        // Another caller's frame of this id waits for its sync: once it is indexed this call
        // writes nothing; if its sync failed, the id is this call's to write.
        const GroupCommit::Ticket other = same->ticket;
        (void)group_.wait_durable(lock, other, *this);
    }
    if (tail_dirty_) ORVANEL_TRY(cut_tail());

    const uint32_t n = next_frame_no_++;
    if (Status written = file_.write_all_at(frame, end_offset_); !written) {
        next_frame_no_ = n;
        cut_after_failure();
        return fail(as_io(std::move(written).error()));
    }
    end_offset_ += frame.size();
    pending_.push_back(Pending{&record, n, group_.appended(end_offset_)});
    const GroupCommit::Ticket ticket = pending_.back().ticket;
    ORVANEL_TRY(group_.wait_durable(lock, ticket, *this));
    return JournalAppend{n, true};
}

}  // namespace orvanel::episode
