/*
 * Serves one connection as a loop of asynchronous steps: read a request, decide who answers it,
 * send the answer, then read again or close the sending side. Admission is checked first. Admitted
 * sign-ins go to a separate lane and other requests to the worker pool, and both post their reply
 * back to the stream's executor. File replies leave as a header followed by alternating chunk
 * reads and writes. Each pending handler holds a shared pointer to the session, so the session
 * ends once no step is outstanding. An upgrade moves the socket and the connection slot to a
 * WebSocket session instead.
 */
#include "http_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "http_util.hpp"
#include "websocket_session.hpp"

namespace orvane::dispatch {
namespace net = boost::asio;

// The peer may already be gone, so the endpoint is read with an error code, and "?" stands in for
// both strings. The timer takes its executor from the stream, which works because stream_ is
// declared before hold_.
HttpSession::HttpSession(net::ip::tcp::socket&& socket, SharedState& state, SharedState::ConnectionSlot slot)
    : stream_(std::move(socket)), state_(state), slot_(std::move(slot)), hold_(stream_.get_executor()) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    address_ = ec ? std::string("?") : ep.address().to_string();
    remote_ = ec ? std::string("?") : address_ + ":" + std::to_string(ep.port());
}

std::chrono::milliseconds HttpSession::idle() const {
    return std::chrono::milliseconds(state_.options().http_idle_timeout_ms);
}

// Needs a shared pointer that already owns the session, because shared_from_this() throws
// otherwise; so this can't be folded into the constructor.
void HttpSession::run() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
}

// A Beast parser handles a single message, so each request gets a fresh one. The buffer is kept,
// since it may already hold the start of a pipelined request.
void HttpSession::do_read() {
    parser_.emplace();
    parser_->body_limit(Limits::http_body_bytes);
    stream_.expires_after(idle());
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
}

// Closes only the sending direction, so the peer sees the end of the stream after the bytes
// already written. Errors are ignored because the connection may be down already.
void HttpSession::hang_up() {
    beast::error_code ec;
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

void HttpSession::on_read(beast::error_code ec, std::size_t) {
    // These endings leave nobody to answer: the peer closed between requests, went idle past the
    // deadline, or reset the connection.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::connection_reset)
        return hang_up();
    if (ec) {
        // Too large, malformed: say so once and hang up.
        auto status = ec == http::error::body_limit ? http::status::payload_too_large : http::status::bad_request;
        // No usable request exists here, so the version is given directly: 11 means HTTP/1.1.
        // Keep-alive is off because after a parse error the start of the next request can't be
        // found.
        auto res = std::make_shared<Response>(status, 11);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = std::string(obsolete_reason(status)) + "\n";
        res->keep_alive(false);
        res->prepare_payload();
        return write(std::move(res));
    }
    auto req = std::make_shared<Request>(parser_->release());
    if (websocket::is_upgrade(*req)) {
        if (path_of(sv(req->target())) != "/radio/ws") {
            auto res = std::make_shared<Response>(not_found(*req));
            res->keep_alive(false);
            return write(std::move(res));
        }
        stream_.expires_never(); // the WebSocket keeps its own timeouts
        // After this the session owns neither the socket nor the slot, so it must return without
        // starting another read or write.
        std::make_shared<WebsocketSession>(stream_.release_socket(), state_, remote_, std::move(slot_))
            ->run(std::move(*req));
        return;
    }
    const std::string client = client_of(*req);
    Admission admitted = admit(state_, *req, client);
    // A refusal is answered straight from this thread, before a request hold is taken or a job
    // queued.
    if (admitted.refused) return answer(std::make_shared<Reply>(std::move(*admitted.refused)));
    // Routes may hash a password, write SQLite or open a file: never on this thread, and
    // password hashing never on the pool that radio handshakes and pairing polls wait on.
    stream_.expires_never();
    // The hold lasts until on_write, or until read_chunk finds the file finished. No read or write
    // is pending while the job runs, so the deadline stays off until the answer starts to go out.
    in_flight_ = state_.hold_request();
    // The job runs on another thread, so it carries its own copies and a shared pointer that keeps
    // the session alive. The lane can pass stale as true; the worker pool calls it without an
    // argument and gets false.
    auto job = [self = shared_from_this(), req, client, admitted](bool stale = false) {
        std::shared_ptr<Reply> reply;
        if (stale) {
            // Waited too long for the lane: as if it had found the lane full.
            self->state_.sign_in_guard().dropped(*admitted.ticket);
            reply = std::make_shared<Reply>(sign_in_busy(self->state_, *req));
        } else {
            reply = std::make_shared<Reply>(handle_request(self->state_, *req, client, admitted));
        }
        // Session members such as the stream and timer are used on the stream's executor, so the
        // reply goes back there before answer() touches them.
        net::post(self->stream_.get_executor(), [self, reply] { self->answer(reply); });
    };
    if (admitted.sign_in) {
        const bool first = admitted.ticket->first;
        // The lane gets a copy of the job. If it refuses, the job won't run, so the ticket has to
        // be reported as dropped here.
        if (!state_.sign_in_lane().submit(first, job)) {
            state_.sign_in_guard().dropped(*admitted.ticket);
            return answer(std::make_shared<Reply>(sign_in_busy(state_, *req)));
        }
        return;
    }
    if (!state_.workers().submit([job]() mutable { job(); })) {
        auto res = std::make_shared<Response>(busy(*req));
        res->keep_alive(false);
        write(std::move(res));
    }
}

std::string HttpSession::client_of(const Request& req) const {
    // A direct peer could write whatever it likes in the forwarding header, so the header counts
    // only when a trusted proxy is connected.
    if (!state_.is_trusted_proxy(address_)) return client_key(address_);
    // Several header lines read as one list, in order: the proxy's own entry is the
    // last of the last line, whatever the client put in front of it.
    std::string_view last;
    for (const auto& field : req)
        if (beast::iequals(field.name_string(), "X-Forwarded-For")) last = sv(field.value());
    // Keeps what follows the last comma: "a, b" gives " b", which the trimming below turns into
    // "b".
    if (auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
    while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
    while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
    // A missing or blank header falls back to the proxy's own address.
    return client_key(last.empty() ? std::string_view(address_) : last);
}

void HttpSession::answer(std::shared_ptr<Reply> reply) {
    if (reply->delay_ms > 0) {
        const auto wait = std::chrono::milliseconds(reply->delay_ms);
        // Cleared before waiting, so that the second call with this same reply goes on to send it
        // instead of waiting again.
        reply->delay_ms = 0;
        hold_.expires_after(wait);
        hold_.async_wait([self = shared_from_this(), reply](beast::error_code ec) {
            if (!ec) self->answer(reply);
        });
        return;
    }
    if (!reply->file) return write(std::make_shared<Response>(std::move(reply->res)));
    // A package: header now, the file in chunks, each with its own idle deadline,
    // so a large download on a slow link finishes.
    head_ = std::make_shared<http::response<http::empty_body>>(reply->res.result(), reply->res.version());
    for (const auto& f : reply->res) head_->set(f.name_string(), f.value());
    // The full size is announced even for a header-only reply. In that case file_left_ starts at
    // 0, so read_chunk goes directly to its finishing branch.
    head_->content_length(reply->file->size);
    head_->keep_alive(reply->res.keep_alive());
    keep_alive_ = reply->res.keep_alive();
    file_ = reply->file->in;
    file_left_ = reply->head_only ? 0 : reply->file->size;
    stream_.expires_after(idle());
    http::async_write(stream_, *head_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->head_.reset();
        self->read_chunk();
    });
}

void HttpSession::read_chunk() {
    if (file_left_ == 0) {
        file_.reset();
        in_flight_.reset();
        if (!keep_alive_) return hang_up();
        return do_read();
    }
    // The next chunk is read only after the previous one is written, so file_ and file_left_ are
    // not used by two threads at once, and at most one chunk is in memory.
    const bool submitted = state_.workers().submit([self = shared_from_this()] {
        auto chunk = std::make_shared<std::vector<char>>(
            static_cast<std::size_t>(std::min<std::uint64_t>(self->file_left_, Limits::download_chunk_bytes)));
        self->file_->read(chunk->data(), static_cast<std::streamsize>(chunk->size()));
        // A short read shrinks the chunk to what arrived; an empty one tells write_chunk that the
        // file ended too soon.
        chunk->resize(static_cast<std::size_t>(std::max<std::streamsize>(0, self->file_->gcount())));
        net::post(self->stream_.get_executor(), [self, chunk] { self->write_chunk(chunk); });
    });
    if (!submitted) stream_.socket().close(); // the length is promised: a short answer must not look whole
}

void HttpSession::write_chunk(std::shared_ptr<std::vector<char>> chunk) {
    // Bytes are still owed under the announced length, so closing the socket is how the client
    // learns that the download is incomplete.
    if (chunk->empty()) {
        log_line("[http] download ended early (file changed?) for " + remote_);
        beast::error_code ec;
        stream_.socket().close(ec);
        return;
    }
    // Can't wrap below zero: read_chunk caps the chunk at file_left_.
    file_left_ -= chunk->size();
    stream_.expires_after(idle());
    net::async_write(stream_, net::buffer(*chunk),
                     [self = shared_from_this(), chunk](beast::error_code ec, std::size_t) {
                         if (ec) return;
                         self->read_chunk();
                     });
}

void HttpSession::write(std::shared_ptr<Response> res) {
    res_ = std::move(res);
    // Kept for on_write, which closes if the response needs the end of the connection to mark its
    // end.
    const bool close = res_->need_eof();
    stream_.expires_after(idle());
    http::async_write(stream_, *res_, beast::bind_front_handler(&HttpSession::on_write, shared_from_this(), close));
}

void HttpSession::on_write(bool close, beast::error_code ec, std::size_t) {
    // Released before the error check, so a failed write gives the hold back too.
    in_flight_.reset();
    if (ec) return;
    if (close) return hang_up();
    res_.reset();
    do_read();
}

} // namespace orvane::dispatch
