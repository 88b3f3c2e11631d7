// The length-prefixed messages of a gRPC body: reading them out of request bytes as they
// arrive, and framing reply messages.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "core/huge_page_allocator.h"
#include "transport/status.h"

namespace orvanel::transport {

inline constexpr size_t kFramePrefix = 5;

// Request body bytes in, whole messages out. A prefix is judged as soon as its 5 bytes are
// buffered: a bad flag or a length over the limit fails before any byte of the message is
// kept, so a prefix that declares a huge length costs nothing. The buffer grows with the bytes
// that come, never past the end of the frame whose prefix is in, and is let go of once spent:
// its capacity, which the owner charges before each append, is what it holds.
class FrameReader {
public:
    struct NeedMore {};
    struct Frame {
        std::span<const uint8_t> message;  // valid until the next append
        size_t wire_bytes;                 // prefix and message
    };
    using Next = std::variant<NeedMore, Frame, RpcStatus>;

    explicit FrameReader(uint64_t limit = kDecodeSizeLimit) : limit_(limit) {}
    void append(std::span<const uint8_t> bytes);
    Next next();
    // Hands the last frame out again at the next next() (nothing appended since).
    void put_back(const Frame& frame) { pos_ -= frame.wire_bytes; }
    // Bytes received and not yet handed out as a frame: part of a prefix or of a message.
    size_t buffered() const { return buf_.size() - pos_; }
    // What the buffer holds now, and would hold once `more` bytes were appended.
    size_t capacity() const { return buf_.capacity(); }
    size_t capacity_for(size_t more) const;
    // Lets go of the buffer when everything in it has been handed out (frames handed out are
    // then no longer valid).
    void release_spent();

private:
    // Where the bytes not yet handed out start once the next append has moved them.
    size_t start_for_append() const;

    uint64_t limit_;
    HugePageBytes buf_;  // a large message lands at once: huge pages, each byte set once by its copy
    size_t pos_ = 0;
};

// Appends the 5-byte prefix (flag 0, big-endian length) and the message.
void frame_message(std::vector<uint8_t>& out, std::span<const uint8_t> message);

RpcStatus compressed_flag_without_encoding();
RpcStatus invalid_compression_flag(uint8_t flag);
RpcStatus unexpected_eof();

}  // namespace orvanel::transport
