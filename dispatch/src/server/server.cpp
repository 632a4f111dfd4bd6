#include "server.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "../core/crypto.hpp"
#include "bot.hpp"
#include "listener.hpp"

namespace orvane::dispatch {
namespace net = boost::asio;

namespace {
const Clock& pick_clock(const ServerOptions& o, std::unique_ptr<Clock>& own) {
    if (o.clock) return *o.clock;
    own = std::make_unique<SystemClock>();
    return *own;
}
} // namespace

// The tick timer has its own strand: stop() cancels it from whichever thread runs the stop.
Server::Server(ServerOptions opts) : opts_(std::move(opts)), tick_(net::make_strand(ioc_)) {
    crypto_init();
    const Clock& clock = pick_clock(opts_, own_clock_);
    state_ = std::make_unique<SharedState>(opts_, clock);
    for (const auto& text : opts_.bots)
        bots_.push_back(std::make_shared<BotUnit>(ioc_, *state_, parse_bot_config(text)));
}

Server::~Server() = default;

unsigned short Server::start() {
    auto addr = net::ip::make_address(opts_.listen);
    listener_ = std::make_shared<Listener>(ioc_, net::ip::tcp::endpoint(addr, opts_.port), *state_);
    port_ = listener_->port();
    std::string host = addr.is_v6() ? "[" + opts_.listen + "]" : opts_.listen;
    state_->set_origin("http://" + host + ":" + std::to_string(port_));
    listener_->run();
    for (auto& b : bots_) b->start();
    schedule_tick();
    return port_;
}

std::string Server::origin() const { return state_->origin(); }

// Transmit time-outs, revocations by operator commands, and expired codes.
void Server::schedule_tick() {
    tick_.expires_after(std::chrono::milliseconds(opts_.tick_ms));
    tick_.async_wait([this](boost::system::error_code ec) {
        if (ec || stopping_.load(std::memory_order_acquire)) return;
        state_->hub().tick().deliver();
        state_->refusals().flush();
        // SQLite work goes to the pool; one maintenance pass at a time.
        const bool sweep = --sweep_countdown_ <= 0;
        if (sweep) sweep_countdown_ = 600;
        if (!maintaining_.exchange(true, std::memory_order_acq_rel)) {
            const bool submitted = state_->workers().submit([this, sweep] {
                try {
                    state_->enforce_revocations();
                    if (sweep) {
                        state_->pairing().sweep();
                        state_->sign_in_guard().sweep();
                        state_->pair_start_by_address().sweep();
                        state_->pair_poll_by_address().sweep();
                    }
                } catch (const std::exception& e) {
                    log_line(std::string("[db] maintenance failed: ") + e.what());
                }
                maintaining_.store(false, std::memory_order_release);
            });
            if (!submitted) maintaining_.store(false, std::memory_order_release);
        }
        schedule_tick();
    });
}

void Server::run(bool handle_signals) {
    std::optional<net::signal_set> signals;
    if (handle_signals) {
        signals.emplace(ioc_, SIGINT, SIGTERM);
        signals->async_wait([this](boost::system::error_code ec, int sig) {
            if (ec) return;
            log_line("[main] signal " + std::to_string(sig) + ", shutting down");
            stop();
        });
    }
    std::vector<std::thread> extra;
    for (int i = 1; i < opts_.threads; ++i) extra.emplace_back([this] { ioc_.run(); });
    ioc_.run();
    for (auto& t : extra) t.join();
    state_->sign_in_lane().stop();
    state_->workers().stop();
    state_->refusals().flush(/*all=*/true);
}

void Server::stop() {
    net::post(ioc_, [this] {
        if (listener_) listener_->stop();
        stopping_.store(true, std::memory_order_release);
        // From here on no code is claimed and no password hashed: what is still queued
        // answers 503 at once, so the requests in flight end soon.
        state_->begin_shutdown();
        net::post(tick_.get_executor(), [this] { tick_.cancel(); });
        for (auto& b : bots_) b->stop();
        state_->close_all_live();
        drain(std::chrono::steady_clock::now() + std::chrono::seconds(3));
    });
}

// Waits until every queued HTTP request has been answered (a claimed token must reach
// its radio) or the deadline passes, then gives close handshakes a moment and stops.
void Server::drain(std::chrono::steady_clock::time_point deadline) {
    auto timer = std::make_shared<net::steady_timer>(ioc_);
    if (state_->requests_in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
        timer->expires_after(std::chrono::milliseconds(10));
        timer->async_wait([this, timer, deadline](boost::system::error_code) { drain(deadline); });
        return;
    }
    timer->expires_after(std::chrono::milliseconds(500));
    timer->async_wait([this, timer](boost::system::error_code) { ioc_.stop(); });
}

} // namespace orvane::dispatch
