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
    queued_sizes_.emplace();
    queued_memory_sizes_.emplace();
    taken_ = std::make_shared<std::atomic<size_t>>(0);
    queued_charge_ = std::make_shared<QueuedCharge>();
    stream_ = RequestStream(std::move(rx), std::move(cancelled), taken_, queued_charge_);
}

bool RequestReader::grow(size_t bytes, IdleCount& counted) {
    const size_t capacity = frames_.capacity_for(bytes);
    if (capacity <= buffer_.bytes()) return true;
    counted.clear();
    return buffer_.grow_at_once(capacity - buffer_.bytes());
}

void RequestReader::append(std::span<const uint8_t> bytes) {
    unconsumed_ += bytes.size();
    frames_.append(bytes);
}

RequestReader::Step RequestReader::read(const Decode& decode) {
    using To = Step::To;
    Step step;
    while (true) {
        auto next = frames_.next();
        if (std::holds_alternative<FrameReader::NeedMore>(next)) break;
        if (auto* status = std::get_if<RpcStatus>(&next)) {
            step.to = To::kFailed;
            step.failure = std::move(*status);
            return step;
        }
        auto& frame = std::get<FrameReader::Frame>(next);
        Decoded decoded = decode(frame.message);
        if (auto* status = std::get_if<RpcStatus>(&decoded)) {
            if (wait_for_room(*status)) {
                frames_.put_back(frame);
                step.to = To::kWaitsForRoom;
            } else {
                step.to = To::kFailed;
                step.failure = std::move(*status);
            }
            return step;
        }
        room_wait_.reset();
        auto message = std::move(std::get<std::unique_ptr<DecodedMessage>>(decoded));
        step.began = true;
        if (!streaming_) {
            keep(std::move(message));
            continue;
        }
        const To to = deliver(std::move(message), frame.wire_bytes, false).to;
        if (to != To::kAsBefore && to != To::kReadOn) {
            step.to = to;
            break;
        }
    }
    release_spent();
    return step;
}

// A whole message is work: where its decode found the room promised past the budget at its most
// (the calls giving it up may be served by this very thread), it waits for the promises to be
// kept (PromisedRoomWait): the call reads no further meanwhile, and decodes again each time
// promised room is let go of.
bool RequestReader::wait_for_room(const RpcStatus& refusal) {
    if (refusal.code != Code::ResourceExhausted || !room_wait_.may_wait(*memory_)) return false;
    room_retry_.arm(*memory_, waker_(Wake::kRoom));
    return true;
}

void RequestReader::release_spent() {
    frames_.release_spent();
    buffer_.shrink_to(frames_.capacity());
}

// What is dropped waits for no room: its claim goes with it.
void RequestReader::release() {
    frames_ = FrameReader();
    buffer_.shrink_to(0);
    room_wait_.reset();
}

void RequestReader::give_up_buffer(RequestMemory::Hold& to) {
    to.merge(std::move(buffer_));
    frames_ = FrameReader();
    room_wait_.reset();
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

RequestReader::Step RequestReader::deliver(RequestItem item, size_t bytes, bool last) {
    if (!hold(std::move(item), bytes, last)) return {};
    return flush_pending();
}

RequestReader::Step RequestReader::flush_pending() {
    using To = Step::To;
    switch (flush()) {
        case Flush::kReadOn:
            return {.to = To::kReadOn};
        case Flush::kQueueFull:
            tx_->on_taken(waker_(Wake::kQueue));
            return {.to = To::kHeldBack};
        case Flush::kChannelFull:
            tx_->on_space(waker_(Wake::kChannel));
            return {.to = To::kHeldBack};
        case Flush::kClosed:  // the handler stopped reading: the rest flows away
            return {.to = To::kStopped};
    }
    return {};
}

void RequestReader::watch_taken() {
    if (watching_taken_ || !handler_has_items()) return;
    watching_taken_ = true;
    tx_->on_taken(waker_(Wake::kTaken));
}

RequestReader::Step RequestReader::woken(Wake wake, bool held_back) {
    switch (wake) {
        case Wake::kTaken:
            watching_taken_ = false;
            return {};
        case Wake::kRoom:
            room_retry_.ran();
            if (!held_back || holds_item()) return {};
            return {.to = Step::To::kReadOn, .read_on = true};
        case Wake::kQueue:
            if (!handler_reads()) return {};
            if (settle_queue()) return flush_pending();
            return {.to = Step::To::kReadOn, .read_on = true};
        case Wake::kChannel: {
            Step step = flush_pending();
            step.read_on = true;
            return step;
        }
    }
    return {};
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
            queued_sizes_->push_back(sent.bytes);
            queued_bytes_ += sent.bytes;
            queued_memory_sizes_->push_back(sent.memory);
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
    while (queued_sizes_->size() > still_queued) {
        queued_bytes_ -= queued_sizes_->front();
        queued_sizes_->pop_front();
    }
    settle_memory();
    return queued_bytes_ >= kRequestQueueBytes;
}

// Held for the handler until it reads them out of its request stream one by one: what it took
// from the channel in one go still waits there.
void RequestReader::settle_memory() {
    if (!tx_) return;
    const size_t still_held = tx_->queued() + taken_->load(std::memory_order_acquire);
    while (queued_memory_sizes_->size() > still_held) {
        queued_memory_ -= queued_memory_sizes_->front();
        queued_memory_sizes_->pop_front();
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
