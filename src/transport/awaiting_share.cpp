#include "transport/awaiting_share.h"

#include "transport/client_share.h"

namespace orvanel::transport {

AwaitingShare::Hold::Hold(AwaitingShare& share, const boost::asio::ip::address& client)
    : share_(&share), client_(client_key(client)), hold_(share.memory_.empty()) {}

// Decided under the share's lock, so that two waits of one client cannot both pass the rule
// between the look and the take.
bool AwaitingShare::Hold::grow(size_t more) {
    if (!share_) return false;
    Lock lock(share_->mu_);
    size_t& held = share_->held_[client_];
    const size_t limit = share_->memory_.limit();
    const size_t after = share_->memory_.in_use() + more;
    const bool fits = after <= limit &&
                      (limit - after >= share_->kept_for_others_ || held + more <= share_->kept_for_others_) &&
                      hold_.grow_free(more);
    if (fits) held += more;
    if (held == 0) share_->held_.erase(client_);
    return fits;
}

void AwaitingShare::Hold::release() {
    if (!share_ || hold_.bytes() == 0) return;
    {
        Lock lock(share_->mu_);
        auto it = share_->held_.find(client_);
        it->second -= hold_.bytes();
        if (it->second == 0) share_->held_.erase(it);
    }
    hold_ = {};
}

}  // namespace orvanel::transport
