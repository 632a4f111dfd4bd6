/*
 * Sets which part of an X11 window takes pointer input, through the input shape of the SHAPE
 * extension, and reads the pointer's position on the screen. set_input_region works on the
 * caller's display connection, while cursor_position opens one of its own for each calling thread,
 * so the two share no state.
 */
#include "platform/click_through.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace orvane::platform {

Error set_input_region(void* display, NativeWindow handle, const InputRegion& region) {
    auto* dpy = static_cast<Display*>(display);
    const auto window = static_cast<::Window>(handle);
    if (!dpy || !window) return std::string("the window has no X11 window yet");
    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(dpy, &event_base, &error_base)) return std::string("the X server has no SHAPE extension");
    switch (region.kind) {
    case InputRegion::Kind::Whole:
        // No input shape: the window's own bounds take input.
        XShapeCombineMask(dpy, window, ShapeInput, 0, 0, None, ShapeSet);
        break;
    case InputRegion::Kind::Empty:
        // Zero rectangles set an empty shape, so clicks fall through to whatever lies below. The
        // None mask used for Whole does the opposite and removes the shape.
        XShapeCombineRectangles(dpy, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
        break;
    case InputRegion::Kind::Rect: {
        XRectangle r{};
        // X rectangles are 16-bit; the window is far smaller, so clamp.
        auto clamp16 = [](int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; };
        r.x = static_cast<short>(clamp16(region.x, -32768, 32767));
        r.y = static_cast<short>(clamp16(region.y, -32768, 32767));
        r.width = static_cast<unsigned short>(clamp16(region.width, 0, 65535));
        r.height = static_cast<unsigned short>(clamp16(region.height, 0, 65535));
        // A width or height of 0 passes a count of 0, the same empty shape as Kind::Empty. A width
        // of -5 is clamped to 0 and ends here too.
        XShapeCombineRectangles(dpy, window, ShapeInput, 0, 0, &r, r.width && r.height ? 1 : 0, ShapeSet, Unsorted);
        break;
    }
    }
    // Xlib buffers requests, so without the flush the new shape could wait until the connection is
    // next used.
    XFlush(dpy);
    return std::nullopt;
}

bool input_region_is_exact() { return true; }

bool cursor_position(int& x, int& y, bool* primary_down) {
    // One connection per thread for the thread's life (the watch never ends).
    thread_local Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    Window root_return = 0, child = 0;
    int wx = 0, wy = 0;
    unsigned mask = 0;
    // False also means that the pointer is on another screen than this root, so x and y count only
    // when the result is true.
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root_return, &child, &x, &y, &wx, &wy, &mask)) return false;
    if (primary_down) *primary_down = (mask & Button1Mask) != 0;
    return true;
}

} // namespace orvane::platform
