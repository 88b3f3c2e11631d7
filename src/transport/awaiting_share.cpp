#include "transport/awaiting_share.h"

#include "transport/client_share.h"

namespace orvanel::transport {

AwaitingShare::Hold::Hold(AwaitingShare& share, const boost::asio::ip::address& client)
    : share_(&share), client_(client_key(client)), hold_(share.memory_.empty()) {}

// Decided under the tally's lock, so that two waits cannot both pass the rule between the look
// and the take.
bool AwaitingShare::Hold::grow(size_t more) {
    if (!share_) return false;
    RequestMemory& memory = share_->memory_;
    const size_t kept = share_->kept_for_others_;
    return share_->held_.add_if(client_, more, [&](size_t held) {
        const size_t limit = memory.limit();
        const size_t after = memory.in_use() + more;
        return after <= limit && (limit - after >= kept || held + more <= kept) && hold_.grow_free(more);
    });
}

void AwaitingShare::Hold::release() {
    if (!share_ || hold_.bytes() == 0) return;
    share_->held_.remove(client_, hold_.bytes());
    hold_ = {};
}

}  // namespace orvanel::transport
