#include "shared_state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "websocket_session.hpp"

namespace orvane::dispatch {

// Each line starts with the UTC time to the millisecond, so logs read the same
// under systemd, a container or a plain terminal.
void log_line(const std::string& line) {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fprintf(stderr, "%s.%03dZ %s\n", stamp, static_cast<int>(ms % 1000), line.c_str());
    std::fflush(stderr);
}

namespace {
ChannelPlan plan_from(const ServerOptions& o) {
    return o.channels ? ChannelPlan::load(*o.channels) : ChannelPlan::builtin();
}

PairingOptions pairing_options(const ServerOptions& o, Store& store, Millis now) {
    PairingOptions p;
    p.code_ttl_ms = o.code_ttl_ms;
    if (o.demo) {
        auto demo = store.find_account("demo");
        if (!demo) demo = store.add_account("demo", "demo", "UNIT-7", now, /*demo=*/true);
        p.auto_approve = demo;
    } else if (int n = store.remove_demo_accounts()) {
        // demo/demo is a known password: it must not outlive the demo.
        log_line("[main] removed " + std::to_string(n) + " demo account(s) left from a --demo run");
    }
    return p;
}
} // namespace

SharedState::SharedState(ServerOptions opts, const Clock& clock)
    : opts_(std::move(opts)), clock_(clock), store_(opts_.db),
      pairing_(store_, clock_, pairing_options(opts_, store_, clock_.now_ms())), sessions_(clock_),
      hub_(plan_from(opts_), clock_, HubOptions{opts_.cad, opts_.tx_timeout_ms, opts_.scan}, log_line),
      sign_in_by_address_(clock_, opts_.sign_in_per_address), sign_in_by_account_(clock_, opts_.sign_in_per_account),
      pair_start_by_address_(clock_, opts_.pair_start_per_address),
      workers_(static_cast<std::size_t>(std::max(1, opts_.workers)), opts_.worker_queue) {
    if (opts_.updates) updates_.emplace(*opts_.updates);
}

bool SharedState::is_trusted_proxy(const std::string& address) const {
    return std::find(opts_.trusted_proxies.begin(), opts_.trusted_proxies.end(), address) !=
           opts_.trusted_proxies.end();
}

SharedState::ConnectionSlot SharedState::admit_connection(const std::string& address) {
    const bool proxy = is_trusted_proxy(address);
    std::lock_guard lock(conn_mu_);
    auto& mine = conn_by_address_[address];
    if (conn_total_ >= opts_.max_connections || (!proxy && mine >= opts_.max_connections_per_address)) {
        if (mine == 0) conn_by_address_.erase(address);
        return nullptr;
    }
    ++mine;
    ++conn_total_;
    return ConnectionSlot(static_cast<void*>(this), [this, address](void*) {
        std::lock_guard release(conn_mu_);
        --conn_total_;
        if (auto it = conn_by_address_.find(address); it != conn_by_address_.end() && --it->second == 0)
            conn_by_address_.erase(it);
    });
}

std::vector<SharedState::LiveSocket> SharedState::add_live(std::int64_t device_id,
                                                           const std::shared_ptr<WebsocketSession>& s, UnitId unit) {
    std::lock_guard lock(live_mu_);
    std::vector<LiveSocket> older;
    auto [b, e] = live_.equal_range(device_id);
    for (auto it = b; it != e; ++it) older.push_back(it->second);
    live_.erase(device_id);
    live_.emplace(device_id, LiveSocket{s, unit});
    return older;
}

void SharedState::remove_live(const WebsocketSession* s) {
    std::lock_guard lock(live_mu_);
    std::erase_if(live_, [&](const auto& kv) {
        auto p = kv.second.session.lock();
        return !p || p.get() == s;
    });
}

void SharedState::enforce_revocations() {
    // Operator commands write from another process; data_version tells us when.
    const auto version = store_.data_version();
    if (version == seen_data_version_) return;
    seen_data_version_ = version;
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lock(live_mu_);
        for (const auto& kv : live_) ids.push_back(kv.first);
    }
    if (ids.empty()) return;
    std::vector<std::shared_ptr<WebsocketSession>> to_close;
    {
        auto revoked = store_.revoked_among(ids);
        std::lock_guard lock(live_mu_);
        for (auto id : revoked) {
            auto [b, e] = live_.equal_range(id);
            for (auto it = b; it != e; ++it)
                if (auto p = it->second.session.lock()) to_close.push_back(std::move(p));
        }
    }
    for (auto& s : to_close) s->close_with(4403);
}

void SharedState::close_all_live() {
    std::vector<std::shared_ptr<WebsocketSession>> all;
    {
        std::lock_guard lock(live_mu_);
        for (const auto& kv : live_)
            if (auto p = kv.second.session.lock()) all.push_back(std::move(p));
    }
    for (auto& s : all) s->close_with(websocket::close_code::going_away);
}

} // namespace orvane::dispatch
