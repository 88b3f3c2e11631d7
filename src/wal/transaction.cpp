// Staging of deltas straight into the record layout, so that a commit copies nothing more.
#include "wal/transaction.h"

#include <algorithm>
#include <string>
#include <utility>

namespace orvanel::wal {

// Builds a log record in memory as its deltas arrive. The constructor lays down a zeroed header,
// each stage call appends an encoded delta head and its payload behind it, and capacity for the
// footer is kept beyond the end. Large bodies may stay in the caller's memory, with only their
// position noted; pieces() then weaves them back into record order. The buffer, the list of bodies
// and the counts change together under mu_, so concurrent stage calls land one whole delta after
// another.
WalTransaction::WalTransaction(uint64_t subject, uint8_t op, std::string_view writer_label)
    : subject_(subject), op_(op), tag_(wal::writer_tag(writer_label)) {
    record_.reserve(256);
    record_.assign(kHeaderLen, 0);
}

// Locks only the source, as no other thread can know the object under construction. The source is
// left as an empty transaction with a fresh zeroed header, keeping its subject, op and tag.
WalTransaction::WalTransaction(WalTransaction&& other) noexcept
    : subject_(other.subject_), op_(other.op_), tag_(other.tag_) {
    std::lock_guard lock(other.mu_);
    delta_count_ = other.delta_count_;
    record_ = std::move(other.record_);
    referenced_ = std::move(other.referenced_);
    referenced_bytes_ = std::exchange(other.referenced_bytes_, 0);
    other.delta_count_ = 0;
    other.record_.assign(kHeaderLen, 0);
    other.referenced_.clear();
}

WalTransaction& WalTransaction::operator=(WalTransaction&& other) noexcept {
    // Without this test a self-move would lock one non-recursive mutex twice.
    if (this == &other) return *this;
    // Takes both mutexes with deadlock avoidance, so two threads assigning in opposite directions
    // cannot block each other.
    std::scoped_lock lock(mu_, other.mu_);
    subject_ = other.subject_;
    op_ = other.op_;
    tag_ = other.tag_;
    delta_count_ = other.delta_count_;
    record_ = std::move(other.record_);
    referenced_ = std::move(other.referenced_);
    referenced_bytes_ = std::exchange(other.referenced_bytes_, 0);
    other.delta_count_ = 0;
    other.record_.assign(kHeaderLen, 0);
    other.referenced_.clear();
    return *this;
}

Status WalTransaction::stage_delta(uint64_t page_key, uint32_t delta_from, uint32_t delta_to,
                                   std::span<const uint8_t> bytes) {
    if (delta_to < delta_from)
        return fail(
            EngineError::wal("delta_to " + std::to_string(delta_to) + " < delta_from " + std::to_string(delta_from)));
    // Widened to 64 bits; the order test above keeps the subtraction from wrapping. The end is
    // exclusive: [16, 48) needs exactly 32 bytes.
    if (uint64_t{delta_to} - delta_from != bytes.size()) return fail(EngineError::wal("delta range != bytes.len"));
    ORVANEL_TRY(stage_joined(page_key, delta_from, {bytes}));
    return {};
}

// Touches no member state, so the stage calls run it before locking, and a refused delta leaves
// the record untouched. Key 0x0002000000000005 gives file 2, page 5; from 100 with size 28 gives
// the end 128.
Result<DeltaHead> WalTransaction::delta_head(uint64_t page_key, uint32_t delta_from, uint64_t size) const {
    if (size > kMaxDeltaSize) return fail(EngineError::wal("delta size " + std::to_string(size) + " too large"));
    // The sum is taken in 64 bits, so it cannot wrap before the test; an end of exactly UINT32_MAX
    // still passes.
    if (uint64_t{delta_from} + size > UINT32_MAX) return fail(EngineError::wal("delta range != bytes.len"));
    DeltaHead head;
    head.file_id = static_cast<uint16_t>(page_key >> 48);
    head.page_no = page_key & ((uint64_t{1} << 48) - 1);
    head.delta_from = delta_from;
    head.delta_to = static_cast<uint32_t>(delta_from + size);
    head.size = static_cast<uint32_t>(size);
    return head;
}

Result<std::span<const uint8_t>> WalTransaction::stage_joined(uint64_t page_key, uint32_t delta_from,
                                                              std::initializer_list<std::span<const uint8_t>> pieces) {
    uint64_t size = 0;
    for (auto piece : pieces) size += piece.size();
    ORVANEL_ASSIGN(const DeltaHead head, delta_head(page_key, delta_from, size));

    std::lock_guard lock(mu_);
    if (delta_count_ == UINT32_MAX) return fail(EngineError::wal("too many deltas in one transaction"));
    const size_t at = record_.size();
    // Counts the footer in every time, though it is not appended here, so the commit can add it
    // without moving the record.
    const size_t need = at + kDeltaHeadLen + size + kFooterLen;
    // At least doubles, so many small deltas do not each move the record: with capacity 256 and a
    // need of 300, 512 is requested.
    if (need > record_.capacity()) reserve_whole(record_, std::max(need, 2 * record_.capacity()));
    uint8_t encoded[kDeltaHeadLen];
    encode_delta_head(head, std::span<uint8_t, kDeltaHeadLen>(encoded, kDeltaHeadLen));
    append_whole(record_, std::span<const uint8_t>(encoded, kDeltaHeadLen));
    for (auto piece : pieces) append_whole(record_, piece);
    ++delta_count_;
    return std::span<const uint8_t>(record_.data() + at + kDeltaHeadLen, size);
}

Status WalTransaction::stage_referenced(uint64_t page_key, uint32_t delta_from, std::span<const uint8_t> head,
                                        std::span<const uint8_t> body) {
    ORVANEL_ASSIGN(const DeltaHead delta, delta_head(page_key, delta_from, uint64_t{head.size()} + body.size()));

    std::lock_guard lock(mu_);
    if (delta_count_ == UINT32_MAX) return fail(EngineError::wal("too many deltas in one transaction"));
    // The body is left out because its bytes never enter record_; the encoded delta head still
    // states the full length of head and body.
    const size_t need = record_.size() + kDeltaHeadLen + head.size() + kFooterLen;
    if (need > record_.capacity()) reserve_whole(record_, std::max(need, 2 * record_.capacity()));
    uint8_t encoded[kDeltaHeadLen];
    encode_delta_head(delta, std::span<uint8_t, kDeltaHeadLen>(encoded, kDeltaHeadLen));
    append_whole(record_, std::span<const uint8_t>(encoded, kDeltaHeadLen));
    append_whole(record_, head);
    if (!body.empty()) {
        // The position is taken after the head is appended, so the body falls between this head
        // and whatever is staged next.
        referenced_.push_back({record_.size(), body});
        referenced_bytes_ += body.size();
    }
    ++delta_count_;
    return {};
}

// With 300 bytes in record_ and one body noted at 120, this gives bytes 0 to 120, the body, then
// bytes 120 to 300. The final piece is present even when it is empty.
std::vector<std::span<const uint8_t>> WalTransaction::pieces() const {
    std::vector<std::span<const uint8_t>> out;
    out.reserve(2 * referenced_.size() + 1);
    size_t from = 0;
    for (const Referenced& r : referenced_) {
        out.emplace_back(record_.data() + from, r.at - from);
        out.push_back(r.bytes);
        from = r.at;
    }
    out.emplace_back(record_.data() + from, record_.size() - from);
    return out;
}

uint32_t WalTransaction::delta_count() const {
    std::lock_guard lock(mu_);
    return delta_count_;
}

uint64_t WalTransaction::record_len() const {
    std::lock_guard lock(mu_);
    return record_.size() + referenced_bytes_ + kFooterLen;
}

}  // namespace orvanel::wal
