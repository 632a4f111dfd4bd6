#pragma once
// Every thread of the host starts with start_named_thread: named, and ending
// the program with a line when it cannot start (platform/threads.h, where the
// system layer, which starts threads of its own, finds it too).
#include "platform/threads.h"

namespace orvane {

using platform::start_named_thread;

} // namespace orvane
