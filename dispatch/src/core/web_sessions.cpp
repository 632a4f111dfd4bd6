/*
 * Keeps sign-in sessions in a map keyed by the digest of the cookie value, with a mutex around
 * each access. The lifetime is fixed by create and not extended by find; an expired entry goes
 * when it is next looked up or when create sweeps.
 */
#include "web_sessions.hpp"

#include "crypto.hpp"

namespace orvane::dispatch {

WebSessions::WebSessions(const Clock& clock, Millis lifetime_ms) : clock_(clock), lifetime_ms_(lifetime_ms) {}

std::string WebSessions::create(const Account& account) {
    std::string id = random_token();
    const Millis now = clock_.now_ms();
    std::lock_guard lock(mu_);
    // Without this sweep, sessions whose cookie never comes back would pile up.
    std::erase_if(by_digest_, [&](const auto& kv) { return now >= kv.second.expires_at; });
    by_digest_[token_digest(id)] = WebSession{account, random_token(), now + lifetime_ms_, now};
    return id;
}

std::optional<WebSession> WebSessions::find(std::string_view cookie_value) {
    if (cookie_value.empty()) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = by_digest_.find(token_digest(cookie_value));
    if (it == by_digest_.end()) return std::nullopt;
    if (clock_.now_ms() >= it->second.expires_at) {
        by_digest_.erase(it);
        return std::nullopt;
    }
    return it->second;
}

void WebSessions::remove(std::string_view cookie_value) {
    std::lock_guard lock(mu_);
    by_digest_.erase(token_digest(cookie_value));
}

} // namespace orvane::dispatch
