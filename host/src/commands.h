#pragma once
// The command dispatcher: the seventeen host commands the UI calls by name,
// their argument decoding and their replies.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

#include <nlohmann/json.hpp>

namespace orvane::ptt {
class Engine;
}
namespace orvane::window {
class WindowManager;
}

namespace orvane::commands {

using Json = nlohmann::ordered_json;

// A command's answer: a JSON value (null included) or an error text.
using Reply = Result<Json>;

// What the commands need from the shell.
struct Context {
    // Hands a URL to the system's handler for web addresses as one opaque
    // argument; returns the system's text when the launch cannot start.
    std::function<Error(const std::string& url)> launch_url;
    // The quit sequence (save the position, stop the hook thread, request the
    // exit with status 0).
    std::function<void()> quit_overlay;
    // The push-to-talk engine and the window manager the commands act on;
    // both outlive every dispatch.
    ptt::Engine* ptt = nullptr;
    window::WindowManager* windows = nullptr;
};

// Runs the command `name` with its argument object. Names match exactly;
// any other name fails with "Command {name} not found".
Reply dispatch(const Context& context, std::string_view name, const Json& args);

// The check open_external makes before anything is launched.
bool is_openable_url(std::string_view url);

// The page's activity lines ("[radio] tuned PH1 COMM …") go to the host's log;
// any other console text may quote the radio socket's URL, which carries the
// device token, so it never does (nor a line that quotes one). Answers the line to log (one line, at most
// 200 bytes, control characters as spaces) or nothing.
std::optional<std::string> page_activity_line(std::string_view message, bool from_app_origin);

inline constexpr std::string_view NON_HTTP_URL = "refusing to open a non-http(s) url";

} // namespace orvane::commands
