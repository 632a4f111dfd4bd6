// Every HTTP endpoint of the service: pairing API, approval page, identity,
// updates and health. Pure request-in, response-out; no socket handling here.
#pragma once
#include <boost/beast/http.hpp>

#include "shared_state.hpp"

namespace orvane::dispatch {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

Response handle_request(SharedState& state, const Request& req);
Response not_found(const Request& req);

} // namespace orvane::dispatch
