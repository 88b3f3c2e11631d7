#include "core/request_memory.h"

#include <algorithm>

namespace orvanel {

RequestMemory& RequestMemory::process() {
    static RequestMemory* const budget = new RequestMemory(kRequestMemoryBudget);
    return *budget;
}

bool RequestMemory::reserve(size_t bytes) {
    size_t now = in_use_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ - std::min(now, limit_)) return false;
    } while (!in_use_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

std::optional<RequestMemory::Hold> RequestMemory::take(size_t bytes) {
    if (!reserve(bytes)) return std::nullopt;
    return Hold(this, bytes);
}

bool RequestMemory::Hold::grow(size_t more) {
    if (!budget_ || !budget_->reserve(more)) return false;
    bytes_ += more;
    return true;
}

void RequestMemory::Hold::shrink_to(size_t bytes) {
    if (!budget_ || bytes >= bytes_) return;
    budget_->give_back(bytes_ - bytes);
    bytes_ = bytes;
}

void RequestMemory::Hold::release() {
    if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
    bytes_ = 0;
}

std::string request_memory_full_text(std::string_view rpc, size_t limit) {
    return std::string(rpc) + ": server request memory budget full (" + std::to_string(limit) + " bytes); retry later";
}

}  // namespace orvanel
