// Takes out of a connection's bytes the RST_STREAM frames that name a stream its client never
// opened, before the HTTP/2 session reads them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvanel::transport {

// The protocol makes such a reset a connection error, but a gRPC client that cancels a call
// between choosing its stream id and sending its head sends one (the C-core client does under
// load). It cancels nothing, and ending the connection for it would end every other call of a
// client that did nothing else wrong. Every other byte passes as it came, in order.
class IdleResetFilter {
public:
    // Hands `in`, less such resets, to `feed(std::span<const uint8_t>)` in one or more parts.
    template <typename Feed>
    void pass(std::span<const uint8_t> in, Feed&& feed) {
        size_t at = 0;
        size_t from = 0;  // start of the part not yet fed
        while (at < in.size()) {
            if (preface_left_ > 0 || (body_left_ > 0 && !dropping_)) {
                size_t& left = preface_left_ > 0 ? preface_left_ : body_left_;
                const size_t n = std::min(left, in.size() - at);
                left -= n;
                at += n;
                continue;
            }
            if (body_left_ > 0) {  // the payload of a reset being dropped
                const size_t n = std::min(body_left_, in.size() - at);
                body_left_ -= n;
                at += n;
                from = at;
                continue;
            }
            // A head whole in this read is judged in place, the bytes fed as they stand unless it
            // is dropped; one cut by the read's end is held back until it is whole, so that a
            // dropped one is never half fed.
            if (head_bytes_ == 0 && in.size() - at >= kHead) {
                std::copy_n(in.begin() + at, kHead, head_.begin());
                judge_head();
                if (dropping_ && at > from) feed(in.subspan(from, at - from));
                at += kHead;
                if (dropping_) from = at;
                continue;
            }
            if (head_bytes_ == 0 && at > from) feed(in.subspan(from, at - from));
            const size_t n = std::min(kHead - head_bytes_, in.size() - at);
            std::copy_n(in.begin() + at, n, head_.begin() + head_bytes_);
            head_bytes_ += n;
            at += n;
            from = at;
            if (head_bytes_ < kHead) break;
            head_bytes_ = 0;
            judge_head();
            if (!dropping_) feed(std::span<const uint8_t>(head_));
        }
        if (at > from) feed(in.subspan(from, at - from));
    }

private:
    static constexpr size_t kHead = 9;
    static constexpr uint8_t kHeaders = 1;
    static constexpr uint8_t kRstStream = 3;

    // The payload that follows the head in head_, and whether it is a reset to drop (one of
    // another length is the session's to judge).
    void judge_head() {
        body_left_ = size_t(head_[0]) << 16 | size_t(head_[1]) << 8 | head_[2];
        dropping_ = resets_unopened_stream() && body_left_ == 4;
    }

    // Notes the streams the client opens, and tells whether the head just read is a reset of a
    // client stream past them.
    bool resets_unopened_stream() {
        const uint32_t stream =
            (uint32_t(head_[5]) << 24 | uint32_t(head_[6]) << 16 | uint32_t(head_[7]) << 8 | head_[8]) & 0x7fffffffu;
        const uint8_t type = head_[3];
        if (type == kHeaders && stream > opened_) opened_ = stream;
        return type == kRstStream && stream % 2 == 1 && stream > opened_;
    }

    size_t preface_left_ = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    std::array<uint8_t, kHead> head_{};
    size_t head_bytes_ = 0;
    size_t body_left_ = 0;
    bool dropping_ = false;
    uint32_t opened_ = 0;  // the highest stream id of a client head
};

}  // namespace orvanel::transport
