#pragma once
// The window manager's view of the Qt shell: the window "main" and the cursor
// reachable from any thread, and the global-shortcut facility.
#include "platform/hotkey.h"
#include "window.h"

#include <QPointer>

#include <memory>
#include <mutex>
#include <string>

namespace orvane::shell {

class OverlayView;

// Forwards every call to the view on the event-loop thread and waits for the
// answer; without a view (or after the application ended) calls fail with
// "overlay window 'main' not found". Lives for the whole process, so threads
// that still hold it while the shell goes away never touch freed memory.
// The queries of the cursor watch (visibility, position, inner size, scale)
// are answered from a copy the view publishes on every change, and the cursor
// is read on the calling thread: a pass that changes nothing costs the event
// loop nothing.
class GuiThreadWindow final : public window::OverlayWindow, public window::CursorSource {
public:
    static GuiThreadWindow& instance();
    // Event-loop thread.
    void set_view(OverlayView* view);
    // Event-loop thread: `view` was shown, hidden, moved, resized or rescaled.
    void publish(OverlayView* view);

    window::Error show() override;
    window::Error hide() override;
    window::Expected<bool> is_visible() override;
    window::Error set_always_on_top(bool on_top) override;
    window::Error set_ignore_cursor_events(bool ignore) override;
    window::Expected<window::Point> outer_position() override;
    window::Expected<window::Size> outer_size() override;
    window::Expected<window::Size> inner_size() override;
    window::Error set_position(window::Point position) override;
    double scale_factor() override;
    std::optional<window::Monitor> primary_monitor() override;
    std::optional<window::Monitor> current_monitor() override;
    std::vector<window::Monitor> monitors() override;
    void input_region_changed() override;

    window::Expected<window::Point> cursor_position() override;

private:
    GuiThreadWindow() = default;
    struct Snapshot {
        bool visible = false;
        window::Point position{0, 0};
        window::Size inner{0, 0};
        double scale = 1.0;
    };
    std::optional<Snapshot> snapshot() const;

    QPointer<OverlayView> view_; // event-loop thread only
    mutable std::mutex snapshot_lock_;
    std::optional<Snapshot> snapshot_; // none without a view

};

// The global-shortcut facility on the platform's hotkeys; presses reach the
// window manager on the event-loop thread.
class HotkeyShortcuts final : public window::ShortcutFacility {
public:
    HotkeyShortcuts();
    window::Error register_shortcut(const window::KeyCombo& combo, std::function<void()> on_pressed) override;
    window::Error unregister_shortcut(const window::KeyCombo& combo) override;

private:
    std::unique_ptr<platform::GlobalHotkeys> hotkeys_;
    std::string unavailable_; // why there are no hotkeys, when there are none
};

} // namespace orvane::shell
