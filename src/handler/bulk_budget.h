// The memory budget of bulk calls. A call opens a charge, adds each message it buffers and
// lets go of everything when the charge is dropped; a message past the call's limit or past
// the request memory budget of the process is refused with ResourceExhausted, and the call then
// writes nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "core/request_memory.h"
#include "core/shared_hold.h"
#include "handler/bulk_limits.h"
#include "rt/async.h"
#include "transport/status.h"

namespace orvanel::handler {

class BulkBufferPool : public std::enable_shared_from_this<BulkBufferPool> {
public:
    // Calls draw on `memory`, the process's request memory budget unless given another.
    explicit BulkBufferPool(size_t call_limit = kBulkCallBufferLimit, RequestMemory& memory = RequestMemory::process())
        : call_limit_(call_limit), memory_(memory) {}
    // Calls draw on a budget of `process_limit` bytes of their own (for tests).
    BulkBufferPool(size_t call_limit, size_t process_limit)
        : call_limit_(call_limit), own_(std::make_unique<RequestMemory>(process_limit)), memory_(*own_) {}

    // The pool every Handler of the process shares unless it is given another.
    static std::shared_ptr<BulkBufferPool> process();

    // One call's share; dropping it returns what it holds to the budget.
    class Charge {
    public:
        // `held`: where its call counts what the charge holds (a fresh one where none is given).
        Charge(std::shared_ptr<BulkBufferPool> pool, std::string_view rpc, std::shared_ptr<SharedHold> held)
            : pool_(std::move(pool)), rpc_(rpc), memory_(held ? std::move(held) : std::make_shared<SharedHold>()) {}
        Charge(Charge&& other) noexcept = default;
        Charge& operator=(Charge&&) = delete;
        ~Charge() {
            if (memory_) memory_->take();
        }

        // Charges one buffered message of `encoded_size` bytes that holds `decoded_size` bytes
        // in memory: against the call's limit as its encoded size plus a fixed overhead;
        // against the process's budget as the item made of it (which holds no more than the
        // message decoded, plus the overhead) and the `write_copies` further copies of its bytes
        // that the call's write makes of this item, all held at once (a batch written in one go;
        // none where the item is handed on as it came, or items are written one at a time).
        // Taken before the item is made, never waiting. Refusals:
        // "<Rpc>: request stream exceeds <call limit> bytes; send smaller calls" and
        // "<Rpc>: server bulk buffer full (<budget> bytes); retry later".
        std::optional<transport::RpcStatus> add(size_t encoded_size, size_t decoded_size, size_t write_copies = 0);
        // The same, where the budget has no room while room promised past it is still to be
        // let go of, after waiting for that as a request message's decode does
        // (PromisedRoomWait), holding no thread, resumed through `resume_on` (in place when null).
        rt::Async<std::optional<transport::RpcStatus>> add_waiting(size_t encoded_size, size_t decoded_size,
                                                                   size_t write_copies, const rt::Scheduler* resume_on);
        // What the call's limit counts so far.
        size_t held() const { return held_; }

    private:
        bool fits_call(size_t encoded_size) const {
            return held_ + encoded_size + kBulkMessageOverhead <= pool_->call_limit_;
        }

        std::shared_ptr<BulkBufferPool> pool_;
        std::string_view rpc_;
        size_t held_ = 0;
        // Taken over by its call where the call gives its room up: what it held is then let go of
        // with the call's, and the call, cancelled, writes nothing.
        std::shared_ptr<SharedHold> memory_;
    };

    // `held`: the call's count of what its handler holds for it (CallContext::held), if any.
    Charge open(std::string_view rpc, std::shared_ptr<SharedHold> held = nullptr) {
        return Charge(shared_from_this(), rpc, std::move(held));
    }
    // Bytes of the budget held now.
    size_t in_use() const { return memory_.in_use(); }

private:
    const size_t call_limit_;
    std::unique_ptr<RequestMemory> own_;
    RequestMemory& memory_;
};

}  // namespace orvanel::handler
