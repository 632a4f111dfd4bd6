#include "platform/process.h"

namespace orvane::platform {

// Elevation is not the superuser's sandbox problem on Windows.
bool running_as_root() { return false; }

bool session_bus_present() { return false; }

void keep_from_starting_session_bus() {}

int catch_quit_signals() { return -1; }

void take_quit_signal() {}

} // namespace orvane::platform
