// What work keeps uncharged while it waits for promised room (CallAdmission::WorkWait): a share
// of its own beside the budget, counted by client (peer address). Its last part is kept for the
// waits of clients that hold less than that part: one client's calls, however many of them wait,
// never fill the share against another's, and a client alone may use all the rest.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <utility>

#include "core/request_memory.h"
#include "transport/client_tally.h"

namespace orvanel::transport {

class AwaitingShare {
public:
    // `limit`: the share; `kept_for_others`: its last part, which only a client holding less
    // than it takes.
    AwaitingShare(size_t limit, size_t kept_for_others) : memory_(limit), kept_for_others_(kept_for_others) {}
    AwaitingShare(const AwaitingShare&) = delete;
    AwaitingShare& operator=(const AwaitingShare&) = delete;

    RequestMemory& memory() { return memory_; }

    // One wait's bytes, counted in its client's part until it is dropped.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept
            : share_(std::exchange(other.share_, nullptr)), client_(other.client_), hold_(std::move(other.hold_)) {}
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                release();
                share_ = std::exchange(other.share_, nullptr);
                client_ = other.client_;
                hold_ = std::move(other.hold_);
            }
            return *this;
        }
        ~Hold() { release(); }
        size_t bytes() const { return hold_.bytes(); }
        // `more` bytes from what is free in the share, out of its last part only while its
        // client's waits then keep no more than that part; false (holding what it held) past it.
        bool grow(size_t more);

    private:
        friend class AwaitingShare;
        Hold(AwaitingShare& share, const boost::asio::ip::address& client);
        void release();

        AwaitingShare* share_ = nullptr;
        ClientTally::Key client_{};
        RequestMemory::Hold hold_;
    };
    // A hold of nothing, for `client`'s wait.
    Hold empty(const boost::asio::ip::address& client) { return Hold(*this, client); }

private:
    RequestMemory memory_;
    const size_t kept_for_others_;
    ClientTally held_;
};

}  // namespace orvanel::transport
