/*
 * Passes a sign-in attempt through four gates in turn: the address's in-flight slots, its
 * attempts, the failures of this account from this address, and those of the account as a whole.
 * Failures are charged before the password is checked, and the ticket records what was taken, so
 * succeeded and dropped can return it while failed leaves it spent. The in-flight slot also
 * travels in the ticket.
 */
#include "sign_in_guard.hpp"

namespace orvane::dispatch {

namespace {
// Usernames come from a form: a bound keeps a flood of huge names from growing the tables.
std::string_view bounded(std::string_view s) { return s.substr(0, 128); }
} // namespace

SignInGuard::SignInGuard(const Clock& clock, SignInRules rules)
    : by_address_(clock, rules.per_address), by_account_(clock, rules.per_account),
      by_account_address_(clock, rules.per_account_address), failures_by_address_(clock, rules.failures_per_address),
      in_flight_cap_(std::max<std::size_t>(1, rules.in_flight_per_address)) {}

std::string SignInGuard::pair_key(std::string_view account, std::string_view address) {
    std::string key(bounded(account));
    key += '\n';
    key += address;
    return key;
}

SignInGuard::Ticket SignInGuard::admit(std::string_view address, std::string_view raw_account) {
    const std::string_view account = bounded(raw_account);
    Ticket t;
    t.address = std::string(address);
    t.account = std::string(account);
    auto refuse = [&](const RateVerdict& v, std::string what) {
        t.allowed = false;
        t.retry_after_s = v.retry_after_s;
        if (v.burst_started) t.blocked = std::move(what);
        return std::move(t);
    };
    {
        // One browser signs in one form at a time; more at once from one address is a flood.
        std::lock_guard lock(*in_flight_mu_);
        auto& n = (*in_flight_)[t.address];
        if (n >= in_flight_cap_) {
            t.retry_after_s = 1;
            return t;
        }
        ++n;
        // The deleter runs although the pointer is null, once the last copy of the ticket lets go.
        // It shares ownership of the mutex and the map, so a ticket may outlive the guard.
        t.in_flight = std::shared_ptr<void>(nullptr, [mu = in_flight_mu_, map = in_flight_, key = t.address](void*) {
            std::lock_guard release(*mu);
            if (auto it = map->find(key); it != map->end() && --it->second == 0) map->erase(it);
        });
    }
    if (auto v = by_address_.take(address); !v.allowed) {
        // Freed here, outside the mutex the deleter takes, so that a refused ticket the caller
        // keeps holds no slot.
        t.in_flight.reset();
        return refuse(v, "sign-in from " + t.address);
    }
    const std::string pair = pair_key(account, address);
    // Read before the take below, which would itself leave the bucket less than full.
    const bool clean = by_account_address_.full(pair);
    if (auto v = by_account_address_.take(pair); !v.allowed) {
        t.in_flight.reset();
        return refuse(v, "sign-in from " + t.address + " for one account");
    }
    if (auto v = by_account_.take(account); v.allowed) {
        t.took_account = true;
    } else if (!clean) {
        // This attempt will not be hashed, so it must not count as a failure of the pair.
        by_account_address_.give_back(pair);
        t.in_flight.reset();
        return refuse(v, "sign-in for one account from many addresses");
    }
    t.allowed = true;
    t.first = failures_by_address_.full(address);
    return t;
}

void SignInGuard::succeeded(Ticket& t) { dropped(t); }

void SignInGuard::failed(Ticket& t) {
    (void)failures_by_address_.take(t.address);
    t.in_flight.reset();
}

void SignInGuard::dropped(Ticket& t) {
    // A refused ticket has nothing left to return, and clearing allowed below makes a second call
    // do nothing.
    if (!t.allowed) return;
    by_account_address_.give_back(pair_key(t.account, t.address));
    if (t.took_account) by_account_.give_back(t.account);
    t.took_account = false;
    t.allowed = false;
    t.in_flight.reset();
}

void SignInGuard::sweep() {
    by_address_.sweep();
    by_account_.sweep();
    by_account_address_.sweep();
    failures_by_address_.sweep();
}

} // namespace orvane::dispatch
