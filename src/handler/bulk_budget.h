// The memory budget of bulk calls. A call opens a charge, adds each message it buffers and
// lets go of everything when the charge is dropped; a message past the call's limit or the
// process's is refused with ResourceExhausted, and the call then writes nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "handler/bulk_limits.h"
#include "rpc/status.h"

namespace orvanel::handler {

class BulkBufferPool : public std::enable_shared_from_this<BulkBufferPool> {
public:
    explicit BulkBufferPool(size_t call_limit = kBulkCallBufferLimit, size_t process_limit = kBulkProcessBufferLimit)
        : call_limit_(call_limit), process_limit_(process_limit) {}

    // The pool every Handler of the process shares unless it is given another.
    static std::shared_ptr<BulkBufferPool> process();

    // One call's share; dropping it returns what it holds to the pool.
    class Charge {
    public:
        Charge(std::shared_ptr<BulkBufferPool> pool, std::string_view rpc) : pool_(std::move(pool)), rpc_(rpc) {}
        Charge(Charge&& other) noexcept
            : pool_(std::move(other.pool_)), rpc_(other.rpc_), held_(std::exchange(other.held_, 0)) {}
        Charge& operator=(Charge&&) = delete;
        ~Charge();

        // Charges one buffered message of `encoded_size` bytes. Refusals:
        // "<Rpc>: request stream exceeds <call limit> bytes; send smaller calls" and
        // "<Rpc>: server bulk buffer full (<process limit> bytes); retry later".
        std::optional<rpc::RpcStatus> add(size_t encoded_size);
        size_t held() const { return held_; }

    private:
        std::shared_ptr<BulkBufferPool> pool_;
        std::string_view rpc_;
        size_t held_ = 0;
    };

    Charge open(std::string_view rpc) { return Charge(shared_from_this(), rpc); }
    // Bytes charged by every open call now.
    size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

private:
    bool reserve(size_t bytes);
    void release(size_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }

    const size_t call_limit_;
    const size_t process_limit_;
    std::atomic<size_t> in_use_{0};
};

}  // namespace orvanel::handler
