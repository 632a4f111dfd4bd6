#pragma once
// The window system's connection that platform/'s window calls take with a
// window (click_through.h, window_hints.h): the X11 Display Qt draws on, or
// none on Windows. The build picks the file that answers
// (native_display_x11.cpp, native_display_windows.cpp), so no code asks which
// system this is.

namespace orvane::shell {

// Null when there is none (Windows; a Linux session without X11).
void* native_display();

} // namespace orvane::shell
