#include "transport/reply_writer.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/check.h"
#include "transport/grpc_framing.h"
#include "transport/grpc_headers.h"

namespace orvanel::transport {

namespace {

// A reply chunk is handed over once it holds this much; items ready together go out together.
constexpr size_t kChunkThreshold = 32 * 1024;
constexpr uint64_t kMaxReplyMessage = 0xFFFFFFFFull;
// A unary reply this small rides in its call's state charge (its objects take some 5 KiB of the
// 8 charged); a larger one is charged on its own until it is sent.
constexpr size_t kUnchargedReply = 1024;

}  // namespace

bool ReplyWriter::set_message(std::vector<uint8_t> message, RequestMemory& memory) {
    if (message.size() > kUnchargedReply) {
        auto room = ReplyCharge::take_room(memory, message.size());
        if (!room) return false;
        held_ = std::move(*room);
    }
    message_ = std::move(message);
    return true;
}

bool ReplyWriter::grant_room(RequestMemory& memory) {
    if (!charge_) return false;
    auto room = memory.take_spare_reclaiming(charge_->wanted());
    if (!room) return false;
    charge_->grant(std::move(*room));
    return true;
}

void ReplyWriter::drop_stream() {
    items_.reset();
    if (taken_) taken_->clear();
    // What its producer made goes with the stream; the chunk in hand may still be sent.
    if (charge_) charge_->release(charge_->bytes() - std::min(in_hand_, charge_->bytes()));
}

size_t ReplyWriter::give_up_charge() {
    const size_t given = held_.bytes();
    held_.shrink_to(0);
    in_hand_ = 0;
    return given + (charge_ ? charge_->release(SIZE_MAX) : 0);
}

bool ReplyWriter::ready() const {
    return unsent() > 0 || message_ || end_ || (taken_ && !taken_->empty()) ||
           (items_ && (items_->size() > 0 || (charge_ && charge_->refused())));
}

ReplyWriter::Step ReplyWriter::end(RpcStatus status) {
    end_.reset();
    return Step{Step::End, std::move(status)};
}

ReplyWriter::Step ReplyWriter::next() {
    chunk_.clear();
    sent_ = 0;
    if (end_) return end(std::move(*end_));
    if (message_) {
        const size_t size = message_->size();
        if (size > kMaxReplyMessage) {
            message_.reset();
            return end(RpcStatus::make(
                Code::ResourceExhausted,
                "Cannot return body with more than 4GB of data but got " + std::to_string(size) + " bytes"));
        }
        frame_message(chunk_, *message_);
        message_.reset();
        held_.shrink_to(chunk_.size());
        return Step{Step::Framed, {}};
    }
    if (!items_) return end(RpcStatus{});
    while (true) {
        // What this chunk will hold is taken in one go (one lock, and one wake of a waiting
        // producer per chunk rather than per item), and no more: nothing taken waits past this ask.
        if (taken_->empty()) {
            size_t chunk = chunk_.size();
            auto wanted = [&chunk](const ReplyItem& item) {
                if (std::holds_alternative<RpcStatus>(item)) return false;
                chunk += kFramePrefix + reply_message(item).size();
                return chunk < kChunkThreshold;
            };
            switch (items_->try_recv_while(*taken_, wanted)) {
                case rt::RecvStatus::Item:
                    for (const auto& item : *taken_) in_hand_ += reply_item_charge(item);
                    break;
                case rt::RecvStatus::Empty:
                case rt::RecvStatus::Lagged:
                    return Step{chunk_.empty() ? Step::Waiting : Step::Framed, {}};
                case rt::RecvStatus::Closed: {
                    // A producer refused room for what it made ends the stream with the refusal.
                    RpcStatus status = charge_ && charge_->refused() ? refusal_ : RpcStatus{};
                    drop_stream();
                    if (chunk_.empty()) return end(std::move(status));
                    if (status.code != Code::Ok) end_ = std::move(status);
                    return Step{Step::Framed, {}};
                }
            }
        }
        ReplyItem item = std::move(taken_->front());
        taken_->pop_front();
        if (auto* status = std::get_if<RpcStatus>(&item)) {
            drop_stream();
            if (chunk_.empty()) return end(std::move(*status));
            end_ = std::move(*status);
            return Step{Step::Framed, {}};
        }
        frame_message(chunk_, reply_message(item));
        if (chunk_.size() >= kChunkThreshold) return Step{Step::Framed, {}};
    }
}

ssize_t ReplyWriter::read(size_t length, uint32_t* data_flags) {
    if (!open_) return NGHTTP2_ERR_DEFERRED;  // given up: its reset is on its way
    if (unsent() == 0) {
        Step step = next();
        switch (step.kind) {
            case Step::Waiting:
                arm();
                return NGHTTP2_ERR_DEFERRED;
            case Step::End: {
                open_ = false;
                Metadata trailers;
                append_status_fields(trailers, step.status);
                *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
                call_.ended(trailers);
                return 0;
            }
            case Step::Framed:
                break;
        }
    }
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(std::min(length, unsent()));
}

void ReplyWriter::write(std::vector<uint8_t>& out, size_t length) {
    ORVANEL_CHECK(length <= unsent(), "a DATA frame carries bytes of the chunk in hand");
    const auto from = chunk_.begin() + static_cast<std::ptrdiff_t>(sent_);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(length));
    sent_ += length;
    // What is sent is no longer held (framing prefixes were never charged).
    held_.shrink_to(unsent());
    const size_t keep = std::min(in_hand_, unsent());
    if (charge_) charge_->release(in_hand_ - keep);
    in_hand_ = keep;
    sent_total_ += length;
    stalled_ = false;
    call_.sent();
}

}  // namespace orvanel::transport
