#include "client.hpp"

#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>

namespace orvane::testing {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

HttpReply http(unsigned short port, const std::string& method, const std::string& target, const std::string& body,
               const std::map<std::string, std::string>& headers) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res);
    HttpReply out;
    out.status = res.result_int();
    for (const auto& f : res) {
        std::string name(f.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return out;
}

WsClient::WsClient(unsigned short port, const std::string& token) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    std::string target = "/radio/ws";
    if (!token.empty()) target += "?token=" + token;
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    do_read();
    thread_ = std::thread([this] { ioc_.run(); });
}

WsClient::~WsClient() {
    net::post(ioc_, [this] {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    });
    thread_.join();
}

void WsClient::push(WsEvent e) {
    {
        std::lock_guard lock(mu_);
        if (e.kind == WsEvent::text && e.type() == "hello") hello_ = e.json();
        else events_.push_back(std::move(e));
    }
    cv_.notify_all();
}

void WsClient::do_read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        if (ec) {
            WsEvent e{WsEvent::closed, ec.message(), ws_.reason().code};
            push(std::move(e));
            return;
        }
        push(WsEvent{ws_.got_text() ? WsEvent::text : WsEvent::binary, beast::buffers_to_string(buffer_.data()), 0});
        buffer_.clear();
        do_read();
    });
}

void WsClient::send_text(const std::string& text) { write(text, false); }
void WsClient::send_binary(const std::string& bytes) { write(bytes, true); }

// Writes from the I/O thread and waits, so a test's sends never overlap.
void WsClient::write(const std::string& data, bool binary) {
    std::promise<void> done;
    net::post(ioc_, [&] {
        ws_.binary(binary);
        ws_.async_write(net::buffer(data), [&](beast::error_code, std::size_t) { done.set_value(); });
    });
    done.get_future().wait();
}

void WsClient::close() {
    std::promise<void> done;
    net::post(ioc_, [&] {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
        done.set_value();
    });
    done.get_future().wait();
}

WsEvent WsClient::next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !events_.empty(); })) return {};
    WsEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
}

WsEvent WsClient::next_of(const std::string& type, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return {};
        WsEvent e = next(left);
        if (e.kind == WsEvent::timeout || e.kind == WsEvent::closed) return e;
        if (e.kind == WsEvent::text && e.type() == type) return e;
    }
}

bool WsClient::quiet_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, wait, [&] { return !events_.empty(); });
}

std::optional<nlohmann::json> WsClient::hello(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return hello_.has_value(); });
    return hello_;
}

nlohmann::json tune(WsClient& c, const std::string& freq) {
    c.send_json({{"type", "tune"}, {"data", {{"freq", freq}}}});
    auto e = c.next_of("tuned");
    return e.kind == WsEvent::text ? e.json()["data"] : nlohmann::json();
}

} // namespace orvane::testing
