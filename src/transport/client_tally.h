// What clients (peer addresses) hold of one share of the whole server, counted by client under
// one lock: a share's rule sees a client's count and takes for it in one step, so two takes of
// one client cannot both pass it between the look and the take.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <boost/asio/ip/address.hpp>
#include <cstddef>

#include "core/thread_annotations.h"

namespace orvanel::transport {

class ClientTally {
public:
    using Key = boost::asio::ip::address_v6::bytes_type;

    ClientTally() = default;
    ClientTally(const ClientTally&) = delete;
    ClientTally& operator=(const ClientTally&) = delete;

    // Adds `n` to `client`'s count where `fits(held)` (called under the lock with what it holds
    // now) says so; false, nothing added, where it does not.
    template <typename Fits>
    bool add_if(const Key& client, size_t n, Fits fits) EXCLUDES(mu_) {
        Lock lock(mu_);
        auto it = held_.try_emplace(client, 0).first;
        const bool fitted = fits(it->second);
        if (fitted) it->second += n;
        if (it->second == 0) held_.erase(it);
        return fitted;
    }
    // Takes back `n` that `client` was added.
    void remove(const Key& client, size_t n) EXCLUDES(mu_) {
        if (n == 0) return;
        Lock lock(mu_);
        auto it = held_.find(client);
        it->second -= n;
        if (it->second == 0) held_.erase(it);
    }
    size_t held(const Key& client) const EXCLUDES(mu_) {
        Lock lock(mu_);
        auto it = held_.find(client);
        return it == held_.end() ? 0 : it->second;
    }

private:
    // Taken alone: nothing else is locked under it but what a rule looks at.
    mutable Mutex mu_;
    absl::flat_hash_map<Key, size_t> held_ GUARDED_BY(mu_);
};

}  // namespace orvanel::transport
