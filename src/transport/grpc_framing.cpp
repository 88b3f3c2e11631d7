/*
 * Keeps received bytes in one buffer with a read position: append adds at the back, and next
 * judges the prefix at the position and moves past a whole frame. Consumed bytes stay in place
 * until a later append finds it worthwhile to move the rest down, so frames handed out are views
 * into the buffer. The free functions frame outgoing messages and build the statuses for broken
 * framing.
 */
#include "transport/grpc_framing.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace orvanel::transport {

size_t FrameReader::start_for_append() const {
    if (pos_ > 0 && pos_ == buf_.size()) return 0;
    // Moving costs no more than what was consumed: at position 65,536 of 100,000 bytes, 34,464
    // bytes move down.
    if (pos_ >= 64 * 1024 && pos_ * 2 >= buf_.size()) return 0;
    return pos_;
}

size_t FrameReader::capacity_for(size_t more) const {
    const size_t need = start_for_append() + buffered() + more;
    if (need <= buf_.capacity()) return buf_.capacity();
    // Doubling, as a vector would, but not past the end of the frame being received: a prefix
    // announcing 4 MiB is given room as its bytes come, not when it is read.
    size_t grown = std::max(need, 2 * buf_.capacity());
    if (buffered() >= kFramePrefix) {
        const uint8_t* p = buf_.data() + pos_;
        const size_t length = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
        const size_t frame_end = start_for_append() + kFramePrefix + length;
        // With 600 bytes of capacity, 700 needed and a prefix announcing 1,000, doubling gives
        // 1,200 and this cuts it to 1,005. Bytes reaching into the next frame skip the cut.
        if (need <= frame_end) grown = std::min(grown, frame_end);
    }
    return grown;
}

void FrameReader::append(std::span<const uint8_t> bytes) {
    const size_t capacity = capacity_for(bytes.size());
    const size_t start = start_for_append();
    if (start != pos_) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    reserve_whole(buf_, capacity);
    append_whole(buf_, bytes);
}

void FrameReader::release_spent() {
    if (buffered() > 0) return;
    // Swapping with an empty buffer frees the memory, where clear() would keep the capacity.
    decltype(buf_)().swap(buf_);
    pos_ = 0;
}

FrameReader::Next FrameReader::next() {
    const size_t avail = buffered();
    if (avail < kFramePrefix) return NeedMore{};
    const uint8_t* p = buf_.data() + pos_;
    if (p[0] == 1) return compressed_flag_without_encoding();
    if (p[0] != 0) return invalid_compression_flag(p[0]);
    // An error or NeedMore leaves the position alone, so asking again gives the same answer until
    // more bytes come.
    const uint64_t length = (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 8) | p[4];
    if (length > limit_) return decoded_too_large(length, limit_);
    if (avail < kFramePrefix + length) return NeedMore{};
    Frame frame{std::span<const uint8_t>(p + kFramePrefix, length), kFramePrefix + length};
    pos_ += frame.wire_bytes;
    return frame;
}

void frame_message(std::vector<uint8_t>& out, std::span<const uint8_t> message) {
    const auto n = static_cast<uint32_t>(message.size());
    // A 300-byte message gets the prefix 0, 0, 0, 1, 44.
    const uint8_t prefix[kFramePrefix] = {0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), prefix, prefix + kFramePrefix);
    out.insert(out.end(), message.begin(), message.end());
}

RpcStatus compressed_flag_without_encoding() {
    return RpcStatus::make(Code::Internal,
                           "protocol error: received message with compressed-flag but no grpc-encoding was specified");
}

RpcStatus invalid_compression_flag(uint8_t flag) {
    return RpcStatus::make(Code::Internal,
                           "protocol error: received message with invalid compression flag: " + std::to_string(flag) +
                               " (valid flags are 0 and 1), while sending request");
}

RpcStatus unexpected_eof() {
    return RpcStatus::make(Code::Internal, "Unexpected EOF decoding stream.");
}

}  // namespace orvanel::transport
