/*
 * Talks to the service over loopback sockets in three ways. Plain HTTP calls connect, write, read
 * and shut down on the calling thread. A pending request splits that in two: its constructor
 * writes the bytes, and a later call reads the answer under a time limit. The WebSocket client
 * connects and shakes hands on the caller's thread, then leaves the socket to a thread of its own,
 * which turns incoming messages into queued events. Tests take those events from the queue under a
 * mutex, while sends and closes are posted to the I/O thread.
 */
#include "client.hpp"

#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace orvane::testing {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {
// The socket is opened and bound by hand before connecting, because the bind fixes the source
// address the service sees. Port 0 lets the system pick a free local port.
void connect_from(beast::tcp_stream& stream, const std::string& source, unsigned short port) {
    auto& sock = stream.socket();
    sock.open(tcp::v4());
    sock.bind(tcp::endpoint(net::ip::make_address(source), 0));
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
}

HttpReply reply_of(const bhttp::response<bhttp::string_body>& res) {
    HttpReply out;
    out.status = res.result_int();
    for (const auto& f : res) {
        std::string name(f.name_string());
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header that occurs twice keeps its last value.
        out.headers[name] = std::string(f.value());
    }
    out.body = res.body();
    return out;
}
} // namespace

HttpReply http(unsigned short port, const std::string& method, const std::string& target, const std::string& body,
               const std::map<std::string, std::string>& headers) {
    return http_from("127.0.0.1", port, method, target, body, headers);
}

HttpReply http_from(const std::string& source, unsigned short port, const std::string& method,
                    const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& headers) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    connect_from(stream, source, port);
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    // set replaces a field of the same name, so a caller's Host header overrides the one above.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res);
    HttpReply out = reply_of(res);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return out;
}

std::string raw_request(const std::string& method, const std::string& target, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    // A POST with an empty body still states Content-Length: 0, while a GET without a body carries
    // no length at all.
    if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

PendingHttp::PendingHttp(unsigned short port, const std::string& raw, const std::string& source)
    : stream_(std::make_unique<beast::tcp_stream>(ioc_)) {
    connect_from(*stream_, source, port);
    net::write(stream_->socket(), net::buffer(raw));
}

PendingHttp::~PendingHttp() {
    beast::error_code ec;
    stream_->socket().close(ec);
}

HttpReply PendingHttp::answer() {
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    // Starts as a failure, so only a completed read without error can lead to a parsed reply.
    beast::error_code ec = net::error::timed_out;
    stream_->expires_after(std::chrono::seconds(20));
    bhttp::async_read(*stream_, buf, res, [&](beast::error_code e, std::size_t) { ec = e; });
    // A context whose run() has returned stays stopped until restarted. The handler refers to
    // locals here, which is sound because run() returns only after it has finished.
    ioc_.restart();
    ioc_.run();
    if (ec) return {};
    return reply_of(res);
}

WsClient::WsClient(unsigned short port, const std::string& token) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    std::string target = "/radio/ws";
    if (!token.empty()) target += "?token=" + token;
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    // The first read is started before the thread, since run() would return at once with no work
    // pending.
    do_read();
    thread_ = std::thread([this] { ioc_.run(); });
}

WsClient::~WsClient() {
    // Closing on the I/O thread makes the outstanding read fail. That read is not renewed, so
    // run() runs out of work and the join can return.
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
    // Waiters for an event and waiters for hello share this condition variable, so all are woken
    // to check their own condition.
    cv_.notify_all();
}

void WsClient::do_read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        // A failed read ends the loop: one closed event is queued, with the code from the peer's
        // close frame, and no further read starts.
        if (ec) {
            WsEvent e{WsEvent::closed, ec.message(), ws_.reason().code};
            push(std::move(e));
            return;
        }
        push(WsEvent{ws_.got_text() ? WsEvent::text : WsEvent::binary, beast::buffers_to_string(buffer_.data()), 0});
        // async_read appends to the buffer, so without this the next event would begin with the
        // previous message.
        buffer_.clear();
        do_read();
    });
}

void WsClient::send_text(const std::string& text) { write(text, false); }
void WsClient::send_binary(const std::string& bytes) { write(bytes, true); }

// Writes from the I/O thread and waits, so a test's sends never overlap. A write the
// service never takes (it closed the socket mid-stream) is given up after a while.
void WsClient::write(const std::string& data, bool binary) {
    // Both are shared with the handler because the wait below can give up first, and the write may
    // still use the bytes and the promise afterwards.
    auto done = std::make_shared<std::promise<void>>();
    auto copy = std::make_shared<std::string>(data);
    auto finished = done->get_future();
    net::post(ioc_, [this, done, copy, binary] {
        ws_.binary(binary);
        ws_.async_write(net::buffer(*copy), [done, copy](beast::error_code, std::size_t) { done->set_value(); });
    });
    finished.wait_for(5s);
}

void WsClient::close() {
    std::promise<void> done;
    net::post(ioc_, [&] {
        beast::error_code ec;
        // Drops the TCP connection without a WebSocket close frame, so the service sees a lost
        // radio and not a polite goodbye.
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
        // One deadline covers all skipped events: with 3000 ms allowed and an unrelated event
        // after 1000 ms, the next wait gets about 2000 ms. Skipped events are consumed and cannot
        // be read later.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return {};
        WsEvent e = next(left);
        if (e.kind == WsEvent::timeout || e.kind == WsEvent::closed) return e;
        if (e.kind == WsEvent::text && e.type() == type) return e;
    }
}

bool WsClient::quiet_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // True when the queue stays empty for the whole wait. An event already queued gives false at
    // once and stays queued; a hello does not count, as it never enters the queue.
    return !cv_.wait_for(lock, wait, [&] { return !events_.empty(); });
}

std::optional<nlohmann::json> WsClient::hello(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return hello_.has_value(); });
    return hello_;
}

nlohmann::json tune(WsClient& c, const std::string& freq) {
    c.send_json({{"type", "tune"}, {"data", {{"freq", freq}}}});
    // Matches on the type alone and drops whatever was queued before it. A timeout or a closed
    // socket gives a null value.
    auto e = c.next_of("tuned");
    return e.kind == WsEvent::text ? e.json()["data"] : nlohmann::json();
}

} // namespace orvane::testing
