#include "shell/overlay_window.h"

#include "platform/click_through.h"
#include "shell/web_view.h"

#include <QCoreApplication>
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

void GuiThreadWindow::set_view(OverlayView* view) {
    view_ = view;
    if (view) {
        publish(view);
    } else {
        std::lock_guard g(snapshot_lock_);
        snapshot_.reset();
    }
}

void GuiThreadWindow::publish(OverlayView* view) {
    if (!view || view != view_) return;
    Snapshot s;
    s.visible = view->is_visible().value.value_or(false);
    s.position = view->outer_position().value.value_or(window::Point{0, 0});
    s.inner = view->inner_size().value.value_or(window::Size{0, 0});
    s.scale = view->scale_factor();
    std::lock_guard g(snapshot_lock_);
    snapshot_ = s;
}

std::optional<GuiThreadWindow::Snapshot> GuiThreadWindow::snapshot() const {
    auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) return std::nullopt; // ask the view itself
    std::lock_guard g(snapshot_lock_);
    return snapshot_;
}

#define ORVANE_FORWARD(R, fallback, call)                                                                   \
    return on_event_loop<R>(fallback, [this]() -> R {                                                       \
        if (!view_) return fallback;                                                                        \
        return view_->call;                                                                                 \
    })

window::Error GuiThreadWindow::show() { ORVANE_FORWARD(window::Error, kNotFound, show()); }
window::Error GuiThreadWindow::hide() { ORVANE_FORWARD(window::Error, kNotFound, hide()); }
window::Expected<bool> GuiThreadWindow::is_visible() {
    if (auto s = snapshot()) return {s->visible, {}};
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
    if (auto s = snapshot()) return {s->position, {}};
    ORVANE_FORWARD(window::Expected<window::Point>, window::Expected<window::Point>::fail(kNotFound), outer_position());
}
window::Expected<window::Size> GuiThreadWindow::outer_size() {
    ORVANE_FORWARD(window::Expected<window::Size>, window::Expected<window::Size>::fail(kNotFound), outer_size());
}
window::Expected<window::Size> GuiThreadWindow::inner_size() {
    if (auto s = snapshot()) return {s->inner, {}};
    ORVANE_FORWARD(window::Expected<window::Size>, window::Expected<window::Size>::fail(kNotFound), inner_size());
}
window::Error GuiThreadWindow::set_position(window::Point position) {
    return on_event_loop<window::Error>(kNotFound, [this, position]() -> window::Error {
        if (!view_) return kNotFound;
        return view_->set_position(position);
    });
}
double GuiThreadWindow::scale_factor() {
    if (auto s = snapshot()) return s->scale;
    ORVANE_FORWARD(double, 1.0, scale_factor());
}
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
    int x = 0, y = 0;
    if (!platform::cursor_position(x, y)) return window::Expected<window::Point>::fail("the pointer position is unknown");
    return {window::Point{x, y}, {}};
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
