#include "layers/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "core/hex.h"
#include "layers/metric_hooks.h"

namespace orvanel::layers {

namespace {

Blake3Key random_key() {
    std::random_device device;
    Blake3Key key;
    for (size_t i = 0; i < key.size(); i += 4) {
        uint32_t word = device();
        for (size_t j = 0; j < 4; ++j) key[i + j] = static_cast<uint8_t>(word >> (8 * j));
    }
    return key;
}

double seconds_between(MonoClock::time_point from, MonoClock::time_point to) {
    if (to <= from) return 0.0;  // another check read the clock later yet locked first
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return static_cast<double>(nanos / 1'000'000'000) + static_cast<double>(nanos % 1'000'000'000) / 1e9;
}

}  // namespace

RateLimiter::RateLimiter(uint32_t rate, uint32_t burst, Clock clock, size_t max_buckets)
    : rate_(static_cast<double>(std::max<uint32_t>(rate, 1))),
      burst_(static_cast<double>(burst)),
      clock_(std::move(clock)),
      max_buckets_(std::max<size_t>(max_buckets, 1)),
      label_key_(random_key()),
      overflow_{"", burst_, clock_()} {}

// A bucket that its refill has brought back to burst answers exactly as a new one would, so
// it may go. The least recently checked bucket is the one whose refill began earliest: if it
// is not full yet, no other bucket is sure to be, and the new key shares the overflow bucket.
RateLimiter::Bucket& RateLimiter::bucket_for(std::string_view key, MonoClock::time_point now) {
    if (auto it = index_.find(key); it != index_.end()) {
        order_.splice(order_.end(), order_, it->second);
        return *it->second;
    }
    if (order_.size() >= max_buckets_) {
        Bucket& oldest = order_.front();
        if (oldest.tokens + seconds_between(oldest.last, now) * rate_ < burst_) return overflow_;
        index_.erase(oldest.key);
        order_.pop_front();
    }
    order_.push_back(Bucket{std::string(key), burst_, now});
    auto placed = std::prev(order_.end());
    index_.emplace(placed->key, placed);
    return *placed;
}

std::optional<uint64_t> RateLimiter::check(const RateKey& key) {
    MonoClock::time_point now = clock_();
    std::lock_guard lock(mu_);
    Bucket& bucket = bucket_for(key.bucket(), now);
    bucket.tokens = std::min(burst_, bucket.tokens + seconds_between(bucket.last, now) * rate_);
    bucket.last = std::max(bucket.last, now);
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return std::nullopt;
    }
    double wait = std::ceil((1.0 - bucket.tokens) / rate_ * 1000.0);
    count_rate_limited(label(key));
    return static_cast<uint64_t>(std::clamp(wait, 1.0, 1000.0));
}

std::string RateLimiter::label(const RateKey& key) const {
    if (!key.token_prefix) return "anon";
    const auto& prefix = *key.token_prefix;
    Blake3Digest digest = blake3_keyed(label_key_, {reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()});
    return hex_lower(std::span(digest).first(8));
}

size_t RateLimiter::bucket_count() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

std::optional<transport::RpcStatus> rate_limit_request(RateLimiter& limiter, const RateKey& key) {
    std::optional<uint64_t> wait = limiter.check(key);
    if (!wait) return std::nullopt;
    std::string ms = std::to_string(*wait);
    transport::RpcStatus status =
        transport::RpcStatus::make(transport::Code::ResourceExhausted, "rate limit exceeded; retry after " + ms + "ms");
    status.metadata.emplace_back("retry-after-ms", std::move(ms));
    return status;
}

}  // namespace orvanel::layers
