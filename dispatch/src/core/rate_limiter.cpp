/*
 * Keeps one token bucket per key and refills it from the time elapsed when the key is next looked
 * at, so no timer runs. Each operation reads the clock, locks mu_ and brings a bucket up to date
 * before judging its tokens. A key without a bucket counts as full, which is why sweep can erase
 * full ones without changing a later answer.
 */
#include "rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace orvane::dispatch {

RateLimiter::RateLimiter(const Clock& clock, RateRule rule) : clock_(clock), rule_(rule) {
    // With a burst below 1 a whole token could never build up, and a refill_ms of 0 would divide
    // by zero in refill.
    rule_.burst = std::max(1, rule_.burst);
    rule_.refill_ms = std::max<Millis>(1, rule_.refill_ms);
}

void RateLimiter::refill(Bucket& b, Millis now) const {
    // The callers read now before they lock, so another thread may already have moved b.at past
    // it; the bucket then stays as it is.
    if (now > b.at) {
        b.tokens = std::min<double>(rule_.burst,
                                    b.tokens + static_cast<double>(now - b.at) / static_cast<double>(rule_.refill_ms));
        b.at = now;
    }
}

RateVerdict RateLimiter::take(std::string_view key) {
    const Millis now = clock_.now_ms();
    std::lock_guard lock(mu_);
    auto [it, fresh] = buckets_.try_emplace(std::string(key));
    Bucket& b = it->second;
    if (fresh) {
        b.tokens = rule_.burst;
        b.at = now;
    }
    refill(b, now);
    if (b.tokens >= 1) {
        b.tokens -= 1;
        b.blocked = false;
        return {};
    }
    RateVerdict v;
    v.allowed = false;
    // The wait for the missing part of a token, rounded up: 0.5 tokens at 3000 ms each gives 1.5
    // s, so 2.
    v.retry_after_s = static_cast<int>(std::ceil((1 - b.tokens) * static_cast<double>(rule_.refill_ms) / 1000.0));
    v.retry_after_s = std::max(1, v.retry_after_s);
    v.burst_started = !b.blocked;
    b.blocked = true;
    return v;
}

void RateLimiter::give_back(std::string_view key) {
    const Millis now = clock_.now_ms();
    std::lock_guard lock(mu_);
    auto it = buckets_.find(std::string(key));
    if (it == buckets_.end()) return;
    refill(it->second, now);
    it->second.tokens = std::min<double>(rule_.burst, it->second.tokens + 1);
}

bool RateLimiter::full(std::string_view key) {
    const Millis now = clock_.now_ms();
    std::lock_guard lock(mu_);
    auto it = buckets_.find(std::string(key));
    if (it == buckets_.end()) return true;
    refill(it->second, now);
    return it->second.tokens >= rule_.burst;
}

void RateLimiter::sweep() {
    const Millis now = clock_.now_ms();
    std::lock_guard lock(mu_);
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        refill(it->second, now);
        it = it->second.tokens >= rule_.burst ? buckets_.erase(it) : std::next(it);
    }
}

} // namespace orvane::dispatch
