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
    : file_(std::move(file)),
      length_(length),
      offset_(std::min(offset, length)),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(kReadBufferBytes)) {}

Result<std::span<const uint8_t>> SegmentReader::refill_and_peek(size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>({n, remaining(), kWholeRecordMaxBytes}));
    uint64_t buffered_end = buf_start_ + buf_len_;
    bool inside = offset_ >= buf_start_ && offset_ <= buffered_end;
    if (!inside || buffered_end - offset_ < n) {
        // Keep the unread buffered bytes, move them to the front and fill up behind them.
        size_t keep = inside ? static_cast<size_t>(buffered_end - offset_) : 0;
        if (n > buf_cap_) {
            auto grown = std::make_unique_for_overwrite<uint8_t[]>(n);
            if (keep > 0) std::memcpy(grown.get(), buf_.get() + (offset_ - buf_start_), keep);
            buf_ = std::move(grown);
            buf_cap_ = n;
        } else if (keep > 0) {
            std::memmove(buf_.get(), buf_.get() + (offset_ - buf_start_), keep);
        }
        buf_start_ = offset_;
        buf_len_ = keep;
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf_cap_ - keep, remaining() - keep));
        ORVANEL_ASSIGN(size_t got, file_.read_at(std::span<uint8_t>(buf_.get() + keep, want), offset_ + keep));
        buf_len_ += got;
        n = std::min(n, buf_len_);
    }
    return std::span<const uint8_t>(buf_.get() + (offset_ - buf_start_), n);
}

Result<size_t> SegmentReader::read(std::span<uint8_t> out) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), remaining()));
    size_t done = 0;
    while (done < want) {
        size_t left = want - done;
        bool inside = offset_ >= buf_start_ && offset_ < buf_start_ + buf_len_;
        if (!inside && left >= buf_cap_) {
            // Large payloads go straight to their destination.
            ORVANEL_ASSIGN(size_t n, file_.read_at(out.subspan(done, left), offset_));
            done += n;
            offset_ += n;
            if (n < left) break;
            continue;
        }
        ORVANEL_ASSIGN(auto chunk, peek(std::min(left, buf_cap_)));
        if (chunk.empty()) break;  // the file shrank under us
        std::memcpy(out.data() + done, chunk.data(), chunk.size());
        done += chunk.size();
        offset_ += chunk.size();
    }
    return done;
}

namespace {

EngineError truncated() {
    return EngineError::wal("truncated tx: failed to fill whole buffer");
}

// The next `n` fixed-size bytes of a record, in place; a short answer means a torn record.
// Inlined: it runs several times for every record of a replay.
[[gnu::always_inline]] inline Result<const uint8_t*> take(SegmentReader& r, size_t n) {
    ORVANEL_ASSIGN(auto bytes, r.peek(n));
    if (bytes.size() != n) return fail(truncated());
    r.skip(n);
    return bytes.data();
}

// Fills out.deltas from `rec`, the whole record as long as its header declares, with views of
// its payloads. False when the deltas do not end exactly at a good footer there. Inlined: it
// runs for almost every record of a replay.
[[gnu::always_inline]] inline bool read_whole_record(std::span<const uint8_t> rec, uint32_t delta_count,
                                                     ReplayedTx& out) {
    const size_t body_end = rec.size() - kFooterLen;  // rec holds a header and a footer at least
    if (uint64_t{delta_count} * kDeltaHeadLen > body_end - kHeaderLen) return false;
    out.deltas.resize(delta_count);
    size_t pos = kHeaderLen;
    for (ReplayedDelta& delta : out.deltas) {
        if (body_end - pos < kDeltaHeadLen) return false;
        delta.head = decode_delta_head(std::span<const uint8_t, kDeltaHeadLen>(rec.data() + pos, kDeltaHeadLen));
        pos += kDeltaHeadLen;
        if (delta.head.size > body_end - pos) return false;
        delta.bytes = rec.subspan(pos, delta.head.size);
        pos += delta.head.size;
    }
    return pos == body_end &&
           footer_magic(std::span<const uint8_t, kFooterLen>(rec.data() + body_end, kFooterLen)) == kFooterMagic;
}

void set_header_fields(const uint8_t* head, const TxHeader& h, ReplayedTx& out) {
    out.subject = h.subject;
    out.reserved0 = h.reserved0;
    out.op = h.op;
    // Straight from the record: a copy of the header's 7-byte field stalls on store forwarding.
    std::memcpy(out.writer_tag.data(), head + 17, out.writer_tag.size());
    out.reserved1 = h.reserved1;
    out.seq = h.seq;
    out.commit_micros = h.commit_micros;
}

// The common case of a replay: the record at the reader's offset lies whole in the buffer and
// is sound. Anything else is left to the careful parse.
bool read_buffered_record(SegmentReader& reader, ReplayedTx& out) {
    auto head = reader.buffered(reader.offset(), kHeaderLen);
    if (!head) return false;
    TxHeader h = decode_tx_header(std::span<const uint8_t, kHeaderLen>(head->data(), kHeaderLen));
    if (h.total_len < kHeaderLen + kFooterLen) return false;
    auto rec = reader.buffered(reader.offset(), h.total_len);
    if (!rec || !read_whole_record(*rec, h.delta_count, out)) return false;
    set_header_fields(head->data(), h, out);
    reader.skip(h.total_len);
    return true;
}

}  // namespace

ReplayedTx& ReplayedTx::operator=(const ReplayedTx& other) {
    if (this == &other) return *this;
    subject = other.subject;
    reserved0 = other.reserved0;
    op = other.op;
    writer_tag = other.writer_tag;
    reserved1 = other.reserved1;
    seq = other.seq;
    commit_micros = other.commit_micros;
    deltas = other.deltas;
    owned_.resize(deltas.size());
    for (size_t i = 0; i < deltas.size(); ++i) {
        owned_[i].assign(deltas[i].bytes.begin(), deltas[i].bytes.end());
        deltas[i].bytes = owned_[i];
    }
    payloads_.clear();
    return *this;
}

size_t ReplayedTx::owned_bytes() const {
    size_t n = 0;
    for (const auto& o : owned_) n += o.capacity();
    return n;
}

Result<bool> read_wal_tx(SegmentReader& reader, ReplayedTx& out) {
    if (read_buffered_record(reader, out)) return true;
    return ReplayedTx::read_carefully(reader, out);
}

Result<bool> ReplayedTx::read_carefully(SegmentReader& reader, ReplayedTx& out) {
    const uint64_t start = reader.offset();
    if (reader.remaining() == 0) return false;

    ORVANEL_ASSIGN(auto first, reader.peek(kHeaderLen));
    if (first.size() != kHeaderLen) return fail(truncated());
    TxHeader h = decode_tx_header(std::span<const uint8_t, kHeaderLen>(first.data(), kHeaderLen));
    // Every delta needs at least its head: a damaged count is a torn record, never a loop bound
    // or an allocation size.
    if (uint64_t{h.delta_count} * kDeltaHeadLen + kFooterLen > reader.remaining() - kHeaderLen)
        return fail(truncated());

    set_header_fields(first.data(), h, out);

    // A record that the file can hold is brought into the buffer whole and, when it is sound,
    // read in place. The declared length is only trusted once the record agrees with it;
    // otherwise the parse below finds what is wrong exactly as it would have anyway.
    if (h.total_len >= kHeaderLen + kFooterLen && h.total_len <= kWholeRecordMaxBytes &&
        h.total_len <= reader.remaining()) {
        ORVANEL_ASSIGN(auto whole, reader.peek(h.total_len));
        if (whole.size() == h.total_len && read_whole_record(whole, h.delta_count, out)) {
            reader.skip(h.total_len);
            return true;
        }
    }
    reader.skip(kHeaderLen);

    out.payloads_.resize(h.delta_count);
    for (uint32_t i = 0; i < h.delta_count; ++i) {
        ORVANEL_ASSIGN(const uint8_t* dh, take(reader, kDeltaHeadLen));
        DeltaHead d = decode_delta_head(std::span<const uint8_t, kDeltaHeadLen>(dh, kDeltaHeadLen));
        if (d.size > kMaxDeltaSize)
            return fail(EngineError::wal("delta size " + std::to_string(d.size) + " too large"));
        if (d.size > reader.remaining()) return fail(truncated());
        if (i == out.deltas.size()) out.deltas.emplace_back();
        ReplayedDelta& delta = out.deltas[i];
        delta.head = d;
        delta.bytes = {};
        out.payloads_[i] = {reader.offset(), d.size};
        reader.skip(d.size);
    }
    out.deltas.resize(h.delta_count);

    ORVANEL_ASSIGN(const uint8_t* foot, take(reader, kFooterLen));
    if (footer_magic(std::span<const uint8_t, kFooterLen>(foot, kFooterLen)) != kFooterMagic)
        return fail(EngineError::wal("bad footer magic at offset " + std::to_string(start)));

    // Payloads still in the buffer are handed out in place; the others (larger than the
    // buffer, or pushed out of it) are read into the transaction's own storage.
    for (uint32_t i = 0; i < h.delta_count; ++i) {
        ReplayedDelta& delta = out.deltas[i];
        const auto [at, size] = out.payloads_[i];
        if (auto in_buffer = reader.buffered(at, size)) {
            delta.bytes = *in_buffer;
            continue;
        }
        if (out.owned_.size() <= i) out.owned_.resize(i + 1);
        std::vector<uint8_t>& own = out.owned_[i];
        own.resize(size);
        ORVANEL_ASSIGN(size_t got, reader.read_at(own, at));
        if (got != size) return fail(truncated());
        delta.bytes = own;
    }
    return true;
}

}  // namespace orvanel::wal
