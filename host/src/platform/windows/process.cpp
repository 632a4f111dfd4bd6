#include "platform/process.h"

namespace orvane::platform {

// Elevation is not the superuser's sandbox problem on Windows.
bool running_as_root() { return false; }

int catch_quit_signals() { return -1; }

void take_quit_signal() {}

} // namespace orvane::platform
