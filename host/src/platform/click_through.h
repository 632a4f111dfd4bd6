#pragma once
// Which part of a top-level window takes mouse input. Implemented per platform.
#include "platform/native_window.h"
#include "result.h"
#include <optional>
#include <string>

namespace orvane::platform {

struct InputRegion {
    enum class Kind { Empty, Rect, Whole };
    Kind kind = Kind::Whole;
    // For Kind::Rect: device pixels from the window's top-left corner.
    int x = 0, y = 0, width = 0, height = 0;
};

// Sets the area of `window` that receives mouse input; clicks elsewhere go
// to whatever lies below. On X11 this is the window's input shape (display
// is the X11 Display*), which a window manager may drop when the window is
// unmapped: apply it again after every show. On Windows display is unused and
// only Empty and Whole exist (a Rect takes input on the whole window).
// Returns the system's reason on failure.
Error set_input_region(void* display, NativeWindow window, const InputRegion& region);

// The pointer on the virtual screen in device pixels, for the click-through
// watch. Any thread; on X11 each calling thread uses its own connection, so it
// never waits for the event loop. False when the position is unknown.
bool cursor_position(int& x, int& y);

} // namespace orvane::platform
