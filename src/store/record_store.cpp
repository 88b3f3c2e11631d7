// The record store's writes and reads: page first, then the log commit, then the index.
#include "store/record_store.h"

#include <utility>

#include "core/check.h"
#include "core/log.h"
#include "wal/format.h"

namespace orvanel::store {

namespace {

constexpr const char* kCodecTarget = "orvanel::codec";

// One counter for the whole process, shared by every store in it. Relaxed order is enough because
// no other data is published through it.
std::atomic<uint64_t> g_unknown_kind_skips{0};

uint32_t frame_len32(const std::vector<uint8_t>& frame) {
    // stage_delta refuses frames above the log's delta limit, far below 4 GiB; a longer one
    // saturates here and is refused there.
    return frame.size() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(frame.size());
}

// Small frames go through a per-thread buffer, so the body is allocated once at its size and
// copied once; large ones are read whole and the header dropped from the front.
Result<RawRecord> read_frame(page::PageManager& pages, Rid location, uint64_t len) {
    constexpr uint64_t kScratchBytes = 65'536;
    // A frame of exactly 65536 bytes still fits the scratch buffer; one byte more takes the owned
    // path.
    if (len > kScratchBytes) {
        std::vector<uint8_t> frame(len);
        ORVANEL_TRY(pages.read_into(location, frame));
        return decode_record_frame_owned(std::move(frame));
    }
    // Left uninitialised and reused by later reads on the same thread. The span below covers only
    // len bytes, which read_into fills, so leftovers of a longer earlier frame are not decoded,
    // and decode_record_frame copies the body out before the buffer is used again.
    thread_local std::unique_ptr<uint8_t[]> scratch = std::make_unique_for_overwrite<uint8_t[]>(kScratchBytes);
    std::span<uint8_t> frame(scratch.get(), len);
    ORVANEL_TRY(pages.read_into(location, frame));
    return decode_record_frame(frame);
}

}  // namespace

// The index starts empty; the open fills it from a snapshot, from replayed transactions or from
// both.
WalBackedRecordStore::WalBackedRecordStore(std::shared_ptr<wal::Wal> wal, std::shared_ptr<page::PageManager> pages,
                                           RecordStoreOptions options)
    : wal_(std::move(wal)), pages_(std::move(pages)), options_(std::move(options)) {}

uint64_t WalBackedRecordStore::unknown_kind_skips() {
    return g_unknown_kind_skips.load(std::memory_order_relaxed);
}

void WalBackedRecordStore::check_hold(const CommitGate::Shared& hold) const {
    // Called before anything is reserved or staged, so a hold of the wrong gate stops the write
    // while pages and log are still untouched.
    ORVANEL_CHECK(hold.holds(gate_), "record store write under a hold of another commit gate");
}

// The body is copied into the pages and nowhere else: the log writes it from where it lies (the
// caller's bytes, unchanged until the commit returns) beside the frame's header.
Result<WalBackedRecordStore::WrittenFrame> WalBackedRecordStore::write_frame(wal::WalTransaction& tx,
                                                                             RecordHeader header,
                                                                             std::span<const uint8_t> body,
                                                                             bool is_create) {
    // A 100-byte body makes a 132-byte frame. This length is what is reserved and what the index
    // later passes to read_frame.
    const uint64_t len = kRecordHeaderSize + body.size();
    ORVANEL_ASSIGN(page::ReservedSpan span, pages_->reserve_span(to_byte(header.kind), len));
    // Must come before encode_header: the encoded bytes go to both the log and the page, and a new
    // record has to carry its own id in each. An update keeps the id it came with and only gets a
    // new location.
    if (is_create) header.rid = span.rid;
    std::vector<uint8_t> head;
    encode_header(header, head);
    // Staged before the pages are written, so a frame the log refuses fails here without touching
    // its pages.
    ORVANEL_TRY(tx.stage_referenced(span.rid.raw(), 0, head, body));
    const std::span<const uint8_t> frame[] = {head, body};
    ORVANEL_TRY(pages_->write_pieces_at(span.rid, frame));
    return WrittenFrame{header, len, span.rid};
}

Result<Rid> WalBackedRecordStore::write_one(const CommitGate::Shared& hold, const RecordHeader& header,
                                            std::span<const uint8_t> body, std::string_view label, bool is_create,
                                            const BeforeCommit& before) {
    check_hold(hold);
    uint64_t logged = 0;
    // The work sits in a lambda so that each early return inside it still reaches after_write
    // below. A failure before record_len is read leaves logged at 0; a failed commit still passes
    // the record's length on.
    auto r = [&]() -> Result<Rid> {
        wal::WalTransaction tx(header.rid.raw(), is_create ? wal::kOpCreate : wal::kOpUpdate, label);
        ORVANEL_ASSIGN(WrittenFrame w, write_frame(tx, header, body, is_create));
        const Rid id = w.header.rid;
        // A create opened the transaction with whatever rid the caller's header held; the real id
        // exists only now that the span is reserved. For an update this sets the same id again.
        tx.set_subject(id.raw());
        // Runs when the frame is already in the pages but before the commit. If it fails, no index
        // entry points at the new frame, and an updated record is still found at its old location.
        if (before) ORVANEL_TRY(before({&id, 1}));
        // Read before the commit, because tx is moved from there.
        logged = tx.record_len();
        ORVANEL_TRY(wal_->commit(std::move(tx)));
        // The last step, since this is what makes the frame visible to readers. Until then a read
        // of an updated id gets the earlier frame, which the new one did not overwrite.
        index_.set(id.raw(), RecordIndexEntry{w.frame_len, w.location, w.header});
        return id;
    }();
    after_write(logged);
    return r;
}

Result<Rid> WalBackedRecordStore::create(const CommitGate::Shared& hold, const RecordHeader& header,
                                         std::span<const uint8_t> body, std::string_view label,
                                         const BeforeCommit& before) {
    return write_one(hold, header, body, label, true, before);
}

Result<Rid> WalBackedRecordStore::create(const RecordHeader& header, std::span<const uint8_t> body,
                                         std::string_view label) {
    // Held until the function returns, so the after_write call inside write_one is covered too.
    const CommitGate::Shared hold(gate_);
    return write_one(hold, header, body, label, true);
}

Result<Rid> WalBackedRecordStore::update(const CommitGate::Shared& hold, const RecordHeader& header,
                                         std::span<const uint8_t> body, std::string_view label) {
    return write_one(hold, header, body, label, false);
}

Result<Rid> WalBackedRecordStore::update(const RecordHeader& header, std::span<const uint8_t> body,
                                         std::string_view label) {
    const CommitGate::Shared hold(gate_);
    return write_one(hold, header, body, label, false);
}

Result<std::vector<Rid>> WalBackedRecordStore::write_batch(const CommitGate::Shared& hold,
                                                           std::span<const RawRecord> records, std::string_view label,
                                                           uint64_t subject, const BeforeCommit& before) {
    check_hold(hold);
    // Leaves before the lambda, so an empty batch opens no transaction and does not reach
    // after_write.
    if (records.empty()) return std::vector<Rid>{};
    uint64_t logged = 0;
    auto r = [&]() -> Result<std::vector<Rid>> {
        wal::WalTransaction tx(subject, wal::kOpUpdate, label);
        std::vector<std::pair<uint64_t, RecordIndexEntry>> entries;
        entries.reserve(records.size());
        std::vector<Rid> ids;
        ids.reserve(records.size());
        for (const RawRecord& rec : records) {
            // Rid 0 marks a create. With input rids 0 and 7, the first record takes its new
            // location as its id, the second keeps 7, and the result lists the new id followed by
            // 7. An id given twice gets two frames and appears twice in the result; the later
            // frame wins in the index.
            ORVANEL_ASSIGN(WrittenFrame w, write_frame(tx, rec.header, rec.body, rec.header.rid.raw() == 0));
            ids.push_back(w.header.rid);
            entries.emplace_back(w.header.rid.raw(), RecordIndexEntry{w.frame_len, w.location, w.header});
        }
        if (before) ORVANEL_TRY(before(ids));
        logged = tx.record_len();
        ORVANEL_TRY(wal_->commit(std::move(tx)));
        // One call for the whole batch, so a reader of the index sees either none of its entries
        // or all of them.
        index_.set_all(entries);
        return ids;
    }();
    after_write(logged);
    return r;
}

Result<std::vector<Rid>> WalBackedRecordStore::write_batch(std::span<const RawRecord> records, std::string_view label,
                                                           uint64_t subject) {
    // Tested before the gate is taken, so an empty batch does not wait for a running checkpoint.
    if (records.empty()) return std::vector<Rid>{};
    const CommitGate::Shared hold(gate_);
    return write_batch(hold, records, label, subject);
}

Status WalBackedRecordStore::rewrite_in_place(const CommitGate::Shared& hold, std::span<const RawRecord> records,
                                              std::string_view label, uint64_t subject) {
    check_hold(hold);
    if (records.empty()) return {};
    uint64_t logged = 0;
    auto r = [&]() -> Status {
        wal::WalTransaction tx(subject, wal::kOpUpdate, label);
        std::vector<std::pair<uint64_t, RecordIndexEntry>> entries;
        // The heads alone: the log and the pages take each body from where it lies, as a
        // create's does, so a batch of large records is not held twice more on its way.
        std::vector<std::vector<uint8_t>> heads;
        entries.reserve(records.size());
        heads.reserve(records.size());
        for (const RawRecord& rec : records) {
            auto entry = index_.find(rec.header.rid.raw());
            if (!entry) return fail(EngineError::record_not_found(rec.header.rid));
            const uint64_t len = kRecordHeaderSize + rec.body.size();
            // The frame is written back over its old bytes, so a longer one would run past its
            // end. A deleted record's entry says 32, so it can be rewritten only with an empty
            // body.
            if (len != entry->frame_len) {
                return fail(EngineError::codec("in-place rewrite of record " + rec.header.rid.to_string() +
                                               " changes its frame's length"));
            }
            std::vector<uint8_t> head;
            encode_header(rec.header, head);
            ORVANEL_TRY(tx.stage_referenced(entry->location.raw(), 0, head, rec.body));
            entries.emplace_back(rec.header.rid.raw(), RecordIndexEntry{len, entry->location, rec.header});
            // Kept because the pages are written only after the commit. Each pass adds one element
            // to entries and one to heads or returns, so index i names the same record in both and
            // in records.
            heads.push_back(std::move(head));
        }
        logged = tx.record_len();
        ORVANEL_TRY(wal_->commit(std::move(tx)));
        // Durable from here: the index follows the log even if a page write fails (the replay
        // writes the frame again), as a delete's does.
        Status written;
        for (size_t i = 0; i < heads.size(); ++i) {
            const std::span<const uint8_t> frame[] = {heads[i], records[i].body};
            auto w = pages_->write_pieces_at(entries[i].second.location, frame);
            // Keeps the first failure and goes on, so one failed write does not hold the remaining
            // committed frames back from their pages.
            if (!w && written) written = std::move(w);
        }
        index_.set_all(entries);
        return written;
    }();
    after_write(logged);
    return r;
}

Status WalBackedRecordStore::delete_record(const CommitGate::Shared& hold, Rid id, std::string_view label) {
    check_hold(hold);
    uint64_t logged = 0;
    auto r = [&]() -> Status {
        auto entry = index_.find(id.raw());
        if (!entry) return fail(EngineError::record_not_found(id));
        // Starts from the header copy in the index, so the tombstone keeps the record's other
        // fields and flags; no page is read.
        RecordHeader tomb = entry->header;
        tomb.flags |= kFlagDeleted;
        // A header with no body, 32 bytes. Deleting a record whose frame was 132 bytes overwrites
        // the first 32, leaves the other 100 in the bucket file, and shrinks the entry's frame_len
        // to 32.
        const std::vector<uint8_t> frame = encode_record_frame(tomb, {});
        wal::WalTransaction tx(id.raw(), wal::kOpDelete, label);
        ORVANEL_TRY(tx.stage_delta(entry->location.raw(), 0, frame_len32(frame), frame));
        logged = tx.record_len();
        ORVANEL_TRY(wal_->commit(std::move(tx)));
        // Only now does the tombstone reach the page: a failed commit leaves the record whole,
        // and a checkpoint cannot flush a tombstone the log does not have. The delete is
        // durable from here, so the index follows the log even if the page write fails; the
        // replay writes the tombstone again.
        auto written = pages_->write_at(entry->location, frame);
        index_.set(id.raw(), RecordIndexEntry{frame.size(), entry->location, tomb});
        return written;
    }();
    after_write(logged);
    return r;
}

Status WalBackedRecordStore::delete_record(Rid id, std::string_view label) {
    const CommitGate::Shared hold(gate_);
    return delete_record(hold, id, label);
}

Result<std::optional<RawRecord>> WalBackedRecordStore::read(Rid id) const {
    // A copy of the entry, so the index lock is already released when the page is read.
    auto entry = index_.find(id.raw());
    if (!entry || !entry->live()) return std::optional<RawRecord>();
    auto decoded = read_frame(*pages_, entry->location, entry->frame_len);
    if (!decoded) {
        auto kind = bad_kind_discriminator(decoded.error());
        // Only an unknown kind byte is turned into "no record"; page read failures and other
        // decode errors go back to the caller.
        if (!kind) return fail(std::move(decoded).error());
        // fetch_add returns the count before the addition, so the 1 makes n this read's own
        // occurrence number, and concurrent reads never share one.
        const uint64_t n = g_unknown_kind_skips.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= 10 || n % 1000 == 0)
            log::warn(kCodecTarget,
                      "WalBackedRecordStore::read: skipping record with unknown RecordKind discriminator (likely "
                      "torn-page corruption or a future Tavix schema). Re-index the affected repository to recover.",
                      {{"rid", id.raw()}, {"discriminator", *kind}, {"offset", kFrameKindOffset}, {"occurrence", n}});
        return std::optional<RawRecord>();
    }
    // The frame's own flag is checked as well as the entry's: delete_record writes the tombstone
    // to the page before it updates the index, and reads do not take the gate, so a read in
    // between finds a live entry over a deleted frame.
    if (decoded->header.deleted()) return std::optional<RawRecord>();
    return std::optional<RawRecord>(std::move(*decoded));
}

std::vector<Rid> WalBackedRecordStore::all_rids() const {
    // Holds the index's read lock until the function returns, so the ids are one consistent
    // picture, and writers wait while they are copied.
    auto view = index_.read();
    std::vector<Rid> out;
    out.reserve(view->size());
    for (const auto& [id, e] : view.map()) out.emplace_back(id);
    return out;
}

std::vector<RecordHeader> WalBackedRecordStore::iter_live() const {
    auto view = index_.read();
    std::vector<RecordHeader> out;
    // An upper bound, since deleted entries are counted here and skipped below.
    out.reserve(view->size());
    // Works from the header copies in the index alone, so it reads no page and does not notice a
    // frame that read would skip for its kind byte.
    for (const auto& [id, e] : view.map())
        if (e.live() && to_byte(e.header.kind) != 0) out.push_back(e.header);
    return out;
}

}  // namespace orvanel::store
