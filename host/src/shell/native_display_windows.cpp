// Windows: Qt draws on its own platform, and the window calls need no
// connection (shell/native_display.h).
#include "shell/native_display.h"

namespace orvane::shell {

void choose_window_system() {}

void* native_display() { return nullptr; }

bool native_windows() { return true; }

} // namespace orvane::shell
