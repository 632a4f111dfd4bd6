#pragma once
// Opens a web address in the system browser. The URL travels as one opaque
// argument: no command interpreter ever sees it, and the call does not wait
// for the browser.
#include "result.h"
#include <optional>
#include <string>

namespace orvane::platform {

// Returns the system's text when the launch cannot start.
Error launch_url(const std::string& url);

} // namespace orvane::platform
