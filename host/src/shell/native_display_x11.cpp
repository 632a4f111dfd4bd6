// Qt on X11, and Qt's own connection, so the platform's requests on our window
// travel in order with Qt's (shell/native_display.h).
#include "shell/native_display.h"

#include <QGuiApplication>

namespace orvane::shell {

void choose_window_system() {
    // The overlay (its stacking, input shape and focus) and push-to-talk are
    // built on X11: in a Wayland session the program runs through XWayland
    // unless the user names another platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
}

void* native_display() {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? static_cast<void*>(x11->display()) : nullptr;
}

bool native_windows() { return native_display() != nullptr; }

} // namespace orvane::shell
