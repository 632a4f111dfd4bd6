// Qt's own X11 connection, so the platform's requests on our window travel in
// order with Qt's (shell/native_display.h).
#include "shell/native_display.h"

#include <QGuiApplication>

namespace orvane::shell {

void* native_display() {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? static_cast<void*>(x11->display()) : nullptr;
}

} // namespace orvane::shell
