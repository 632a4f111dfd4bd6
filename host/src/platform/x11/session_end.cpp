/*
 * Answers that no message ends the session, whatever it is given.
 */
#include "platform/session_end.h"

namespace orvane::platform {

bool is_session_end_message(const void*) { return false; }

} // namespace orvane::platform
