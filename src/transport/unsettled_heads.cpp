/*
 * Counts each connection's heads in a tally shared by client, and gives them back in one step.
 */
#include "transport/unsettled_heads.h"

#include "transport/client_share.h"

namespace orvanel::transport {

UnsettledHeads::Part::Part(UnsettledHeads& heads, const boost::asio::ip::address& client)
    : heads_(&heads), client_(client_key(client)) {}

bool UnsettledHeads::Part::take() {
    if (!heads_) return true;
    const size_t most = heads_->per_client_;
    // With a share of 2, counts of 0 and 1 pass, 2 is refused.
    if (!heads_->held_.add_if(client_, 1, [most](size_t held) { return held < most; })) return false;
    ++taken_;
    return true;
}

void UnsettledHeads::Part::let_go() {
    if (!heads_) return;
    heads_->held_.remove(client_, taken_);
    // Makes a second call, as from the destructor, remove nothing; later takes pass uncounted.
    heads_ = nullptr;
    taken_ = 0;
}

size_t UnsettledHeads::held(const boost::asio::ip::address& client) const {
    return held_.held(client_key(client));
}

}  // namespace orvanel::transport
