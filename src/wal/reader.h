// Reading transaction records back from one segment, sequentially, through one buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "wal/format.h"

namespace orvanel::wal {

// Large enough that system calls do not dominate a replay of small records.
inline constexpr size_t kReadBufferBytes = 262144;
// A record up to this long is brought into the buffer whole (the buffer grows for it, never
// past the bytes the file still holds), so that a bulk transaction is read once, in large
// reads, instead of once more per payload.
inline constexpr size_t kWholeRecordMaxBytes = size_t{64} << 20;

// A forward-only reader over a segment file as long as it was when opened.
class SegmentReader {
public:
    static Result<SegmentReader> open(const fs::Path& path, uint64_t offset = 0);
    // Over an already open file whose length is known; starts at `offset` (at most `length`).
    SegmentReader(fs::File file, uint64_t length, uint64_t offset);

    const fs::Path& path() const { return file_.path(); }
    uint64_t length() const { return length_; }
    uint64_t offset() const { return offset_; }
    uint64_t remaining() const { return length_ - offset_; }

    // Fills `out` from the current offset; returns fewer bytes only at the end of the file.
    Result<size_t> read(std::span<uint8_t> out);
    // The next `n` bytes (n at most kWholeRecordMaxBytes; the buffer grows to hold them) without
    // copying them out, or fewer at the end of the file; valid until the next call. Does not
    // move the offset.
    Result<std::span<const uint8_t>> peek(size_t n) {
        if (offset_ >= buf_start_ && offset_ - buf_start_ + n <= buf_len_)
            return std::span<const uint8_t>(buf_.get() + (offset_ - buf_start_), n);
        return refill_and_peek(n);
    }
    void skip(size_t n) { offset_ += n; }  // after a peek of at least n bytes, or to pass bytes by
    // The `n` bytes at file offset `at` when all of them are in the buffer; valid until the
    // next call that reads.
    std::optional<std::span<const uint8_t>> buffered(uint64_t at, size_t n) const {
        if (at < buf_start_ || at - buf_start_ > buf_len_ || buf_len_ - (at - buf_start_) < n) return std::nullopt;
        return std::span<const uint8_t>(buf_.get() + (at - buf_start_), n);
    }
    // Reads at file offset `at`, past the buffer; fewer bytes only at the end of the file.
    Result<size_t> read_at(std::span<uint8_t> out, uint64_t at) const { return file_.read_at(out, at); }

private:
    Result<std::span<const uint8_t>> refill_and_peek(size_t n);

    fs::File file_;
    uint64_t length_;
    uint64_t offset_;  // next byte handed out
    // Bytes [buf_start_, buf_start_ + buf_len_) of the file; never zeroed, only read into.
    std::unique_ptr<uint8_t[]> buf_;
    size_t buf_cap_ = kReadBufferBytes;
    uint64_t buf_start_ = 0;
    size_t buf_len_ = 0;
};

// A delta's payload is a view: into the reader's buffer, or into storage of the ReplayedTx
// that holds the delta. Do not keep a ReplayedDelta apart from its transaction.
struct ReplayedDelta {
    DeltaHead head;  // as the record holds it; head.size is bytes.size()
    std::span<const uint8_t> bytes;

    uint64_t page_key() const { return (uint64_t{head.file_id} << 48) | head.page_no; }
};

// A committed transaction as read back; the record's delta_count and total_len are not kept.
//
// As filled by read_wal_tx its payloads are mostly views into the reader's buffer, so a replay
// copies no payload: use it before the reader reads again (the replays hand it to their apply
// function, which must not keep it). A copy owns every payload and lives on its own.
struct ReplayedTx {
    uint64_t subject = 0;
    uint64_t reserved0 = 0;
    uint8_t op = 0;
    WriterTag writer_tag{};
    uint64_t reserved1 = 0;
    uint64_t seq = 0;
    uint64_t commit_micros = 0;
    std::vector<ReplayedDelta> deltas;

    ReplayedTx() = default;
    // Copies the payloads, never the views. There is no move (it would carry views of a
    // reader's buffer along): a moved transaction is copied.
    ReplayedTx(const ReplayedTx& other) { *this = other; }
    ReplayedTx& operator=(const ReplayedTx& other);

    // Bytes of payload storage this transaction holds itself.
    size_t owned_bytes() const;

private:
    friend Result<bool> read_wal_tx(SegmentReader& reader, ReplayedTx& out);
    // read_wal_tx for a record that is not whole and sound in the reader's buffer.
    static Result<bool> read_carefully(SegmentReader& reader, ReplayedTx& out);
    // Payloads that are not in a reader's buffer, one slot per delta, reused.
    std::vector<std::vector<uint8_t>> owned_;
    struct PayloadAt {
        uint64_t offset;
        uint32_t size;
    };
    std::vector<PayloadAt> payloads_;  // where each payload lies, while reading
};

// Reads the record at the reader's offset (a record boundary) into `out`, reusing its storage;
// payloads that lie in the reader's buffer are handed out in place (see ReplayedTx).
// Returns true for a record, false at the clean end of the segment. A damaged record is a Wal
// error: "truncated tx: failed to fill whole buffer" (cut short anywhere, or declaring more
// deltas or bytes than the rest of the file holds), "delta size {} too large" (over 64 MiB) or
// "bad footer magic at offset {}". Any other read failure is Io. Declared counts and sizes are
// checked against the bytes left before anything is allocated for them.
Result<bool> read_wal_tx(SegmentReader& reader, ReplayedTx& out);

}  // namespace orvanel::wal
