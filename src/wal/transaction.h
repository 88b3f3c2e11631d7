// WalTransaction: the deltas of one change, staged by the writer and consumed by one commit.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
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

    uint64_t subject() const { return subject_; }
    uint8_t op() const { return op_; }
    const WriterTag& writer_tag() const { return tag_; }
    uint32_t delta_count() const;
    // Length of the record this transaction makes: header, deltas, footer.
    uint64_t record_len() const;

private:
    friend class WalSegment;

    mutable std::mutex mu_;
    uint64_t subject_;
    uint8_t op_;
    WriterTag tag_;
    uint32_t delta_count_ = 0;
    // The record as it will be written, built while staging: room for the header, then each
    // delta head and payload. The commit fills in the header and adds the footer.
    std::vector<uint8_t> record_;
};

}  // namespace orvanel::wal
