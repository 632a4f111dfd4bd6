/*
 * Runs the accept loop of the service. Each finished accept is checked against the connection
 * limits and either started as a session or closed, and then the next accept is issued. When the
 * system runs out of descriptors or memory, the loop waits on a timer instead. The pending
 * handlers hold shared ownership, so the object must already be owned by a shared_ptr when run()
 * or stop() is called.
 */
#include "listener.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "http_session.hpp"
#include "http_util.hpp"

namespace orvane::dispatch {
namespace net = boost::asio;
using tcp = net::ip::tcp;

Listener::Listener(net::io_context& ioc, const tcp::endpoint& ep, SharedState& state)
    : ioc_(ioc), acceptor_(net::make_strand(ioc)), state_(state), backoff_(acceptor_.get_executor()) {
    // reuse_address has to be set between open and bind to affect the bind. These overloads throw,
    // so a failure leaves no half-built listener.
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(net::socket_base::max_listen_connections);
}

// Asks the socket, so a listener bound to port 0 reports the port the system chose.
unsigned short Listener::port() const { return acceptor_.local_endpoint().port(); }

void Listener::run() { do_accept(); }

void Listener::stop() {
    // Posting to the acceptor's strand lets stop() be called from another thread. Closing aborts a
    // pending accept, and cancelling ends a back-off wait with an error, so neither path starts a
    // new accept.
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
        self->backoff_.cancel();
    });
}

void Listener::do_accept() {
    acceptor_.async_accept(net::make_strand(ioc_),
                           boost::beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
}

void Listener::on_accept(boost::beast::error_code ec, tcp::socket socket) {
    // An accept may have succeeded just before the close ran. The is_open() check drops that
    // socket and ends the loop.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
        ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        // The connection stays in the backlog; accepting again at once would fail
        // again at once and spin. Wait until descriptors are likely free.
        if (!starved_) log_line("[http] accept failed: " + ec.message() + "; backing off");
        starved_ = true;
        backoff_.expires_after(std::chrono::milliseconds(100));
        backoff_.async_wait([self = shared_from_this()](boost::beast::error_code wec) {
            if (!wec) self->do_accept();
        });
        return;
    }
    if (starved_) log_line("[http] accepting again");
    starved_ = false;
    if (!ec) {
        boost::system::error_code addr_ec;
        // Fails when the peer has already gone; such connections are all admitted under the
        // address "?".
        auto ep = socket.remote_endpoint(addr_ec);
        const std::string address = addr_ec ? std::string("?") : ep.address().to_string();
        if (auto slot = state_.admit_connection(address)) {
            socket.set_option(tcp::no_delay(true), ec); // audio frames are small and late is useless
            std::make_shared<HttpSession>(std::move(socket), state_, std::move(slot))->run();
        } else {
            // Over the cap: close at once, before reading anything.
            state_.refusals().note("[http] connection limit reached; refused", address);
            socket.close(ec);
        }
    } else {
        log_line("[http] accept failed: " + ec.message());
    }
    do_accept();
}

} // namespace orvane::dispatch
