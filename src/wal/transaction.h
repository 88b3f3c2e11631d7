// WalTransaction: the deltas of one change, staged by the writer and consumed by one commit.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/huge_page_allocator.h"
#include "wal/format.h"

namespace orvanel::wal {

class WalSegment;

class WalTransaction {
public:
    // An empty transaction; both reserved values are 0. The writer tag is taken from the label.
    WalTransaction(uint64_t subject, uint8_t op, std::string_view writer_label);
    WalTransaction(WalTransaction&& other) noexcept;
    WalTransaction& operator=(WalTransaction&& other) noexcept;
    WalTransaction(const WalTransaction&) = delete;
    WalTransaction& operator=(const WalTransaction&) = delete;

    // Stages `bytes` for the byte range [delta_from, delta_to) of page key `page_key`
    // (file id << 48 | 48-bit page number). Safe to call from several threads.
    // Errors (Wal): "delta_to {} < delta_from {}", "delta range != bytes.len", and
    // "delta size {} too large" for more than kMaxDeltaSize bytes, which no reader would accept.
    Status stage_delta(uint64_t page_key, uint32_t delta_from, uint32_t delta_to, std::span<const uint8_t> bytes);
    // Stages the pieces, in order, as one delta at [delta_from, delta_from + their length) and
    // gives where they now lie in the record, valid until the next stage. The same errors as
    // stage_delta.
    Result<std::span<const uint8_t>> stage_joined(uint64_t page_key, uint32_t delta_from,
                                                  std::initializer_list<std::span<const uint8_t>> pieces);
    // Stages `head` then `body` as one delta at [delta_from, delta_from + their length): the head
    // is copied, the body is written to the log from where it lies, so it must stay as it is
    // until the commit returns. The record's bytes are those stage_joined would make. The same
    // errors as stage_delta.
    Status stage_referenced(uint64_t page_key, uint32_t delta_from, std::span<const uint8_t> head,
                            std::span<const uint8_t> body);

    uint64_t subject() const { return subject_; }
    // A create learns its record's id only once its frame is placed, after staging began.
    void set_subject(uint64_t subject) { subject_ = subject; }
    uint8_t op() const { return op_; }
    const WriterTag& writer_tag() const { return tag_; }
    uint32_t delta_count() const;
    // Length of the record this transaction makes: header, deltas, footer.
    uint64_t record_len() const;

private:
    friend class WalSegment;

    // A staged body written from where it lies, after the record's first `at` bytes.
    struct Referenced {
        size_t at;
        std::span<const uint8_t> bytes;
    };

    Result<DeltaHead> delta_head(uint64_t page_key, uint32_t delta_from, uint64_t size) const;
    // The record as the pieces written in order: its own bytes between the referenced bodies.
    // Called under mu_.
    std::vector<std::span<const uint8_t>> pieces() const;

    mutable std::mutex mu_;
    uint64_t subject_;
    uint8_t op_;
    WriterTag tag_;
    uint32_t delta_count_ = 0;
    // The record as it will be written, built while staging: room for the header, then each
    // delta head and payload. The commit fills in the header and adds the footer, within the
    // capacity staging keeps for it: a large record is never moved or zeroed on its way out.
    HugePageBytes record_;  // a large record is filled at once: huge pages, each byte set once by its copy
    std::vector<Referenced> referenced_;
    uint64_t referenced_bytes_ = 0;
};

}  // namespace orvanel::wal
