// A small HTTP and WebSocket client for talking to the service over real sockets.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace orvane::testing {

using namespace std::chrono_literals;

// A protocol message: its type, and its data unless null.
inline nlohmann::json msg(const std::string& type, nlohmann::json data = nullptr) {
    nlohmann::json m = {{"type", type}};
    if (!data.is_null()) m["data"] = std::move(data);
    return m;
}

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
    [[nodiscard]] nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    [[nodiscard]] std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One request per connection; enough for tests.
HttpReply http(unsigned short port, const std::string& method, const std::string& target, const std::string& body = {},
               const std::map<std::string, std::string>& headers = {});
// The same from another loopback address (127.0.0.2 and up): to the service, another client.
HttpReply http_from(const std::string& source, unsigned short port, const std::string& method,
                    const std::string& target, const std::string& body = {},
                    const std::map<std::string, std::string>& headers = {});

// A request written at once and answered later, so many can be in flight together.
// `raw` is the whole request as sent (header lines may repeat).
class PendingHttp {
public:
    PendingHttp(unsigned short port, const std::string& raw, const std::string& source = "127.0.0.1");
    ~PendingHttp();
    // The answer, or status 0 when the connection ended without one.
    HttpReply answer();

private:
    boost::asio::io_context ioc_;
    std::unique_ptr<boost::beast::tcp_stream> stream_;
};
// "POST /x HTTP/1.1" with a Host, the headers, Content-Length and the body.
std::string raw_request(const std::string& method, const std::string& target, const std::string& body = {},
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

struct WsEvent {
    enum Kind { text, binary, closed, timeout } kind = timeout;
    std::string data;
    int close_code = 0;
    [[nodiscard]] nlohmann::json json() const { return nlohmann::json::parse(data, nullptr, false); }
    [[nodiscard]] std::string type() const {
        auto j = json();
        return j.is_object() && j.contains("type") ? j["type"].get<std::string>() : std::string();
    }
};

class WsClient {
public:
    // Connects to /radio/ws with the token (none when empty); throws on failure.
    WsClient(unsigned short port, const std::string& token);
    ~WsClient();

    void send_text(const std::string& text);
    void send_json(const nlohmann::json& msg) { send_text(msg.dump()); }
    void send_binary(const std::string& bytes);
    void close();

    // The next event, or a timeout event.
    WsEvent next(std::chrono::milliseconds wait = 3000ms);
    // Skips events until one of this type (text) arrives; a timeout event otherwise.
    WsEvent next_of(const std::string& type, std::chrono::milliseconds wait = 3000ms);
    // Whether anything at all arrives within the wait.
    bool quiet_for(std::chrono::milliseconds wait);
    // The service's `hello` (the scan extension's announcement), set aside so the
    // base protocol's tests read the socket as a radio that ignores it would.
    std::optional<nlohmann::json> hello(std::chrono::milliseconds wait = 1000ms);

private:
    void do_read();
    void write(const std::string& data, bool binary);
    void push(WsEvent e);

    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<WsEvent> events_;
    std::optional<nlohmann::json> hello_;
};

// Tune, wait for `tuned`, and answer it.
nlohmann::json tune(WsClient& c, const std::string& freq);

} // namespace orvane::testing
