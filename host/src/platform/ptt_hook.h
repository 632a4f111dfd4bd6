#pragma once
// The platform's global input source for push-to-talk: low-level hooks on
// Windows, XInput2 raw events on X11. Both run on the "ptt-hook" thread and
// never consume input: the key or button still reaches the focused program.
#include "ptt/engine.h"

namespace orvane::platform {

// The hook thread's body and its stop, for start_ptt_engine.
ptt::InputHook ptt_input_hook();

} // namespace orvane::platform
