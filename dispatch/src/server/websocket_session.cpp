#include "websocket_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "../core/crypto.hpp"
#include "../core/protocol.hpp"
#include "http_util.hpp"

namespace orvane::dispatch {
namespace net = boost::asio;

WebsocketSession::WebsocketSession(net::ip::tcp::socket&& socket, SharedState& state, std::string remote,
                                   SharedState::ConnectionSlot slot)
    : ws_(std::move(socket)), state_(state), remote_(std::move(remote)), slot_(std::move(slot)) {
    if (state_.options().threads == 1)
        if (const auto* strand = ws_.get_executor().target<net::strand<net::io_context::executor_type>>())
            io_thread_ = strand->get_inner_executor();
    if (io_thread_) ws_.next_layer().share_flushes_on(*io_thread_);
}

// With one I/O thread, a caller running on it excludes every other handler of this
// session, so the strand hop (a post, an allocation and a queue round trip per
// message and listener) buys nothing. Either way messages keep the order they were sent in.
bool WebsocketSession::on_io_thread() const { return io_thread_ && io_thread_->running_in_this_thread(); }

WebsocketSession::~WebsocketSession() { state_.remove_live(this); }

void WebsocketSession::run(http::request<http::string_body> req) {
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // A half-open socket (a radio that lost its network) must not keep the floor:
    // ping when quiet, and give up when even the pong does not come.
    timeouts.idle_timeout = std::chrono::milliseconds(state_.options().ws_idle_timeout_ms);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.next_layer().set_owner(weak_from_this());
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "orvane-dispatch"); }));
    // Large messages are read in pieces and discarded, so no size makes the read fail.
    ws_.read_message_max(0);
    control_tokens_ = state_.options().control_messages.burst;
    control_at_ = std::chrono::steady_clock::now();
    frame_tokens_ = state_.options().talker_frames.burst;
    frame_ceiling_ = 2.0 * state_.options().talker_frames.burst;
    frame_at_ = control_at_;

    // The token check reads and writes SQLite: on the worker pool, then back here.
    auto shared_req = std::make_shared<http::request<http::string_body>>(std::move(req));
    const bool submitted = state_.workers().submit([self = shared_from_this(), shared_req] {
        std::uint16_t refuse = 0;
        std::optional<Device> device;
        const std::string token = query_param(sv(shared_req->target()), "token");
        try {
            if (!token.empty()) device = self->state_.store().device_by_token_digest(token_digest(token));
            if (device && !device->refused())
                self->state_.store().touch_device(device->id, self->state_.clock().now_ms());
            if (!device) refuse = 4401;
            else if (device->refused()) refuse = 4403; // revoked, or its account disabled
        } catch (const std::exception& e) {
            // A database failure must not take the service down; the radio retries.
            log_line(std::string("[ws] token check failed: ") + e.what());
            refuse = websocket::close_code::internal_error;
        }
        net::post(self->ws_.get_executor(), [self, shared_req, refuse, device = std::move(device)]() mutable {
            self->admit(std::move(*shared_req), refuse, std::move(device));
        });
    });
    if (!submitted) {
        state_.refusals().note("[ws] busy; refused 1013", "from " + remote_);
        ws_.async_accept(*shared_req, beast::bind_front_handler(&WebsocketSession::on_accept, shared_from_this(),
                                                                std::uint16_t{websocket::close_code::try_again_later}));
    }
}

void WebsocketSession::admit(http::request<http::string_body> req, std::uint16_t refuse, std::optional<Device> device) {
    if (!refuse) {
        callsign_ = log_text(device->account.callsign);
        unit_ = state_.hub().join(weak_from_this(), UnitInfo{device->account.username, device->account.callsign});
        talking_ = state_.hub().floor_flag(unit_);
        log_line("[ws] connect " + callsign_ + " device=" + std::to_string(device->id) + " from " + remote_);
        // The same radio linking again means its older socket is dead or dying: free its
        // floor and tell its listeners now, so this socket can key at once.
        for (auto& older : state_.add_live(device->id, shared_from_this(), unit_)) {
            state_.hub().leave(older.unit).deliver();
            if (auto s = older.session.lock()) s->close_with(kCloseReplaced, "replaced");
        }
    } else {
        // Anyone can knock with a wrong token: summed up, not a line each.
        state_.refusals().note("[ws] refused " + std::to_string(refuse), "from " + remote_);
    }
    ws_.async_accept(req, beast::bind_front_handler(&WebsocketSession::on_accept, shared_from_this(), refuse));
}

void WebsocketSession::on_accept(std::uint16_t refuse_code, beast::error_code ec) {
    if (ec) return finish("handshake failed: " + ec.message());
    accepted_ = true;
    if (!refuse_code && close_on_accept_) refuse_code = close_on_accept_;
    if (refuse_code) {
        closing_ = true;
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(refuse_code)),
                        [self = shared_from_this()](beast::error_code) { self->finish("refused"); });
        return;
    }
    // Announce the scan extension first, so a radio that knows it may ask for it.
    if (state_.hub().offers_scan()) send_text(std::make_shared<const std::string>(msg_hello()));
    do_read();
}

bool WebsocketSession::take_control_token() {
    const auto& rule = state_.options().control_messages;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed_ms = std::chrono::duration<double, std::milli>(now - control_at_).count();
    control_at_ = now;
    control_tokens_ = std::min<double>(rule.burst, control_tokens_ + elapsed_ms / static_cast<double>(rule.refill_ms));
    if (control_tokens_ < 1) return false;
    control_tokens_ -= 1;
    return true;
}

WebsocketSession::FrameVerdict WebsocketSession::take_frame() {
    // Frames of a unit without the floor never reach the hub: dropped here, before any
    // shared state. acquire: pairs with the hub's store when it grants the floor.
    if (!talking_ || !talking_->load(std::memory_order_acquire)) return FrameVerdict::drop;
    const auto& rule = state_.options().talker_frames;
    const auto now = std::chrono::steady_clock::now();
    const double refills = std::chrono::duration<double, std::milli>(now - frame_at_).count() /
                           static_cast<double>(std::max<Millis>(1, rule.refill_ms));
    frame_at_ = now;
    frame_tokens_ = std::min<double>(rule.burst, frame_tokens_ + refills);
    frame_ceiling_ = std::min<double>(2.0 * rule.burst, frame_ceiling_ + 2 * refills);
    if (frame_ceiling_ < 1) return FrameVerdict::close;
    frame_ceiling_ -= 1;
    if (frame_tokens_ < 1) return FrameVerdict::drop;
    frame_tokens_ -= 1;
    return FrameVerdict::relay;
}

void WebsocketSession::do_read() {
    ws_.async_read_some(buffer_, Limits::ws_message_bytes,
                        beast::bind_front_handler(&WebsocketSession::on_read, shared_from_this()));
}

void WebsocketSession::on_read(beast::error_code ec, std::size_t) {
    if (ec) return finish(ec == websocket::error::closed ? "closed" : ec.message());
    if (buffer_.size() > Limits::ws_message_bytes) {
        oversized_ = true; // ignore this message, keep the socket
        buffer_.clear();
    }
    if (ws_.is_message_done()) {
        if (!oversized_ && unit_) {
            Outbox out;
            if (ws_.got_text()) {
                if (!take_control_token()) {
                    log_line("[ws] " + callsign_ + " sent control messages too fast; closing");
                    return close_with(kCloseTooManyMessages, "too many messages");
                }
                out = state_.hub().on_text(unit_, beast::buffers_to_string(buffer_.data()));
            } else {
                switch (take_frame()) {
                case FrameVerdict::relay:
                    out = state_.hub().on_binary(
                        unit_, std::make_shared<const std::string>(beast::buffers_to_string(buffer_.data())));
                    break;
                case FrameVerdict::drop:
                    break;
                case FrameVerdict::close:
                    log_line("[ws] " + callsign_ + " sent audio far above the voice rate; closing");
                    return close_with(kCloseTooManyMessages, "too many frames");
                }
            }
            out.deliver();
        }
        oversized_ = false;
        buffer_.clear();
    }
    do_read();
}

void WebsocketSession::send_text(std::shared_ptr<const std::string> text) {
    if (on_io_thread()) return enqueue(std::move(text), false);
    net::post(ws_.get_executor(),
              [self = shared_from_this(), text = std::move(text)]() mutable { self->enqueue(std::move(text), false); });
}

void WebsocketSession::send_binary(std::shared_ptr<const std::string> frame) {
    if (on_io_thread()) return enqueue(std::move(frame), true);
    net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
        self->enqueue(std::move(frame), true);
    });
}

void WebsocketSession::enqueue(const std::shared_ptr<const std::string>& payload, bool binary) {
    if (closing_ || !accepted_) return;
    auto& out = ws_.next_layer();
    if (binary && out.queued_messages() >= Limits::ws_queue_audio) return; // a slow listener loses audio, not the link
    if (out.queued_messages() >= Limits::ws_queue_max) {
        log_line("[ws] " + callsign_ + " cannot keep up; closing");
        return close_with(websocket::close_code::try_again_later);
    }
    out.send_message(*payload, binary);
}

void WebsocketSession::close_with(std::uint16_t code, std::string reason) {
    net::dispatch(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
        if (self->closing_) return;
        if (!self->accepted_) {
            // Still in its handshake: close as soon as it completes.
            self->close_on_accept_ = code;
            self->finish("closed by the service (" + std::to_string(code) + ")");
            return;
        }
        self->closing_ = true;
        self->finish("closed by the service (" + std::to_string(code) + ")");
        websocket::close_reason why(code);
        why.reason = reason;
        self->ws_.async_close(why, [self](beast::error_code) {});
    });
}

// Leaves the radio once, whatever ended the session first.
void WebsocketSession::finish(const std::string& why) {
    if (finished_) return;
    finished_ = true;
    if (!unit_) return;
    state_.hub().leave(unit_).deliver();
    state_.remove_live(this);
    log_line("[ws] disconnect " + callsign_ + " from " + remote_ + ": " + why);
}

} // namespace orvane::dispatch
