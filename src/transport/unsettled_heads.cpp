#include "transport/unsettled_heads.h"

#include "transport/client_share.h"

namespace orvanel::transport {

UnsettledHeads::Part::Part(UnsettledHeads& heads, const boost::asio::ip::address& client)
    : heads_(&heads), client_(client_key(client)) {}

bool UnsettledHeads::Part::take() {
    if (!heads_) return true;
    Lock lock(heads_->mu_);
    size_t& held = heads_->held_[client_];
    if (held >= heads_->per_client_) return false;
    ++held;
    ++taken_;
    return true;
}

void UnsettledHeads::Part::let_go() {
    if (!heads_) return;
    if (taken_ != 0) {
        Lock lock(heads_->mu_);
        auto it = heads_->held_.find(client_);
        it->second -= taken_;
        if (it->second == 0) heads_->held_.erase(it);
    }
    heads_ = nullptr;
    taken_ = 0;
}

size_t UnsettledHeads::held(const boost::asio::ip::address& client) const {
    Lock lock(mu_);
    auto it = held_.find(client_key(client));
    return it == held_.end() ? 0 : it->second;
}

}  // namespace orvanel::transport
