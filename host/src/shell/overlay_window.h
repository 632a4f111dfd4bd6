#pragma once
// The window manager's view of the Qt shell: the window "main" and the cursor
// reachable from any thread, and the global-shortcut facility.
#include "platform/hotkey.h"
#include "window/manager.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <mutex>
#include <string>

namespace orvane::shell {

class OverlayView;

// The window manager's window "main" on the view. On the event-loop thread
// every call goes to the view; without a view calls fail with "overlay window
// 'main' not found". No other thread ever waits for the event loop: the
// queries of the cursor watch (visibility, position, sizes, scale) are
// answered from a copy the view publishes on every change, the cursor is read
// on the calling thread, and a change asked from another thread is posted to
// the event loop (its failure is written there) while the call returns at
// once. The shell owns it; it outlives the threads that call it.
class GuiThreadWindow final : public window::OverlayWindow, public window::CursorSource {
public:
    GuiThreadWindow() = default;
    // Event-loop thread.
    void set_view(OverlayView* view);
    // Event-loop thread: `view` was shown, hidden, moved, resized or rescaled.
    void publish(OverlayView* view);

    Error show() override;
    Error hide() override;
    Result<bool> is_visible() override;
    Error set_always_on_top(bool on_top) override;
    Error set_ignore_cursor_events(bool ignore) override;
    Result<window::Point> outer_position() override;
    Result<window::Size> outer_size() override;
    Result<window::Size> inner_size() override;
    Error set_position(window::Point position) override;
    double scale_factor() override;
    std::optional<window::Monitor> primary_monitor() override;
    std::optional<window::Monitor> current_monitor() override;
    std::vector<window::Monitor> monitors() override;
    Error set_scale(double scale, window::Point position) override;
    void input_region_changed() override;
    // Event-loop thread.
    bool shapes_input() const override;

    Result<window::Point> cursor_position() override;

private:
    struct Snapshot {
        bool visible = false;
        window::Point position{0, 0};
        window::Size outer{0, 0};
        window::Size inner{0, 0};
        double scale = 1.0;
    };
    // Off the event-loop thread: the copy the view published; nothing on the
    // event-loop thread (ask the view) or without a view.
    std::optional<Snapshot> snapshot() const;
    // A change: on the event-loop thread at once; from any other thread
    // posted there, answering success.
    template <class F>
    Error change(const char* what, F f);

    QPointer<OverlayView> view_; // event-loop thread only
    mutable std::mutex snapshot_lock_;
    std::optional<Snapshot> snapshot_; // none without a view
    // Posted changes are delivered through it: gone with this object.
    QObject receiver_;
};

// The global-shortcut facility on the platform's hotkeys; presses reach the
// window manager on the event-loop thread.
class HotkeyShortcuts final : public window::ShortcutFacility {
public:
    HotkeyShortcuts();
    Error register_shortcut(const window::KeyCombo& combo, std::function<void()> on_pressed) override;
    Error unregister_shortcut(const window::KeyCombo& combo) override;

private:
    // Presses are delivered through it: none arrives once this is gone.
    QObject receiver_;
    std::unique_ptr<platform::GlobalHotkeys> hotkeys_;
    std::string unavailable_; // why there are no hotkeys, when there are none
};

} // namespace orvane::shell
