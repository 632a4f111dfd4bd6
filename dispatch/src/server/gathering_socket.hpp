// The radio socket's TCP layer, below the WebSocket: everything written to one socket
// goes through one byte queue, and what gathers while a write is in flight (or during
// one turn of the I/O loop) leaves in the next single write. A scanning listener gets
// several channels' frames per 20 ms; they cost one system call, not one each.
//
// The session frames its own messages here (server frames are never masked); the
// WebSocket layer above writes only its control frames (pong, keep-alive ping, close)
// through async_write_some, which lands in the same queue, so nothing interleaves.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace orvane::dispatch {

class GatheringSocket {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using next_layer_type = socket_type;
    using executor_type = socket_type::executor_type;

    explicit GatheringSocket(socket_type&& socket) : socket_(std::move(socket)) {
        // Writes are tried at once (see start_write); reads and asynchronous writes are
        // unaffected, since Asio's reactor treats every socket as non-blocking anyway.
        boost::beast::error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    [[nodiscard]] const next_layer_type& next_layer() const noexcept { return socket_; }

    // Whose lifetime every write in flight holds (the session owning this socket).
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // With one I/O thread (the caller's), every socket written in a turn of the loop is
    // flushed by one shared handler instead of a post each: a relayed frame reaches twenty
    // sockets in one turn, and the post per socket cost about as much as its send.
    void share_flushes_on(boost::asio::io_context::executor_type io_thread) { io_thread_ = io_thread; }

    // One whole WebSocket message, framed here; it goes out at the end of this turn of
    // the I/O loop, or after the write in flight, with whatever else gathers meanwhile.
    void send_message(std::string_view payload, bool binary) {
        if (failed_) return;
        const std::size_t n = payload.size();
        char head[10];
        std::size_t len = 2;
        head[0] = static_cast<char>(0x80 | (binary ? 0x2 : 0x1)); // FIN, one frame per message
        if (n < 126) {
            head[1] = static_cast<char>(n);
        } else if (n <= 0xffff) {
            head[1] = 126;
            head[2] = static_cast<char>((n >> 8) & 0xff);
            head[3] = static_cast<char>(n & 0xff);
            len = 4;
        } else {
            head[1] = 127;
            for (int i = 0; i < 8; ++i)
                head[2 + i] = static_cast<char>((static_cast<std::uint64_t>(n) >> (56 - 8 * i)) & 0xff);
            len = 10;
        }
        next_.append(head, len);
        next_.append(payload);
        ++next_messages_;
        if (writing_ || flush_posted_) return;
        flush_posted_ = true;
        if (io_thread_) {
            auto& turn = this_turn();
            turn.due.emplace_back(this, owner_.lock());
            if (!turn.posted) {
                turn.posted = true;
                boost::asio::post(*io_thread_, &GatheringSocket::flush_turn);
            }
            return;
        }
        boost::asio::post(socket_.get_executor(), [this, keep = owner_.lock()] {
            flush_posted_ = false;
            start_write();
        });
    }

    // Messages queued or being written: what the session bounds a slow listener by.
    [[nodiscard]] std::size_t queued_messages() const noexcept { return next_messages_ + out_messages_; }

    // --- the stream the WebSocket layer reads and writes ---
    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return socket_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    // The WebSocket layer's own frames: copied into the queue (they are few and small) and
    // reported written at once; they go out in order with the session's messages.
    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
            [this](auto h, const ConstBuffers& b) {
                const std::size_t n = boost::asio::buffer_size(b);
                boost::beast::error_code ec = error_;
                if (!ec) {
                    next_ += boost::beast::buffers_to_string(b);
                    start_write();
                }
                boost::asio::post(socket_.get_executor(),
                                  boost::beast::bind_front_handler(std::move(h), ec, ec ? std::size_t{0} : n));
            },
            handler, buffers);
    }

    // Runs `then` once everything queued has been written (or writing failed).
    void after_writes(std::function<void()> then) {
        if (!writing_ && !flush_posted_ && next_.empty()) return then();
        drained_.push_back(std::move(then));
        if (!flush_posted_) start_write();
    }

private:
    // Writes what has gathered; with nothing left to write, runs what waits for that.
    //
    // A listener's socket almost always has room for the few dozen bytes of a turn, so the
    // write is tried here first: done, it costs one system call and no asynchronous operation,
    // handler or second trip through the I/O loop (which was most of the relay's own cost per
    // frame and listener). Only what the kernel does not take waits for the socket.
    void start_write() {
        if (writing_ || failed_) return;
        if (next_.empty()) {
            if (!flush_posted_) run_drained();
            return;
        }
        boost::beast::error_code ec;
        const std::size_t sent = socket_.send(boost::asio::buffer(next_), 0, ec);
        if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) return fail(ec);
        if (!ec && sent == next_.size()) {
            next_.clear();
            next_messages_ = 0;
            if (next_.capacity() > kKeptCapacity) std::string().swap(next_);
            if (!flush_posted_) run_drained();
            return;
        }
        out_.swap(next_); // out_ was emptied after the last write, so next_ starts empty
        out_messages_ = next_messages_;
        next_messages_ = 0;
        writing_ = true;
        const std::size_t done = ec ? 0 : sent;
        boost::asio::async_write(socket_, boost::asio::buffer(out_.data() + done, out_.size() - done),
                                 [this, keep = owner_.lock()](boost::beast::error_code wec, std::size_t) {
                                     writing_ = false;
                                     out_messages_ = 0;
                                     // A listener that fell behind once need not keep its backlog's memory.
                                     if (out_.capacity() > kKeptCapacity) std::string().swap(out_);
                                     else out_.clear();
                                     if (wec) return fail(wec);
                                     start_write();
                                 });
    }

    // The sockets of this thread waiting for the end of the turn, each with its owner held.
    struct Turn {
        std::vector<std::pair<GatheringSocket*, std::shared_ptr<void>>> due;
        std::vector<std::pair<GatheringSocket*, std::shared_ptr<void>>> flushing;
        bool posted = false;
    };
    static Turn& this_turn() {
        thread_local Turn turn;
        return turn;
    }
    static void flush_turn() {
        auto& turn = this_turn();
        turn.posted = false;
        // A flush can queue more (a failed socket's drained work): that waits for the next turn.
        turn.flushing.swap(turn.due);
        for (auto& [socket, keep] : turn.flushing) {
            socket->flush_posted_ = false;
            socket->start_write();
        }
        turn.flushing.clear();
    }

    // Closing the socket ends the session's pending read with an error, which ends the session.
    void fail(boost::beast::error_code ec) {
        failed_ = true;
        error_ = ec;
        next_.clear();
        next_messages_ = 0;
        boost::beast::error_code ignored;
        socket_.close(ignored);
        run_drained();
    }

    void run_drained() {
        auto waiting = std::move(drained_);
        drained_.clear();
        for (auto& f : waiting) f();
    }

    static constexpr std::size_t kKeptCapacity = 64 * 1024;

    socket_type socket_;
    std::weak_ptr<void> owner_;
    std::optional<boost::asio::io_context::executor_type> io_thread_;
    std::string next_; // gathering
    std::string out_;  // being written
    std::size_t next_messages_ = 0;
    std::size_t out_messages_ = 0;
    bool writing_ = false;
    bool flush_posted_ = false;
    bool failed_ = false;
    boost::beast::error_code error_;
    std::vector<std::function<void()>> drained_;
};

// The WebSocket's closing handshake ends with this: what is still queued (the close
// frame among it) goes out before the TCP connection is shut down.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatheringSocket& socket, TeardownHandler&& handler) {
    auto h = std::make_shared<std::decay_t<TeardownHandler>>(std::forward<TeardownHandler>(handler));
    socket.after_writes([role, &socket, h] {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, socket.next_layer(), std::move(*h));
    });
}

inline void teardown(boost::beast::role_type role, GatheringSocket& socket, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, socket.next_layer(), ec);
}

} // namespace orvane::dispatch
