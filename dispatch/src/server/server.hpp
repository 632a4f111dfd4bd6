// The whole service in one object: used by main and by tests that need a real
// server on a free port with an injected clock.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "options.hpp"
#include "shared_state.hpp"

namespace orvane::dispatch {

class Listener;
class BotUnit;

class Server {
public:
    // Opens the database and reads the channel plan; throws std::runtime_error.
    explicit Server(ServerOptions opts);
    ~Server();

    // Binds and starts accepting; answers the port. Throws when it cannot bind.
    unsigned short start();
    // Runs the service on the calling thread (plus threads - 1 more) until stop().
    // With handle_signals, SIGINT and SIGTERM stop it too.
    void run(bool handle_signals = false);
    // Thread-safe; run() returns once open sockets are closed.
    void stop();

    [[nodiscard]] std::string origin() const;
    [[nodiscard]] SharedState& state() { return *state_; }

private:
    void schedule_tick();
    void drain(std::chrono::steady_clock::time_point deadline);

    ServerOptions opts_;
    std::unique_ptr<Clock> own_clock_;
    std::unique_ptr<SharedState> state_;
    boost::asio::io_context ioc_;
    std::shared_ptr<Listener> listener_;
    boost::asio::steady_timer tick_;
    std::vector<std::shared_ptr<BotUnit>> bots_;
    unsigned short port_ = 0;
    int sweep_countdown_ = 0;
    std::atomic<bool> maintaining_{false}; // a maintenance pass is queued or running
    std::atomic<bool> stopping_{false};
};

} // namespace orvane::dispatch
