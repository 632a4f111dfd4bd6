#include "http_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/websocket.hpp>

#include "http_util.hpp"
#include "routes.hpp"
#include "websocket_session.hpp"

namespace orvane::dispatch {
namespace net = boost::asio;

HttpSession::HttpSession(net::ip::tcp::socket&& socket, SharedState& state)
    : stream_(std::move(socket)), state_(state) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
}

void HttpSession::run() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
}

void HttpSession::do_read() {
    parser_.emplace();
    parser_->body_limit(Limits::http_body_bytes);
    stream_.expires_after(std::chrono::seconds(Limits::http_timeout_s));
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
}

void HttpSession::on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::connection_reset) {
        stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
        return;
    }
    if (ec) {
        // Too large, malformed: say so once and hang up.
        auto status = ec == http::error::body_limit ? http::status::payload_too_large : http::status::bad_request;
        res_ = std::make_shared<http::response<http::string_body>>(status, 11);
        res_->set(http::field::content_type, "text/plain; charset=utf-8");
        res_->body() = std::string(obsolete_reason(status)) + "\n";
        res_->keep_alive(false);
        res_->prepare_payload();
        http::async_write(stream_, *res_, beast::bind_front_handler(&HttpSession::on_write, shared_from_this(), true));
        return;
    }
    auto req = parser_->release();
    if (websocket::is_upgrade(req)) {
        if (path_of(sv(req.target())) != "/radio/ws") {
            res_ = std::make_shared<http::response<http::string_body>>(not_found(req));
            http::async_write(stream_, *res_,
                              beast::bind_front_handler(&HttpSession::on_write, shared_from_this(), true));
            return;
        }
        stream_.expires_never(); // the WebSocket keeps its own timeouts
        std::make_shared<WebsocketSession>(stream_.release_socket(), state_, remote_)->run(std::move(req));
        return;
    }
    res_ = std::make_shared<http::response<http::string_body>>(handle_request(state_, req));
    bool close = res_->need_eof();
    http::async_write(stream_, *res_, beast::bind_front_handler(&HttpSession::on_write, shared_from_this(), close));
}

void HttpSession::on_write(bool close, beast::error_code ec, std::size_t) {
    if (ec) return;
    if (close) {
        stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
        return;
    }
    res_.reset();
    do_read();
}

} // namespace orvane::dispatch
