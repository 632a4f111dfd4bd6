/*
 * Counts connections and requests in flight, tracks which device is on which socket, and condenses
 * floods of refusals into summary log lines. A connection first takes a slot; once its token has
 * been accepted, the radio's session is listed as live, and a periodic pass compares that list
 * with the database and closes revoked devices. Slots and request holds are shared pointers whose
 * deleter gives the count back through a raw pointer, so SharedState must outlive them. The tables
 * have their own mutexes, and logging and closing sockets wait until those are released.
 */
#include "shared_state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "http_util.hpp"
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
    // One mutex for all callers covers both the print and the flush, so lines from different
    // threads cannot mix.
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fprintf(stderr, "%s.%03dZ %s\n", stamp, static_cast<int>(ms % 1000), line.c_str());
    std::fflush(stderr);
}

std::string log_text(std::string_view text, std::size_t max) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The cut is made on the input, before escaping: 32 bytes can grow to 128 characters plus the
    // dots. The unsigned type matters, as a negative char would index outside the digits. A
    // newline (0x0a) becomes \x0a, so outside text cannot start a log line of its own.
    for (unsigned char c : text.substr(0, max)) {
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    if (text.size() > max) out += "...";
    return out;
}

void RefusalLog::note(const std::string& kind, const std::string& detail) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu_);
        // An existing entry is counted whatever its age: only flush() ends an interval, and the
        // next refusal of that kind is then logged in full again.
        auto [it, fresh] = counts_.try_emplace(kind, Count{now, 0});
        if (!fresh) {
            ++it->second.more;
            return;
        }
    }
    log_line(kind + " " + detail);
}

void RefusalLog::flush(bool all) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mu_);
        for (auto it = counts_.begin(); it != counts_.end();) {
            const auto age = now - it->second.since;
            if (!all && age < interval_) {
                ++it;
                continue;
            }
            // Five refusals of one kind give one full line and then "4 more"; a single one is
            // dropped silently, as it was already logged.
            if (it->second.more) {
                const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age).count();
                // A flush of everything can come within the first second, which would otherwise
                // read as 0 s.
                lines.push_back(it->first + ": " + std::to_string(it->second.more) + " more in the last " +
                                std::to_string(std::max<long long>(1, secs)) + " s");
            }
            it = counts_.erase(it);
        }
    }
    for (const auto& l : lines) log_line(l);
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
        // With this account set, pairing has an account to approve codes for without a person
        // signing in.
        p.auto_approve = demo;
    } else if (int n = store.remove_demo_accounts()) {
        // demo/demo is a known password: it must not outlive the demo.
        log_line("[main] removed " + std::to_string(n) + " demo account(s) left from a --demo run");
    }
    return p;
}
} // namespace

// Members are built in the order the header declares them: pairing_options needs store_ open, and
// reads opts_ because the parameter has been moved from. Worker counts are raised to 1 before the
// cast, since a negative number would turn into a huge unsigned one.
SharedState::SharedState(ServerOptions opts, const Clock& clock)
    : opts_(std::move(opts)), clock_(clock), store_(opts_.db),
      pairing_(store_, clock_, pairing_options(opts_, store_, clock_.now_ms())), sessions_(clock_),
      hub_(plan_from(opts_), clock_, HubOptions{opts_.cad, opts_.tx_timeout_ms, opts_.scan, opts_.dual}, log_line),
      sign_in_guard_(clock_, opts_.sign_in), pair_start_by_address_(clock_, opts_.pair_start_per_address),
      pair_poll_by_address_(clock_, opts_.pair_poll_per_address), refusals_(opts_.refusal_log_interval_ms),
      workers_(static_cast<std::size_t>(std::max(1, opts_.workers)), opts_.worker_queue),
      sign_in_lane_(static_cast<std::size_t>(std::max(1, opts_.sign_in_workers)), opts_.sign_in_queue,
                    std::chrono::milliseconds(opts_.sign_in_max_wait_ms)) {
    if (opts_.updates) updates_.emplace(*opts_.updates);
}

bool SharedState::is_trusted_proxy(const std::string& address) const {
    return std::find(opts_.trusted_proxies.begin(), opts_.trusted_proxies.end(), address) !=
           opts_.trusted_proxies.end();
}

SharedState::RequestHold SharedState::hold_request() {
    in_flight_.fetch_add(1, std::memory_order_acq_rel);
    // The pointer is never dereferenced; it only makes the hold non-null.
    return RequestHold(static_cast<void*>(this), [this](void*) { in_flight_.fetch_sub(1, std::memory_order_acq_rel); });
}

SharedState::ConnectionSlot SharedState::admit_connection(const std::string& peer) {
    const bool proxy = is_trusted_proxy(peer);
    const std::string address = client_key(peer);
    std::lock_guard lock(conn_mu_);
    // The lookup creates a zero entry for a new address, so a refusal has to erase it again or
    // refused addresses would pile up in the map. Trusted proxies skip the per-address cap, as
    // many clients arrive through one, but still count towards the total.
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
    // Copied out before the erase, which leaves the device with just the new entry.
    for (auto it = b; it != e; ++it) older.push_back(it->second);
    live_.erase(device_id);
    live_.emplace(device_id, LiveSocket{s, unit});
    fresh_.insert(device_id);
    return older;
}

void SharedState::remove_live(const WebsocketSession* s) {
    std::lock_guard lock(live_mu_);
    std::erase_if(live_, [&](const auto& kv) {
        // When called from the session's destructor the weak pointer has already expired, so the
        // entry is found by that and not by address.
        auto p = kv.second.session.lock();
        return !p || p.get() == s;
    });
}

void SharedState::enforce_revocations() {
    // Operator commands write from another process; data_version tells us when. Devices
    // linked since the last pass are checked either way: their tokens were checked
    // before they were listed here, so this pass may be the first to see them.
    const auto version = store_.data_version();
    const bool changed = version != seen_data_version_;
    seen_data_version_ = version;
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lock(live_mu_);
        if (changed)
            for (const auto& kv : live_) ids.push_back(kv.first);
        else ids.assign(fresh_.begin(), fresh_.end());
        fresh_.clear();
    }
    if (ids.empty()) return;
    std::vector<std::shared_ptr<WebsocketSession>> to_close;
    {
        // The query runs without live_mu_, so sockets can register and leave meanwhile; they are
        // looked up afresh afterwards.
        auto revoked = store_.revoked_among(ids);
        std::lock_guard lock(live_mu_);
        for (auto id : revoked) {
            auto [b, e] = live_.equal_range(id);
            for (auto it = b; it != e; ++it)
                if (auto p = it->second.session.lock()) to_close.push_back(std::move(p));
        }
    }
    // Closing may run inline and reach remove_live(), which takes live_mu_ again; holding it here
    // would deadlock.
    for (auto& s : to_close) s->close_with(4403);
}

void SharedState::close_all_live() {
    // Strong references are gathered first, so sessions stay alive until they are closed outside
    // the lock.
    std::vector<std::shared_ptr<WebsocketSession>> all;
    {
        std::lock_guard lock(live_mu_);
        for (const auto& kv : live_)
            if (auto p = kv.second.session.lock()) all.push_back(std::move(p));
    }
    for (auto& s : all) s->close_with(websocket::close_code::going_away);
}

} // namespace orvane::dispatch
