// Browser sign-in sessions for the approval page and /api/me. Kept in memory:
// a restart signs people out, which costs them one sign-in.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock.hpp"
#include "store.hpp"

namespace orvane::dispatch {

struct WebSession {
    Account account;
    std::string csrf; // proves a form came from our own page
    Millis expires_at = 0;
    Millis created_at = 0;
};

class WebSessions {
public:
    explicit WebSessions(const Clock& clock, Millis lifetime_ms = 12 * 3600 * 1000);

    // Answers the cookie value; only its digest is kept.
    std::string create(const Account& account);
    [[nodiscard]] std::optional<WebSession> find(std::string_view cookie_value);
    void remove(std::string_view cookie_value);

private:
    const Clock& clock_;
    Millis lifetime_ms_;
    std::mutex mu_;
    std::unordered_map<std::string, WebSession> by_digest_; // guarded by mu_
};

} // namespace orvane::dispatch
