#pragma once
// The end of the user's session as the window system announces it.
// Implemented per platform.

namespace orvane::platform {

// Whether a native message of the window system (Windows: a MSG) says the
// session is ending now: the system ends the program once it is handled, so
// whatever must survive is saved while handling it. X11 announces no such
// message (a session's end arrives as SIGTERM); there it is always false.
bool is_session_end_message(const void* message);

} // namespace orvane::platform
