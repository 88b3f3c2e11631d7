// Buffered segment reading and the parsing of one record.
#include "wal/reader.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace orvanel::wal {

Result<SegmentReader> SegmentReader::open(const fs::Path& path, uint64_t offset) {
    ORVANEL_ASSIGN(fs::File file, fs::File::open(path, fs::OpenMode::ReadOnly));
    ORVANEL_ASSIGN(uint64_t length, file.size());
    return SegmentReader(std::move(file), length, offset);
}

SegmentReader::SegmentReader(fs::File file, uint64_t length, uint64_t offset)
    : file_(std::move(file)), length_(length), offset_(std::min(offset, length)), buf_(kReadBufferBytes) {}

Result<std::span<const uint8_t>> SegmentReader::refill_and_peek(size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>({n, remaining(), buf_.size()}));
    uint64_t buffered_end = buf_start_ + buf_len_;
    bool inside = offset_ >= buf_start_ && offset_ <= buffered_end;
    if (!inside || buffered_end - offset_ < n) {
        // Keep the unread buffered bytes, move them to the front and fill up behind them.
        size_t keep = inside ? static_cast<size_t>(buffered_end - offset_) : 0;
        if (keep > 0) std::memmove(buf_.data(), buf_.data() + (offset_ - buf_start_), keep);
        buf_start_ = offset_;
        buf_len_ = keep;
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size() - keep, remaining() - keep));
        ORVANEL_ASSIGN(size_t got, file_.read_at(std::span<uint8_t>(buf_.data() + keep, want), offset_ + keep));
        buf_len_ += got;
        n = std::min(n, buf_len_);
    }
    return std::span<const uint8_t>(buf_.data() + (offset_ - buf_start_), n);
}

Result<size_t> SegmentReader::read(std::span<uint8_t> out) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining()));
    size_t done = 0;
    while (done < want) {
        size_t left = want - done;
        bool inside = offset_ >= buf_start_ && offset_ < buf_start_ + buf_len_;
        if (!inside && left >= buf_.size()) {
            // Large payloads go straight to their destination.
            ORVANEL_ASSIGN(size_t n, file_.read_at(out.subspan(done, left), offset_));
            done += n;
            offset_ += n;
            if (n < left) break;
            continue;
        }
        ORVANEL_ASSIGN(auto chunk, peek(left));
        if (chunk.empty()) break;  // the file shrank under us
        std::memcpy(out.data() + done, chunk.data(), chunk.size());
        done += chunk.size();
        offset_ += chunk.size();
    }
    return done;
}

namespace {

EngineError truncated() { return EngineError::wal("truncated tx: failed to fill whole buffer"); }

Status read_exact(SegmentReader& r, std::span<uint8_t> out) {
    ORVANEL_ASSIGN(size_t n, r.read(out));
    if (n != out.size()) return fail(truncated());
    return {};
}

// The next `n` fixed-size bytes of a record, in place; a short answer means a torn record.
// Inlined: it runs several times for every record of a replay.
[[gnu::always_inline]] inline Result<const uint8_t*> take(SegmentReader& r, size_t n) {
    ORVANEL_ASSIGN(auto bytes, r.peek(n));
    if (bytes.size() != n) return fail(truncated());
    r.skip(n);
    return bytes.data();
}

}  // namespace

Result<bool> read_wal_tx(SegmentReader& reader, ReplayedTx& out) {
    const uint64_t start = reader.offset();
    if (reader.remaining() == 0) return false;

    ORVANEL_ASSIGN(const uint8_t* head, take(reader, kHeaderLen));
    TxHeader h = decode_tx_header(std::span<const uint8_t, kHeaderLen>(head, kHeaderLen));
    // Every delta needs at least its head: a damaged count is a torn record, never a loop bound
    // or an allocation size.
    if (uint64_t{h.delta_count} * kDeltaHeadLen + kFooterLen > reader.remaining()) return fail(truncated());

    out.subject = h.subject;
    out.reserved0 = h.reserved0;
    out.op = h.op;
    // Straight from the record: a copy of the header's 7-byte field stalls on store forwarding.
    std::memcpy(out.writer_tag.data(), head + 17, out.writer_tag.size());
    out.reserved1 = h.reserved1;
    out.seq = h.seq;
    out.commit_micros = h.commit_micros;

    for (uint32_t i = 0; i < h.delta_count; ++i) {
        ORVANEL_ASSIGN(const uint8_t* dh, take(reader, kDeltaHeadLen));
        DeltaHead d = decode_delta_head(std::span<const uint8_t, kDeltaHeadLen>(dh, kDeltaHeadLen));
        if (d.size > kMaxDeltaSize)
            return fail(EngineError::wal("delta size " + std::to_string(d.size) + " too large"));
        if (d.size > reader.remaining()) return fail(truncated());
        if (i == out.deltas.size()) out.deltas.emplace_back();
        ReplayedDelta& delta = out.deltas[i];
        delta.file_id = d.file_id;
        delta.page_no = d.page_no;
        delta.delta_from = d.delta_from;
        delta.delta_to = d.delta_to;
        delta.delta_kind = d.delta_kind;
        if (d.size <= kReadBufferBytes) {
            // Small payloads are copied straight out of the buffer.
            ORVANEL_ASSIGN(const uint8_t* payload, take(reader, d.size));
            delta.bytes.assign(payload, payload + d.size);
        } else {
            delta.bytes.resize(d.size);
            ORVANEL_TRY(read_exact(reader, delta.bytes));
        }
    }
    out.deltas.resize(h.delta_count);

    ORVANEL_ASSIGN(const uint8_t* foot, take(reader, kFooterLen));
    if (footer_magic(std::span<const uint8_t, kFooterLen>(foot, kFooterLen)) != kFooterMagic)
        return fail(EngineError::wal("bad footer magic at offset " + std::to_string(start)));
    return true;
}

}  // namespace orvanel::wal
