/*
 * Lets any thread use a view that belongs to the event-loop thread. Changes run directly on that
 * thread and are queued to it from others; queries ask the view there and read a mutex-guarded
 * snapshot elsewhere. The view has to publish after its state changes, or other threads keep
 * seeing the old values. Hotkey presses take the same queued route, from the listener to the event
 * loop.
 */
#include "shell/overlay_window.h"

#include "platform/click_through.h"
#include "shell/web_view.h"

#include <QCoreApplication>
#include <QThread>

#include <cmath>
#include <iostream>

namespace orvane::shell {
namespace {

const std::string kNotFound(window::WINDOW_NOT_FOUND);

// Without an application object no thread counts as the event-loop thread, so changes are queued
// and queries use the snapshot.
bool on_event_loop_thread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// register_shortcut and unregister_shortcut hand the modifier bits to the platform unconverted, so
// both sets of flags must have equal values.
static_assert(unsigned(window::KeyCombo::Shift) == platform::HotkeyShift &&
              unsigned(window::KeyCombo::Control) == platform::HotkeyControl &&
              unsigned(window::KeyCombo::Alt) == platform::HotkeyAlt &&
              unsigned(window::KeyCombo::Super) == platform::HotkeySuper);

} // namespace

void GuiThreadWindow::set_view(OverlayView* view) {
    // Set before publishing, because publish ignores a view that is not the current one. Detaching
    // needs a call with null: view_ clears itself when the view is destroyed, but the snapshot
    // does not.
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
    // The view is read before the lock is taken, so other threads wait only for the final copy,
    // and all fields they see come from one publish.
    Snapshot s;
    s.visible = view->is_visible().value.value_or(false);
    s.position = view->outer_position().value.value_or(window::Point{0, 0});
    s.outer = view->outer_size().value.value_or(window::Size{0, 0});
    s.inner = view->inner_size().value.value_or(window::Size{0, 0});
    s.scale = view->scale_factor();
    std::lock_guard g(snapshot_lock_);
    snapshot_ = s;
}

std::optional<GuiThreadWindow::Snapshot> GuiThreadWindow::snapshot() const {
    if (on_event_loop_thread()) return std::nullopt; // ask the view itself
    std::lock_guard g(snapshot_lock_);
    return snapshot_;
}

// On the event-loop thread the result is the view's own; elsewhere success means only that the
// change was queued, so a query right after it may still return the old state. A direct call can
// also run ahead of changes already queued. The closure outlives the call, so `what` must be a
// string literal or last as long, and f must capture by value.
template <class F>
Error GuiThreadWindow::change(const char* what, F f) {
    if (on_event_loop_thread()) {
        if (!view_) return kNotFound;
        return f(*view_);
    }
    // The closure runs in the thread receiver_ lives in, so this object must be created on the
    // event-loop thread.
    QMetaObject::invokeMethod(
        &receiver_,
        [this, what, f] {
            // Checked when the closure runs, since the view may have gone while it was queued.
            if (!view_) return;
            if (auto err = f(*view_)) std::cerr << "[window] " << what << " failed: " << *err << '\n';
        },
        Qt::QueuedConnection);
    return std::nullopt;
}

// A query: the view's answer on the event-loop thread, else the published
// copy's; `fallback` without a view or a copy.
#define ORVANE_QUERY(fallback, from_copy, call)                                                                        \
    if (!on_event_loop_thread()) {                                                                                     \
        if (auto s = snapshot()) return from_copy;                                                                     \
        return fallback;                                                                                               \
    }                                                                                                                  \
    if (!view_) return fallback;                                                                                       \
    return view_->call

Error GuiThreadWindow::show() {
    return change("show", [](OverlayView& v) { return v.show(); });
}
Error GuiThreadWindow::hide() {
    return change("hide", [](OverlayView& v) { return v.hide(); });
}
Result<bool> GuiThreadWindow::is_visible() {
    // Each query takes its own snapshot, so two queries in a row can straddle a publish and
    // describe different moments.
    ORVANE_QUERY(Result<bool>::fail(kNotFound), (Result<bool>{s->visible, {}}), is_visible());
}
Error GuiThreadWindow::set_always_on_top(bool on_top) {
    return change("set_always_on_top", [on_top](OverlayView& v) { return v.set_always_on_top(on_top); });
}
Error GuiThreadWindow::set_ignore_cursor_events(bool ignore) {
    return change("set_ignore_cursor_events", [ignore](OverlayView& v) { return v.set_ignore_cursor_events(ignore); });
}
Result<window::Point> GuiThreadWindow::outer_position() {
    ORVANE_QUERY(Result<window::Point>::fail(kNotFound), (Result<window::Point>{s->position, {}}), outer_position());
}
Result<window::Size> GuiThreadWindow::outer_size() {
    ORVANE_QUERY(Result<window::Size>::fail(kNotFound), (Result<window::Size>{s->outer, {}}), outer_size());
}
Result<window::Size> GuiThreadWindow::inner_size() {
    ORVANE_QUERY(Result<window::Size>::fail(kNotFound), (Result<window::Size>{s->inner, {}}), inner_size());
}
Error GuiThreadWindow::set_position(window::Point position) {
    return change("set_position", [position](OverlayView& v) { return v.set_position(position); });
}
double GuiThreadWindow::scale_factor() { ORVANE_QUERY(1.0, s->scale, scale_factor()); }
// Screens are asked only where placement runs, on the event-loop thread.
std::optional<window::Monitor> GuiThreadWindow::primary_monitor() {
    // Off the event-loop thread this is empty even when a view exists, as the snapshot holds no
    // monitors.
    ORVANE_QUERY(std::nullopt, std::nullopt, primary_monitor());
}
std::optional<window::Monitor> GuiThreadWindow::current_monitor() {
    ORVANE_QUERY(std::nullopt, std::nullopt, current_monitor());
}
std::vector<window::Monitor> GuiThreadWindow::monitors() {
    ORVANE_QUERY(std::vector<window::Monitor>{}, std::vector<window::Monitor>{}, monitors());
}
Error GuiThreadWindow::set_scale(double scale, window::Point position) {
    return change("set_scale", [scale, position](OverlayView& v) { return v.set_scale(scale, position); });
}
void GuiThreadWindow::input_region_changed() {
    (void)change("input_region_changed", [](OverlayView& v) -> Error {
        v.input_region_changed();
        return std::nullopt;
    });
}

// Reads view_ with no thread check or snapshot, unlike the queries above.
bool GuiThreadWindow::shapes_input() const { return view_ && view_->shapes_input(); }

#undef ORVANE_QUERY

Result<window::Point> GuiThreadWindow::cursor_position() {
    int x = 0, y = 0;
    if (!platform::cursor_position(x, y)) return Result<window::Point>::fail("the pointer position is unknown");
    return {window::Point{x, y}, {}};
}

// hotkeys_ is assigned in the body because unavailable_ is declared after it: in the initialiser
// list the string would not yet be constructed when its address is filled in.
HotkeyShortcuts::HotkeyShortcuts() { hotkeys_ = platform::create_global_hotkeys(&unavailable_); }

Error HotkeyShortcuts::register_shortcut(const window::KeyCombo& combo, std::function<void()> on_pressed) {
    if (!hotkeys_) return unavailable_;
    // The callback is copied into each queued call, so a press already queued still runs after its
    // shortcut is unregistered, as long as receiver_ exists.
    return hotkeys_->add(combo.modifiers, combo.key, [this, on_pressed = std::move(on_pressed)] {
        // From the listener thread to the event loop, without waiting.
        QMetaObject::invokeMethod(&receiver_, on_pressed, Qt::QueuedConnection);
    });
}

Error HotkeyShortcuts::unregister_shortcut(const window::KeyCombo& combo) {
    if (!hotkeys_) return unavailable_;
    // Must be given the same modifiers and key as the registration, since the pair is all that
    // identifies it here.
    return hotkeys_->remove(combo.modifiers, combo.key);
}

} // namespace orvane::shell
