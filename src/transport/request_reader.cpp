#include "transport/request_reader.h"

#include <algorithm>
#include <vector>

namespace orvanel::transport {

namespace {

// Request items decoded ahead of a streaming handler: bounded in number (the channel) and in
// bytes, so a slow handler holds the client back through flow control, yet deep enough that a
// fast client's small items keep flowing while the handler wakes up and takes what queued.
constexpr size_t kRequestQueue = 256;
constexpr size_t kRequestQueueBytes = 1 << 20;

}  // namespace

void RequestReader::open_stream(CancelFlag cancelled) {
    streaming_ = true;
    auto [tx, rx] = rt::bounded_channel<RequestItem>(kRequestQueue);
    tx_ = std::move(tx);
    taken_ = std::make_shared<std::atomic<size_t>>(0);
    queued_charge_ = std::make_shared<QueuedCharge>();
    stream_ = RequestStream(std::move(rx), std::move(cancelled), taken_, queued_charge_);
}

void RequestReader::append(std::span<const uint8_t> bytes) {
    unconsumed_ += bytes.size();
    frames_.append(bytes);
}

bool RequestReader::read() {
    while (call_.stance() == Stance::kReadsOn) {
        auto next = frames_.next();
        if (std::holds_alternative<FrameReader::NeedMore>(next)) break;
        if (auto* status = std::get_if<RpcStatus>(&next)) {
            call_.failed(std::move(*status));
            return false;
        }
        auto& frame = std::get<FrameReader::Frame>(next);
        Decoded decoded = call_.decode(frame.message);
        if (auto* status = std::get_if<RpcStatus>(&decoded)) {
            if (wait_for_room(*status)) {
                frames_.put_back(frame);
            } else {
                call_.failed(std::move(*status));
            }
            return false;
        }
        room_wait_.reset();
        auto message = std::move(std::get<std::unique_ptr<DecodedMessage>>(decoded));
        call_.began();
        if (streaming_) {
            deliver(std::move(message), frame.wire_bytes, false);
        } else {
            keep(std::move(message));
        }
    }
    return true;
}

// A whole message is work: where its decode found the room promised past the budget at its most
// (the calls giving it up may be served by this very thread), it waits for the promises to be
// kept (PromisedRoomWait): the call reads no further meanwhile, and decodes again each time
// promised room is let go of.
bool RequestReader::wait_for_room(const RpcStatus& refusal) {
    if (refusal.code != Code::ResourceExhausted || call_.stance() != Stance::kReadsOn || !room_wait_.may_wait(*memory_))
        return false;
    call_.move(Stance::kHeldBack);
    if (retry_armed_) return true;
    retry_armed_ = true;
    memory_->when_repaid(call_.post([this] {
        retry_armed_ = false;
        if (call_.stance() != Stance::kHeldBack || holds_item()) return;
        call_.move(Stance::kReadsOn);
        call_.resume();
    }));
    return true;
}

void RequestReader::release_spent() {
    frames_.release_spent();
    buffer_.shrink_to(frames_.capacity());
}

void RequestReader::release() {
    frames_ = FrameReader();
    buffer_.shrink_to(0);
}

void RequestReader::give_up_buffer(RequestMemory::Hold& to) {
    to.merge(std::move(buffer_));
    frames_ = FrameReader();
}

// A name's first trailer value replaces its header values.
void RequestReader::merge_trailers(Metadata& metadata) const {
    std::vector<std::string_view> replaced;
    for (const auto& [name, value] : trailers_) {
        if (std::find(replaced.begin(), replaced.end(), name) == replaced.end()) {
            replaced.push_back(name);
            std::erase_if(metadata, [&](const auto& field) { return field.first == name; });
        }
        metadata.emplace_back(name, value);
    }
}

void RequestReader::deliver(RequestItem item, size_t bytes, bool last) {
    if (!hold(std::move(item), bytes, last)) return;
    call_.move(Stance::kHeldBack);
    flush_pending();
}

void RequestReader::flush_pending() {
    switch (flush()) {
        case Flush::kReadOn:
            return call_.move(Stance::kReadsOn);
        case Flush::kQueueFull:
            return tx_->on_taken(call_.post([this] {
                if (!handler_reads()) return;
                if (settle_queue()) return flush_pending();
                call_.move(Stance::kReadsOn);
                call_.resume();
            }));
        case Flush::kChannelFull:
            return tx_->on_space(call_.post([this] {
                flush_pending();
                if (call_.stance() != Stance::kHeldBack && !holds_item()) call_.resume();
            }));
        case Flush::kClosed:  // the handler stopped reading: the rest flows away
            call_.move(Stance::kStopped);
            return acknowledge();
    }
}

bool RequestReader::hold(RequestItem item, size_t bytes, bool last) {
    if (!tx_) return false;
    auto* message = std::get_if<std::unique_ptr<DecodedMessage>>(&item);
    RequestMemory::Hold charge = message ? std::move((*message)->memory) : RequestMemory::Hold{};
    const size_t memory = charge.bytes();
    pending_ = Pending{std::move(item), bytes, memory, last, std::move(charge)};
    return true;
}

RequestReader::Flush RequestReader::flush() {
    if (!pending_ || !tx_) {
        pending_.reset();  // with its handler gone, nothing takes it
        return Flush::kReadOn;
    }
    switch (tx_->try_send(std::move(pending_->item))) {
        case rt::SendStatus::Sent: {
            Pending sent = std::move(*pending_);
            pending_.reset();
            queued_charge_->queue(std::move(sent.charge));
            if (sent.last) {
                tx_.reset();
                return Flush::kReadOn;
            }
            queued_sizes_.push_back(sent.bytes);
            queued_bytes_ += sent.bytes;
            queued_memory_sizes_.push_back(sent.memory);
            queued_memory_ += sent.memory;
            return settle_queue() ? Flush::kQueueFull : Flush::kReadOn;
        }
        case rt::SendStatus::Full:
            return Flush::kChannelFull;
        case rt::SendStatus::Closed:
            pending_.reset();
            tx_.reset();
            queued_charge_->give_up();
            release();
            return Flush::kClosed;
    }
    return Flush::kReadOn;
}

bool RequestReader::settle_queue() {
    const size_t still_queued = tx_->queued();
    while (queued_sizes_.size() > still_queued) {
        queued_bytes_ -= queued_sizes_.front();
        queued_sizes_.pop_front();
    }
    settle_memory();
    return queued_bytes_ >= kRequestQueueBytes;
}

// Held for the handler until it reads them out of its request stream one by one: what it took
// from the channel in one go still waits there.
void RequestReader::settle_memory() {
    if (!tx_) return;
    const size_t still_held = tx_->queued() + taken_->load(std::memory_order_acquire);
    while (queued_memory_sizes_.size() > still_held) {
        queued_memory_ -= queued_memory_sizes_.front();
        queued_memory_sizes_.pop_front();
    }
}

size_t RequestReader::give_up_queued() {
    return (pending_ ? pending_->charge.bytes() : 0) + (queued_charge_ ? queued_charge_->give_up() : 0);
}

void RequestReader::abandon() {
    if (tx_) {
        pending_.reset();
        tx_.reset();  // wakes a handler waiting for the next item
    }
    if (queued_charge_) queued_charge_->give_up();
    release();
}

}  // namespace orvanel::transport
