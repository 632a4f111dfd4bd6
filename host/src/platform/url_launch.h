#pragma once
// Opens a web address in the system browser. The URL travels as one opaque
// argument: no command interpreter ever sees it, and the call does not wait
// for the browser.
#include "result.h"
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

// The only form an address reaches the system's opener in: parsed as an
// http or https URL with a host (no user name or password in it) and written
// out again, lower-case scheme and host, every character outside what a URL
// may hold percent-encoded (spaces, quotes, backslashes, controls, non-ASCII
// bytes), existing %XX escapes kept. None when it is no such URL.
std::optional<std::string> web_address_for_opener(std::string_view url);

// Returns the system's text when the launch cannot start; an address that is
// not a web address (above) is refused without asking the system.
Error launch_url(const std::string& url);

} // namespace orvane::platform
