// Token buckets per key (a client address, an account): `burst` attempts at once,
// then one more every `refill_ms`. Socket-free; time comes from the Clock.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock.hpp"

namespace orvane::dispatch {

struct RateRule {
    int burst = 10;
    Millis refill_ms = 3000;
};

struct RateVerdict {
    bool allowed = true;
    int retry_after_s = 0;      // when refused: seconds until the next attempt is allowed
    bool burst_started = false; // the first refusal since the key was last allowed: log it once
};

class RateLimiter {
public:
    RateLimiter(const Clock& clock, RateRule rule);

    // Takes one attempt for the key. Any thread.
    RateVerdict take(std::string_view key);
    // Returns one attempt taken for the key (it turned out not to count).
    void give_back(std::string_view key);
    // Whether the key has its whole burst left: nothing taken lately.
    [[nodiscard]] bool full(std::string_view key);
    // Forgets keys whose buckets are full again.
    void sweep();

private:
    struct Bucket {
        double tokens = 0;
        Millis at = 0;
        bool blocked = false;
    };
    void refill(Bucket& b, Millis now) const;

    const Clock& clock_;
    RateRule rule_;
    std::mutex mu_;
    std::unordered_map<std::string, Bucket> buckets_; // guarded by mu_
};

} // namespace orvane::dispatch
