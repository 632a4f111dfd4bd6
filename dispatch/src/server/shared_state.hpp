// What every session shares: the database, pairing, browser sessions, the radio
// hub and the set of live radio sockets (so revocations can close them).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../core/channel_plan.hpp"
#include "../core/pairing.hpp"
#include "../core/radio_hub.hpp"
#include "../core/sign_in_guard.hpp"
#include "../core/store.hpp"
#include "../core/updates.hpp"
#include "../core/web_sessions.hpp"
#include "options.hpp"
#include "workers.hpp"

namespace orvane::dispatch {

class WebsocketSession;

// One line per event on standard error; safe from any thread. Never pass secrets.
void log_line(const std::string& line);
// Text from outside (a username, a call sign) made fit for a log line: bytes outside
// printable ASCII, backslashes and quotes as \xNN, at most `max` bytes of it.
[[nodiscard]] std::string log_text(std::string_view text, std::size_t max = 32);

// Lines that anyone can cause by the thousand (refused connections and tokens): the
// first of each kind in an interval is logged, the rest counted and summed up in one
// line when the interval is over.
class RefusalLog {
public:
    explicit RefusalLog(Millis interval_ms) : interval_(interval_ms) {}
    // `kind` names the refusal ("[ws] refused 4401"); `detail` follows it on the first line.
    void note(const std::string& kind, const std::string& detail);
    // Logs the counts of intervals that are over (all of them when `all`). Any thread.
    void flush(bool all = false);

private:
    struct Count {
        std::chrono::steady_clock::time_point since;
        std::size_t more = 0;
    };
    std::chrono::milliseconds interval_;
    std::mutex mu_;
    std::unordered_map<std::string, Count> counts_; // guarded by mu_
};

class SharedState {
public:
    SharedState(ServerOptions opts, const Clock& clock);

    const ServerOptions& options() const { return opts_; }
    const Clock& clock() const { return clock_; }
    Store& store() { return store_; }
    Pairing& pairing() { return pairing_; }
    WebSessions& sessions() { return sessions_; }
    RadioHub& hub() { return hub_; }
    const UpdateCatalog* updates() const { return updates_ ? &*updates_ : nullptr; }
    // Database and file work: radio handshakes, pairing, downloads, maintenance.
    WorkerPool& workers() { return workers_; }
    // Password hashing only.
    SignInLane& sign_in_lane() { return sign_in_lane_; }
    SignInGuard& sign_in_guard() { return sign_in_guard_; }
    RateLimiter& pair_start_by_address() { return pair_start_by_address_; }
    RateLimiter& pair_poll_by_address() { return pair_poll_by_address_; }
    RefusalLog& refusals() { return refusals_; }

    // Shutting down: no pairing code is handed out and no password hashed any more.
    void begin_shutdown() { stopping_.store(true, std::memory_order_release); }
    [[nodiscard]] bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    // Held by an HTTP request from the moment it is queued until its answer is written
    // (or its connection is gone): shutdown waits for these, so an answer that changed
    // the database (a claimed code) is not lost on the way out.
    using RequestHold = std::shared_ptr<void>;
    [[nodiscard]] RequestHold hold_request();
    [[nodiscard]] int requests_in_flight() const { return in_flight_.load(std::memory_order_acquire); }
    // The origin links and cookies are made for: --public-origin, else where we listen.
    std::string public_origin() const { return opts_.public_origin.value_or(origin_); }

    // A held connection slot; dropping the last copy frees it. Empty when the
    // address or the whole service is at its cap.
    using ConnectionSlot = std::shared_ptr<void>;
    [[nodiscard]] ConnectionSlot admit_connection(const std::string& address);
    [[nodiscard]] bool is_trusted_proxy(const std::string& address) const;

    // The origin clients reach us at (set once the port is known).
    void set_origin(std::string origin) { origin_ = std::move(origin); }
    const std::string& origin() const { return origin_; }

    struct LiveSocket {
        std::weak_ptr<WebsocketSession> session;
        UnitId unit = 0;
    };
    // Registers a device's radio socket; answers the device's older sockets,
    // which it replaces (the caller closes them). The next revocation pass checks the
    // device again: its token was checked before it got here, and a revocation in
    // between would otherwise go unnoticed.
    [[nodiscard]] std::vector<LiveSocket> add_live(std::int64_t device_id, const std::shared_ptr<WebsocketSession>& s,
                                                   UnitId unit);
    void remove_live(const WebsocketSession* s);
    // Closes the sockets of devices revoked since the last look (4403).
    void enforce_revocations();
    void close_all_live();

private:
    ServerOptions opts_;
    const Clock& clock_;
    Store store_;
    Pairing pairing_;
    WebSessions sessions_;
    RadioHub hub_;
    std::optional<UpdateCatalog> updates_;
    std::string origin_;

    SignInGuard sign_in_guard_;
    RateLimiter pair_start_by_address_;
    RateLimiter pair_poll_by_address_;
    RefusalLog refusals_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> in_flight_{0};

    std::mutex conn_mu_;
    std::unordered_map<std::string, std::size_t> conn_by_address_; // guarded by conn_mu_
    std::size_t conn_total_ = 0;                                   // guarded by conn_mu_

    std::mutex live_mu_;
    std::unordered_multimap<std::int64_t, LiveSocket> live_; // guarded by live_mu_
    std::unordered_set<std::int64_t> fresh_;                 // guarded by live_mu_: added since the last pass
    std::int64_t seen_data_version_ = -1;                    // only the maintenance timer touches it
    // Last, so they are joined first: their jobs hold sessions that touch the members above.
    WorkerPool workers_;
    SignInLane sign_in_lane_;
};

} // namespace orvane::dispatch
