// One HTTP connection: reads requests one at a time, has the routes answer them
// on the worker pool, writes the answers (files in chunks), and hands the socket
// to a WebSocket session on an upgrade.
#pragma once
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "routes.hpp"
#include "shared_state.hpp"

namespace orvane::dispatch {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::asio::ip::tcp::socket&& socket, SharedState& state, SharedState::ConnectionSlot slot);
    void run();

private:
    void do_read();
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    // The client the limits count: the peer, or behind a trusted proxy the last address
    // it forwarded; IPv6 by its /64.
    [[nodiscard]] std::string client_of(const Request& req) const;
    void answer(std::shared_ptr<Reply> reply);
    void write(std::shared_ptr<Response> res);
    void on_write(bool close, boost::beast::error_code ec, std::size_t bytes);
    void read_chunk();
    void write_chunk(std::shared_ptr<std::vector<char>> chunk);
    void hang_up();
    std::chrono::milliseconds idle() const;

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    SharedState& state_;
    SharedState::ConnectionSlot slot_;
    std::string remote_;  // address:port, for logs
    std::string address_; // address alone, for limits
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::shared_ptr<Response> res_;
    // A download in progress: the header is written, then the file in chunks.
    std::shared_ptr<boost::beast::http::response<boost::beast::http::empty_body>> head_;
    std::shared_ptr<std::ifstream> file_; // read on the worker pool only
    std::uint64_t file_left_ = 0;
    bool keep_alive_ = false;
    boost::asio::steady_timer hold_;     // delays answers to rate-limited clients
    SharedState::RequestHold in_flight_; // from queueing a request until its answer is written
};

} // namespace orvane::dispatch
