#include "handler/bulk_budget.h"

#include <string>

namespace orvanel::handler {

std::shared_ptr<BulkBufferPool> BulkBufferPool::process() {
    static const auto pool = std::make_shared<BulkBufferPool>();
    return pool;
}

bool BulkBufferPool::reserve(size_t bytes) {
    size_t now = in_use_.load(std::memory_order_relaxed);
    do {
        if (bytes > process_limit_ - std::min(now, process_limit_)) return false;
    } while (!in_use_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

BulkBufferPool::Charge::~Charge() {
    if (pool_ && held_ > 0) pool_->release(held_);
}

std::optional<rpc::RpcStatus> BulkBufferPool::Charge::add(size_t encoded_size) {
    size_t bytes = encoded_size + kBulkMessageOverhead;
    if (held_ + bytes > pool_->call_limit_)
        return rpc::RpcStatus::make(rpc::Code::ResourceExhausted,
                                    std::string(rpc_) + ": request stream exceeds " +
                                        std::to_string(pool_->call_limit_) + " bytes; send smaller calls");
    if (!pool_->reserve(bytes))
        return rpc::RpcStatus::make(rpc::Code::ResourceExhausted,
                                    std::string(rpc_) + ": server bulk buffer full (" +
                                        std::to_string(pool_->process_limit_) + " bytes); retry later");
    held_ += bytes;
    return std::nullopt;
}

}  // namespace orvanel::handler
