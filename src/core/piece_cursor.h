// A forward walk over bytes laid out as pieces one after another (a gathered write's), wherever
// the walk stops: inside a piece, on its edge, or among empty pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvanel {

class PieceCursor {
public:
    explicit PieceCursor(std::span<const std::span<const uint8_t>> pieces) : pieces_(pieces) {}

    // The next part, at most `max` bytes of one piece, and past it; empty at the end.
    std::span<const uint8_t> next(uint64_t max = UINT64_MAX) {
        while (piece_ < pieces_.size() && skip_ == pieces_[piece_].size()) {
            ++piece_;
            skip_ = 0;
        }
        if (piece_ == pieces_.size()) return {};
        const auto part = pieces_[piece_].subspan(skip_, std::min<uint64_t>(max, pieces_[piece_].size() - skip_));
        skip_ += part.size();
        return part;
    }

    // Past the next `len` bytes (no more than are left).
    void skip(uint64_t len) {
        while (len > 0) {
            const size_t n = next(len).size();
            if (n == 0) return;
            len -= n;
        }
    }

private:
    std::span<const std::span<const uint8_t>> pieces_;
    size_t piece_ = 0;
    size_t skip_ = 0;  // bytes of pieces_[piece_] walked
};

}  // namespace orvanel
