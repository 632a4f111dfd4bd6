#include "platform/session_end.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace orvane::platform {

bool is_session_end_message(const void* message) {
    const auto* msg = static_cast<const MSG*>(message);
    // wParam FALSE: an earlier WM_QUERYENDSESSION was vetoed and the session goes on.
    return msg && msg->message == WM_ENDSESSION && msg->wParam != FALSE;
}

} // namespace orvane::platform
