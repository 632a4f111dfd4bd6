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
// is the X11 Display*), exact to the pixel and in force from the moment the
// server has it, so a click belongs to whatever is under it however soon
// after the pointer arrives; a window manager may drop it when the window is
// unmapped: apply it again after every show. On Windows display is unused and
// only Empty and Whole exist (a Rect takes input on the whole window, and the
// owner must switch between the two as the cursor crosses the rectangle).
// Returns the system's reason on failure.
Error set_input_region(void* display, NativeWindow window, const InputRegion& region);

// Whether set_input_region takes a Rect exactly (X11), so nothing needs to
// watch the cursor.
bool input_region_is_exact();

// The pointer on the virtual screen in device pixels, and whether the primary
// button is down (when `primary_down` is given). Any thread; on X11 each
// calling thread uses its own connection, so it never waits for the event
// loop. False when the position is unknown.
bool cursor_position(int& x, int& y, bool* primary_down = nullptr);

} // namespace orvane::platform
