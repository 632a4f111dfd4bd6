#include "shell/overlay_window.h"

#include "shell/web_view.h"

#include <QCoreApplication>
#include <QCursor>
#include <QThread>

#include <cmath>

namespace orvane::shell {
namespace {

const std::string kNotFound(window::WINDOW_NOT_FOUND);

// Runs f on the event-loop thread and returns its answer; `fallback` when the
// event loop is gone or ends before it ran f.
template <class R, class F>
R on_event_loop(R fallback, F f) {
    auto* app = QCoreApplication::instance();
    if (!app) return fallback;
    if (QThread::currentThread() == app->thread()) return f();
    R result = fallback;
    QMetaObject::invokeMethod(app, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
}

static_assert(unsigned(window::KeyCombo::Shift) == platform::HotkeyShift &&
              unsigned(window::KeyCombo::Control) == platform::HotkeyControl &&
              unsigned(window::KeyCombo::Alt) == platform::HotkeyAlt &&
              unsigned(window::KeyCombo::Super) == platform::HotkeySuper);

} // namespace

GuiThreadWindow& GuiThreadWindow::instance() {
    static auto* w = new GuiThreadWindow; // never freed, see the header
    return *w;
}

void GuiThreadWindow::set_view(OverlayView* view) { view_ = view; }

#define ORVANE_FORWARD(R, fallback, call)                                                                   \
    return on_event_loop<R>(fallback, [this]() -> R {                                                       \
        if (!view_) return fallback;                                                                        \
        return view_->call;                                                                                 \
    })

window::Error GuiThreadWindow::show() { ORVANE_FORWARD(window::Error, kNotFound, show()); }
window::Error GuiThreadWindow::hide() { ORVANE_FORWARD(window::Error, kNotFound, hide()); }
window::Expected<bool> GuiThreadWindow::is_visible() {
    ORVANE_FORWARD(window::Expected<bool>, window::Expected<bool>::fail(kNotFound), is_visible());
}
window::Error GuiThreadWindow::set_always_on_top(bool on_top) {
    return on_event_loop<window::Error>(kNotFound, [this, on_top]() -> window::Error {
        if (!view_) return kNotFound;
        return view_->set_always_on_top(on_top);
    });
}
window::Error GuiThreadWindow::set_ignore_cursor_events(bool ignore) {
    return on_event_loop<window::Error>(kNotFound, [this, ignore]() -> window::Error {
        if (!view_) return kNotFound;
        return view_->set_ignore_cursor_events(ignore);
    });
}
window::Expected<window::Point> GuiThreadWindow::outer_position() {
    ORVANE_FORWARD(window::Expected<window::Point>, window::Expected<window::Point>::fail(kNotFound), outer_position());
}
window::Expected<window::Size> GuiThreadWindow::outer_size() {
    ORVANE_FORWARD(window::Expected<window::Size>, window::Expected<window::Size>::fail(kNotFound), outer_size());
}
window::Expected<window::Size> GuiThreadWindow::inner_size() {
    ORVANE_FORWARD(window::Expected<window::Size>, window::Expected<window::Size>::fail(kNotFound), inner_size());
}
window::Error GuiThreadWindow::set_position(window::Point position) {
    return on_event_loop<window::Error>(kNotFound, [this, position]() -> window::Error {
        if (!view_) return kNotFound;
        return view_->set_position(position);
    });
}
double GuiThreadWindow::scale_factor() { ORVANE_FORWARD(double, 1.0, scale_factor()); }
std::optional<window::Monitor> GuiThreadWindow::primary_monitor() {
    ORVANE_FORWARD(std::optional<window::Monitor>, std::nullopt, primary_monitor());
}
std::optional<window::Monitor> GuiThreadWindow::current_monitor() {
    ORVANE_FORWARD(std::optional<window::Monitor>, std::nullopt, current_monitor());
}
std::vector<window::Monitor> GuiThreadWindow::monitors() {
    ORVANE_FORWARD(std::vector<window::Monitor>, {}, monitors());
}
void GuiThreadWindow::input_region_changed() {
    on_event_loop<bool>(false, [this] {
        if (view_) view_->input_region_changed();
        return true;
    });
}

#undef ORVANE_FORWARD

window::Expected<window::Point> GuiThreadWindow::cursor_position() {
    using Result = window::Expected<window::Point>;
    return on_event_loop<Result>(Result::fail("the event loop has ended"), [this]() -> Result {
        // The same logical-to-physical mapping as the window's own position.
        const double s = view_ ? view_->scale_factor() : 1.0;
        const QPoint p = QCursor::pos();
        return {window::Point{int(std::lround(p.x() * s)), int(std::lround(p.y() * s))}, {}};
    });
}

HotkeyShortcuts::HotkeyShortcuts() {
    hotkeys_ = platform::create_global_hotkeys(&unavailable_);
}

window::Error HotkeyShortcuts::register_shortcut(const window::KeyCombo& combo, std::function<void()> on_pressed) {
    if (!hotkeys_) return unavailable_;
    return hotkeys_->add(combo.modifiers, combo.key, [on_pressed = std::move(on_pressed)] {
        // From the listener thread to the event loop, without waiting.
        if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, on_pressed, Qt::QueuedConnection);
    });
}

window::Error HotkeyShortcuts::unregister_shortcut(const window::KeyCombo& combo) {
    if (!hotkeys_) return unavailable_;
    return hotkeys_->remove(combo.modifiers, combo.key);
}

} // namespace orvane::shell
