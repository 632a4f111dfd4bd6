#pragma once
// The window system Qt draws on, and the connection platform/'s window calls
// take with a window (click_through.h, window_hints.h): the X11 Display Qt
// draws on, or none on Windows. The build picks the file that answers
// (native_display_x11.cpp, native_display_windows.cpp), so no code asks which
// system this is.

namespace orvane::shell {

// Before the application object exists: the window system Qt is to draw on,
// the one platform/'s window calls are built for.
void choose_window_system();

// Null when there is none (Windows; a Linux session without X11).
void* native_display();

// Whether platform/'s window calls reach this session's windows: always on
// Windows; on Linux only under X11 (not in a Wayland session).
bool native_windows();

} // namespace orvane::shell
