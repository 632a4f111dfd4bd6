// Every HTTP endpoint of the service: pairing API, approval page, identity,
// updates and health. Pure request-in, response-out; no socket handling here.
#pragma once
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/http.hpp>

#include "shared_state.hpp"

namespace orvane::dispatch {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// What a request is answered with: a response, or for a package its header and
// the open file, which the session sends in chunks.
struct Reply {
    Response res;
    struct File {
        std::shared_ptr<std::ifstream> in;
        std::uint64_t size = 0;
    };
    std::optional<File> file;
    bool head_only = false; // HEAD: the header of the GET answer, no body
    Millis delay_ms = 0;    // hold the answer this long (a rate-limited client)
};

// What a request may cost, decided on the I/O thread before any work is queued: the
// rate limits are counted there, so a flood that is refused never takes a worker.
struct Admission {
    std::optional<Reply> refused; // answer this, now
    bool sign_in = false;         // a password to hash: the sign-in lane, not the pool
    std::shared_ptr<SignInGuard::Ticket> ticket;
};
// `client` is the client's key for the limits (client_key). Cheap; any thread.
Admission admit(SharedState& state, const Request& req, const std::string& client);

// Runs on a worker (the sign-in lane for sign-ins), after admit.
Reply handle_request(SharedState& state, const Request& req, const std::string& client, const Admission& admitted);
Response not_found(const Request& req);
// 503 when the worker queue is full.
Response busy(const Request& req);
// A sign-in that found no room on the sign-in lane: 429, answered slowly like the limits.
Reply sign_in_busy(SharedState& state, const Request& req);

} // namespace orvane::dispatch
