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

Result<size_t> SegmentReader::read(std::span<uint8_t> out) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining()));
    size_t done = 0;
    while (done < want) {
        if (offset_ >= buf_start_ && offset_ < buf_start_ + buf_len_) {
            size_t at = static_cast<size_t>(offset_ - buf_start_);
            size_t n = std::min(want - done, buf_len_ - at);
            std::memcpy(out.data() + done, buf_.data() + at, n);
            done += n;
            offset_ += n;
            continue;
        }
        size_t left = want - done;
        if (left >= buf_.size()) {
            // Large payloads go straight to their destination.
            ORVANEL_ASSIGN(size_t n, file_.read_at(out.subspan(done, left), offset_));
            done += n;
            offset_ += n;
            if (n < left) break;
            continue;
        }
        size_t fill = static_cast<size_t>(std::min<uint64_t>(buf_.size(), remaining()));
        ORVANEL_ASSIGN(size_t n, file_.read_at(std::span<uint8_t>(buf_.data(), fill), offset_));
        buf_start_ = offset_;
        buf_len_ = n;
        if (n == 0) break;  // the file shrank under us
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

}  // namespace

Result<bool> read_wal_tx(SegmentReader& reader, ReplayedTx& out) {
    const uint64_t start = reader.offset();
    if (reader.remaining() == 0) return false;

    uint8_t head[kHeaderLen];
    ORVANEL_TRY(read_exact(reader, head));
    TxHeader h = decode_tx_header(head);
    // Every delta needs at least its head: a damaged count is a torn record, never a loop bound
    // or an allocation size.
    if (uint64_t{h.delta_count} * kDeltaHeadLen + kFooterLen > reader.remaining()) return fail(truncated());

    out.subject = h.subject;
    out.reserved0 = h.reserved0;
    out.op = h.op;
    out.writer_tag = h.writer_tag;
    out.reserved1 = h.reserved1;
    out.seq = h.seq;
    out.commit_micros = h.commit_micros;

    for (uint32_t i = 0; i < h.delta_count; ++i) {
        uint8_t dh[kDeltaHeadLen];
        ORVANEL_TRY(read_exact(reader, dh));
        DeltaHead d = decode_delta_head(dh);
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
        delta.bytes.resize(d.size);
        ORVANEL_TRY(read_exact(reader, delta.bytes));
    }
    out.deltas.resize(h.delta_count);

    uint8_t foot[kFooterLen];
    ORVANEL_TRY(read_exact(reader, foot));
    if (footer_magic(foot) != kFooterMagic)
        return fail(EngineError::wal("bad footer magic at offset " + std::to_string(start)));
    return true;
}

}  // namespace orvanel::wal
