#pragma once
// A top-level window as the window system names it, exactly as wide as Qt's
// WId: an X11 window id, or a Windows HWND, which is a pointer (64 bits where
// unsigned long has 32). A type of its own, so no other number passes for one.
#include <cstdint>

namespace orvane::platform {

enum class NativeWindow : std::uintptr_t {};

} // namespace orvane::platform
