// The sign-in limits: slow password guessing down without handing a stranger the
// power to keep an account's owner out. Socket-free; time comes from the Clock.
//
// Before a password is hashed the attempt is counted per client address, and as a
// failure in advance per account and address and per account (given back when the
// password was right). An address that keeps failing at one account is held; the
// per-account count slows guessing from many addresses, except that an address with
// no recent failure at that account still gets its try: a stranger's loop drains the
// account's count, not the owner's way in. Failures per address decide the order in
// which sign-ins are hashed: an address without recent failures goes first.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock.hpp"
#include "rate_limiter.hpp"

namespace orvane::dispatch {

struct SignInRules {
    RateRule per_address{20, 3'000};           // attempts
    RateRule per_account{10, 6'000};           // failures, from any address
    RateRule per_account_address{5, 60'000};   // failures at one account from one address
    RateRule failures_per_address{1, 600'000}; // failures at any account: the order only
    std::size_t in_flight_per_address = 2;     // sign-ins waiting or hashing at once
};

class SignInGuard {
public:
    // One admitted (or refused) attempt; hand it back with succeeded, failed or dropped.
    struct Ticket {
        bool allowed = false;
        int retry_after_s = 0;
        std::string blocked; // set on the first refusal of a burst: what to log, once
        bool first = false;  // the address has no recent failure: hash this one first
        std::string address;
        std::string account;
        bool took_account = false;
        std::shared_ptr<void> in_flight; // frees the address's in-flight slot when dropped
    };

    SignInGuard(const Clock& clock, SignInRules rules);

    // Before the hash. `address` is the client's key (an IPv6 /64). Any thread.
    [[nodiscard]] Ticket admit(std::string_view address, std::string_view account);
    // After the hash: the right password gives back what was counted against it.
    void succeeded(Ticket& t);
    void failed(Ticket& t);
    // The attempt never ran (no room to hash it): as if it had not been made.
    void dropped(Ticket& t);
    // Forgets keys whose counts are whole again.
    void sweep();

private:
    static std::string pair_key(std::string_view account, std::string_view address);

    RateLimiter by_address_;
    RateLimiter by_account_;
    RateLimiter by_account_address_;
    RateLimiter failures_by_address_;
    const std::size_t in_flight_cap_;
    std::shared_ptr<std::mutex> in_flight_mu_ = std::make_shared<std::mutex>();
    // guarded by *in_flight_mu_; shared with the tickets, which may outlive a sweep
    std::shared_ptr<std::unordered_map<std::string, std::size_t>> in_flight_ =
        std::make_shared<std::unordered_map<std::string, std::size_t>>();
};

} // namespace orvane::dispatch
