// Calls opened on connections whose client has not acknowledged the server's settings, counted
// by client: a client that floods new connections with heads and never answers would otherwise
// have a call made for each of them, on every connection it opens, faster than it can be turned
// away. Past its share its heads are refused as HTTP/2 allows, before any call is made of them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>

#include "transport/client_tally.h"

namespace orvanel::transport {

class UnsettledHeads {
public:
    // `per_client`: the calls one client may have opened on its unsettled connections at once.
    explicit UnsettledHeads(size_t per_client) : per_client_(per_client) {}
    UnsettledHeads(const UnsettledHeads&) = delete;
    UnsettledHeads& operator=(const UnsettledHeads&) = delete;

    // One connection's heads, counted against its client's share until it lets them go: once
    // its client acknowledges the settings, or as it closes.
    class Part {
    public:
        Part() = default;  // counts nothing: every head is taken
        Part(UnsettledHeads& heads, const boost::asio::ip::address& client);
        Part(const Part&) = delete;
        Part& operator=(const Part&) = delete;
        ~Part() { let_go(); }
        // One more head; false past its client's share (it is not counted then).
        bool take();
        void let_go();

    private:
        UnsettledHeads* heads_ = nullptr;
        ClientTally::Key client_{};
        size_t taken_ = 0;
    };

    // The heads `client` holds now.
    size_t held(const boost::asio::ip::address& client) const;

private:
    const size_t per_client_;
    ClientTally held_;
};

}  // namespace orvanel::transport
