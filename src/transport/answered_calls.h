// Calls answered for want of room (refused, or given up with their room handed over) whose
// objects stay until their answers have gone out and whatever ran for them has let go: no charge
// counts them any more. A client that opens calls as fast as they are refused piles them up
// faster than one busy core writes their answers, on every connection it holds. They are counted
// here, for the whole server and per connection, and a connection holding any reads no further
// while all of them together pass their part of the request memory
// (RequestMemoryParts::answered_calls): it reads on once its own have gone, so a connection whose
// calls were not refused is never held back by another's.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace orvanel::transport {

class AnsweredCalls {
public:
    explicit AnsweredCalls(size_t limit) : limit_(limit) {}

    // One connection's answered calls, which may outlive it while a call's objects stay.
    struct Tally {
        std::atomic<size_t> bytes{0};
    };

    // One answered call's objects, counted until it is let go of (with the call).
    class Entry {
    public:
        Entry() = default;
        Entry(AnsweredCalls& calls, std::shared_ptr<Tally> tally, size_t bytes)
            : calls_(&calls), tally_(std::move(tally)), bytes_(bytes) {
            calls_->bytes_.fetch_add(bytes_, std::memory_order_relaxed);
            tally_->bytes.fetch_add(bytes_, std::memory_order_relaxed);
        }
        Entry(Entry&& other) noexcept
            : calls_(std::exchange(other.calls_, nullptr)), tally_(std::move(other.tally_)), bytes_(other.bytes_) {}
        Entry& operator=(Entry&& other) noexcept {
            if (this != &other) {
                let_go();
                calls_ = std::exchange(other.calls_, nullptr);
                tally_ = std::move(other.tally_);
                bytes_ = other.bytes_;
            }
            return *this;
        }
        ~Entry() { let_go(); }
        bool counted() const { return calls_ != nullptr; }

    private:
        void let_go() {
            if (!calls_) return;
            calls_->bytes_.fetch_sub(bytes_, std::memory_order_relaxed);
            tally_->bytes.fetch_sub(bytes_, std::memory_order_relaxed);
            calls_ = nullptr;
        }

        AnsweredCalls* calls_ = nullptr;
        std::shared_ptr<Tally> tally_;
        size_t bytes_ = 0;
    };

    // A connection whose answered calls are counted in `tally` reads no further.
    bool holds_back(const Tally& tally) const {
        return tally.bytes.load(std::memory_order_relaxed) != 0 && bytes() > limit_;
    }
    size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    size_t limit() const { return limit_; }

private:
    const size_t limit_;
    std::atomic<size_t> bytes_{0};
};

}  // namespace orvanel::transport
