// Windows' window calls need no connection (shell/native_display.h).
#include "shell/native_display.h"

namespace orvane::shell {

void* native_display() { return nullptr; }

} // namespace orvane::shell
