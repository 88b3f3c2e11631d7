// The per-caller rate limit: one token bucket per key, checked before anybody is authenticated.
// Keys come from unauthenticated input, so the bucket table is bounded (see RateLimiter).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/blake3.h"
#include "core/clock.h"
#include "transport/status.h"

namespace orvanel::layers {

// Who a request is limited as: the first bytes of its bearer token, or nobody (the shared
// bucket "anon"). A token that is itself "anon" shares that bucket, yet is labelled as a token.
struct RateKey {
    std::optional<std::string_view> token_prefix;

    std::string_view bucket() const { return token_prefix.value_or("anon"); }
};

class RateLimiter {
public:
    using Clock = std::function<MonoClock::time_point()>;
    static constexpr size_t kMaxBuckets = 65536;

    // rate >= 1 tokens per second; burst is the capacity and starting fill of every bucket.
    RateLimiter(uint32_t rate, uint32_t burst, Clock clock = &MonoClock::now, size_t max_buckets = kMaxBuckets);

    // Spends one token of the key's bucket: nullopt when the call may go on, else the wait
    // in milliseconds (1..1000) after which the bucket holds a token again. A refusal spends
    // nothing and is counted in orvanel_grpc_rate_limited_total{principal=label, rpc="rpc"}.
    std::optional<uint64_t> check(const RateKey& key);

    // The principal label of a refused key: "anon", or 16 hex digits of a keyed hash of the
    // token prefix (the key is drawn at construction, so labels cannot be searched offline).
    std::string label(const RateKey& key) const;

    size_t bucket_count() const;

private:
    struct Bucket {
        std::string key;
        double tokens;
        MonoClock::time_point last;
    };
    using Order = std::list<Bucket>;  // least recently checked first

    Bucket& bucket_for(std::string_view key, MonoClock::time_point now);

    const double rate_;
    const double burst_;
    const Clock clock_;
    const size_t max_buckets_;
    const Blake3Key label_key_;

    mutable std::mutex mu_;
    Order order_;
    absl::flat_hash_map<std::string_view, Order::iterator> index_;  // views into order_'s keys
    // Shared by new keys while the table is full and its oldest bucket is not yet refilled.
    Bucket overflow_;
};

// The interceptor's step: a refusal is ResourceExhausted "rate limit exceeded; retry after
// <n>ms" with the reply metadata "retry-after-ms" = n.
std::optional<transport::RpcStatus> rate_limit_request(RateLimiter& limiter, const RateKey& key);

}  // namespace orvanel::layers
