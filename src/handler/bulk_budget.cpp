#include "handler/bulk_budget.h"

#include <string>

namespace orvanel::handler {

std::shared_ptr<BulkBufferPool> BulkBufferPool::process() {
    static const auto pool = std::make_shared<BulkBufferPool>();
    return pool;
}

std::optional<transport::RpcStatus> BulkBufferPool::Charge::add(size_t encoded_size, size_t decoded_size,
                                                                size_t write_copies) {
    const size_t bytes = encoded_size + kBulkMessageOverhead;
    if (!fits_call(encoded_size))
        return transport::RpcStatus::make(transport::Code::ResourceExhausted,
                                          std::string(rpc_) + ": request stream exceeds " +
                                              std::to_string(pool_->call_limit_) + " bytes; send smaller calls");
    // A message of small entries decodes to several times its encoded size, and its item holds
    // as much. The copies are taken now, with the message: a call that could not make them is
    // refused before anything of it is written.
    if (!memory_->grow_at_once(pool_->memory_, decoded_size + kBulkMessageOverhead + bytes * write_copies))
        return transport::RpcStatus::make(transport::Code::ResourceExhausted,
                                          std::string(rpc_) + ": server bulk buffer full (" +
                                              std::to_string(pool_->memory_.limit()) + " bytes); retry later");
    held_ += bytes;
    return std::nullopt;
}

rt::Async<std::optional<transport::RpcStatus>> BulkBufferPool::Charge::add_waiting(size_t encoded_size,
                                                                                   size_t decoded_size,
                                                                                   size_t write_copies,
                                                                                   const rt::Scheduler* resume_on) {
    RequestMemory& memory = pool_->memory_;
    PromisedRoomWait room_wait;
    for (;;) {
        auto refused = add(encoded_size, decoded_size, write_copies);
        if (!refused || !fits_call(encoded_size) || !room_wait.may_wait(memory)) co_return refused;
        co_await rt::Parked([&memory](rt::Task wake) { memory.when_repaid(std::move(wake)); }, resume_on);
    }
}

}  // namespace orvanel::handler
