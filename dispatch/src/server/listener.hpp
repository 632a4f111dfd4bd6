// Accepts TCP connections and hands each to an HTTP session on its own strand.
#pragma once
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "shared_state.hpp"

namespace orvane::dispatch {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Throws boost::system::system_error when the address cannot be bound.
    Listener(boost::asio::io_context& ioc, const boost::asio::ip::tcp::endpoint& ep, SharedState& state);
    void run();
    void stop();
    [[nodiscard]] unsigned short port() const;

private:
    void do_accept();
    void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioc_;
    // On a strand of its own: stop() and the accept handlers never run at once, however
    // many I/O threads there are.
    boost::asio::ip::tcp::acceptor acceptor_;
    SharedState& state_;
    boost::asio::steady_timer backoff_; // out of descriptors: wait instead of spinning
    bool starved_ = false;              // logged once per episode
};

} // namespace orvane::dispatch
