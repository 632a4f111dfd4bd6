// One radio unit's socket: authenticates the token, feeds messages to the hub,
// and sends what the hub addresses to it through a bounded write queue.
#pragma once
#include <chrono>
#include <deque>
#include <optional>
#include <memory>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "../core/radio_hub.hpp"
#include "shared_state.hpp"

namespace orvane::dispatch {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Close code for a socket superseded by a newer one of the same device. Not one
// of the codes that make the radio forget its token.
inline constexpr std::uint16_t kCloseReplaced = 4409;
// Close code for a unit that sent control messages faster than allowed; the radio
// may link again.
inline constexpr std::uint16_t kCloseTooManyMessages = 4429;

class WebsocketSession : public Peer, public std::enable_shared_from_this<WebsocketSession> {
public:
    WebsocketSession(boost::asio::ip::tcp::socket&& socket, SharedState& state, std::string remote,
                     SharedState::ConnectionSlot slot = {});
    ~WebsocketSession() override;

    void run(http::request<http::string_body> req);

    // Peer: callable from any thread; the work happens on this session's strand.
    void send_text(std::shared_ptr<const std::string> text) override;
    void send_binary(std::shared_ptr<const std::string> frame) override;
    // Ends the session with a close code (4403 on revocation); any thread.
    void close_with(std::uint16_t code, std::string reason = {});

private:
    void admit(http::request<http::string_body> req, std::uint16_t refuse, std::optional<Device> device);
    void on_accept(std::uint16_t refuse_code, beast::error_code ec);
    // Counts a control message; false once the unit exceeds its rate.
    bool take_control_token();
    enum class FrameVerdict { relay, drop, close };
    // Whether an audio frame goes to the hub: only a unit holding the floor, and at
    // the voice rate; a unit far above it is closed.
    FrameVerdict take_frame();
    void do_read();
    void on_read(beast::error_code ec, std::size_t bytes);
    void enqueue(std::shared_ptr<const std::string> payload, bool binary);
    void do_write();
    void on_write(beast::error_code ec, std::size_t bytes);
    void finish(const std::string& why);
    [[nodiscard]] bool on_io_thread() const;

    struct Pending {
        std::shared_ptr<const std::string> payload;
        bool binary;
    };

    // A plain socket below: the WebSocket keeps its own timeouts, and the timed stream
    // would add a layer of work to every frame written.
    websocket::stream<boost::asio::ip::tcp::socket> ws_;
    SharedState& state_;
    std::string remote_;
    SharedState::ConnectionSlot slot_;
    beast::flat_buffer buffer_;
    bool accepted_ = false;             // strand only
    std::uint16_t close_on_accept_ = 0; // strand only: revoked while in its handshake
    double control_tokens_ = 0;         // strand only
    std::chrono::steady_clock::time_point control_at_{};
    // strand only: the frame rate, relayed (the voice rate) and sent (twice that)
    double frame_tokens_ = 0;
    double frame_ceiling_ = 0;
    std::chrono::steady_clock::time_point frame_at_{};
    // Set by the hub while this unit holds the floor; read here without its lock.
    std::shared_ptr<const std::atomic<bool>> talking_;
    bool oversized_ = false;    // discarding the rest of a too-large message
    std::deque<Pending> queue_; // strand only
    bool closing_ = false;      // strand only
    UnitId unit_ = 0;
    std::string callsign_;
    bool finished_ = false;
    // The service's only I/O thread, when it has just one.
    std::optional<boost::asio::io_context::executor_type> io_thread_;
};

} // namespace orvane::dispatch
