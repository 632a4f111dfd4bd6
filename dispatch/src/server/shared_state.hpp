// What every session shares: the database, pairing, browser sessions, the radio
// hub and the set of live radio sockets (so revocations can close them).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "../core/channel_plan.hpp"
#include "../core/pairing.hpp"
#include "../core/radio_hub.hpp"
#include "../core/store.hpp"
#include "../core/updates.hpp"
#include "../core/web_sessions.hpp"
#include "options.hpp"
#include "workers.hpp"

namespace orvane::dispatch {

class WebsocketSession;

// One line per event on standard error; safe from any thread. Never pass secrets.
void log_line(const std::string& line);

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
    WorkerPool& workers() { return workers_; }
    RateLimiter& sign_in_by_address() { return sign_in_by_address_; }
    RateLimiter& sign_in_by_account() { return sign_in_by_account_; }
    RateLimiter& pair_start_by_address() { return pair_start_by_address_; }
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
    // which it replaces (the caller closes them).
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

    RateLimiter sign_in_by_address_;
    RateLimiter sign_in_by_account_;
    RateLimiter pair_start_by_address_;

    std::mutex conn_mu_;
    std::unordered_map<std::string, std::size_t> conn_by_address_; // guarded by conn_mu_
    std::size_t conn_total_ = 0;                                   // guarded by conn_mu_

    std::mutex live_mu_;
    std::unordered_multimap<std::int64_t, LiveSocket> live_; // guarded by live_mu_
    std::int64_t seen_data_version_ = -1;                    // only the maintenance timer touches it
    // Last, so it is joined first: its jobs hold sessions that touch the members above.
    WorkerPool workers_;
};

} // namespace orvane::dispatch
