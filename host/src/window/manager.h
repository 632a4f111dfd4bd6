#pragma once
// The overlay window manager: visibility, toggle accelerator, always-on-top,
// hit rectangle and click-through, placement and the position file. An object
// the shell owns (tests make their own), over the window "main" the shell
// implements on Qt. Every operation runs on the event-loop thread unless its
// comment says more.
#include "window/geometry.h"
#include "window/types.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::window {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view WINDOW_NOT_FOUND = "overlay window 'main' not found";
inline constexpr std::string_view DEFAULT_TOGGLE_SHORTCUT = "CommandOrControl+Shift+R";
inline constexpr std::string_view POSITION_FILE_NAME = "window-position.json";
inline constexpr std::chrono::milliseconds CURSOR_POLL_INTERVAL{16};
inline constexpr std::chrono::milliseconds CLICK_THROUGH_RETRY_DELAY{500};
inline constexpr std::chrono::milliseconds POSITION_SAVE_INTERVAL{500};

// What the window manager asks of the shell's window. Positions and sizes are
// physical pixels; errors are the window system's text. The queries of the
// cursor watch (is_visible, outer_position, inner_size, scale_factor) are also
// asked from the "overlay-cursor" thread and must answer without waiting for
// the event loop; everything else is asked on the event-loop thread.
class OverlayWindow {
public:
    virtual ~OverlayWindow() = default;
    virtual Error show() = 0;
    virtual Error hide() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Error set_always_on_top(bool on_top) = 0;
    virtual Error set_ignore_cursor_events(bool ignore) = 0;
    virtual Result<Point> outer_position() = 0;
    virtual Result<Size> outer_size() = 0;
    // The content area; the window has no frame, so it starts at the outer
    // top-left corner.
    virtual Result<Size> inner_size() = 0;
    virtual Error set_position(Point position) = 0;
    // 1.0 when the window system cannot tell.
    virtual double scale_factor() = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;
    virtual std::optional<Monitor> current_monitor() = 0;
    virtual std::vector<Monitor> monitors() = 0;
    // The window at `scale` times its defined size (logical pixels), its page
    // zoomed by `scale` so it keeps its layout and draws its text sharp, and
    // its top-left corner at `position`, in one step. A window that shapes its
    // input re-applies the hit rectangle at the new scale.
    virtual Error set_scale(double scale, Point position) = 0;
    // The hit rectangle changed. A window whose click-through switch is an
    // input region (X11) re-applies the region when it currently takes input.
    virtual void input_region_changed() {}
    // True when the window takes mouse input on exactly the hit rectangle by
    // itself (an X11 input shape): a click is the radio's or the game's by
    // where it lands, so there is no cursor to watch. Event-loop thread.
    virtual bool shapes_input() const { return false; }
};

// The pointer's position on the virtual screen, physical pixels; asked on
// the "overlay-cursor" thread.
class CursorSource {
public:
    virtual ~CursorSource() = default;
    virtual Result<Point> cursor_position() = 0;
};

// The system's global-shortcut facility; registration calls on_pressed on the
// event-loop thread each time the combination goes down.
class ShortcutFacility {
public:
    virtual ~ShortcutFacility() = default;
    virtual Error register_shortcut(const KeyCombo& combo, std::function<void()> on_pressed) = 0;
    virtual Error unregister_shortcut(const KeyCombo& combo) = 0;
};

// Runs a job on the event-loop thread later, without waiting for it.
using PostToEventLoop = std::function<void(std::function<void()>)>;

class WindowManager {
public:
    // `post` carries the cursor watch's decisions to the event loop; without
    // one they run on the calling thread (tests).
    explicit WindowManager(PostToEventLoop post = {});
    // Stops the cursor watch.
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // The shell attaches its window "main" after creating it and detaches it
    // before destroying it; the objects attached outlive the cursor watch.
    void attach_main_window(OverlayWindow* window);
    void detach_main_window(OverlayWindow* window);
    // Any thread.
    Result<OverlayWindow*> main_window() const;
    void attach_cursor_source(CursorSource* cursor);
    // Without a facility, registrations are kept as state only.
    void attach_shortcut_facility(ShortcutFacility* facility);

    Error set_overlay_visible(bool visible);
    Error toggle_overlay_visible();
    void ensure_always_on_top();

    Error register_toggle_shortcut(std::string_view accelerator);
    std::optional<std::string> toggle_shortcut() const;

    Error set_click_through(bool enabled);
    // The click-through state last applied with success; none before the
    // first. Any thread.
    std::optional<bool> click_through_state() const;
    // Stores a usable rectangle, or clears it and fails. Any thread.
    Error set_hit_rect(double x, double y, double width, double height);
    std::optional<HitRect> hit_rect() const;

    // The radio's size as a factor of the window's defined size (see
    // usable_window_scale): the window resizes and its page zooms, the hit
    // rectangle (CSS pixels of the page) scales with it, and the window keeps
    // its top-left corner, or its bottom-right placement, within its work
    // area (resized_position); a changed position is saved. Anything else
    // than a usable scale fails with WINDOW_SCALE_RANGE and changes nothing.
    Error set_window_scale(double scale);
    // 1 until a scale was applied. Any thread.
    double window_scale() const;

    // One pass of the cursor watch ("overlay-cursor" thread): decides whether
    // the window ignores the mouse and posts a changed decision to the event
    // loop. Returns false when the last decision applied failed (the watch
    // then waits CLICK_THROUGH_RETRY_DELAY).
    bool cursor_watch_pass();
    // Starts "overlay-cursor" unless it runs or the window shapes its input
    // itself; ends the process when the thread cannot be created.
    void start_cursor_watch();
    // Stops and joins "overlay-cursor". The thread never waits for the event
    // loop, so this returns within one poll interval.
    void stop_cursor_watch();

    void restore_window_position();
    void place_bottom_right();
    // Any thread (quitting).
    void save_window_position();
    // A move of the window "main": the throttled position save. Saves at once
    // unless a move caused a save less than POSITION_SAVE_INTERVAL before `now`.
    void on_main_window_moved(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    void apply_click_through(bool ignore);
    bool cursor_over_radio(OverlayWindow& win);
    void cursor_watch();

    PostToEventLoop post_;
    // Attached on the event-loop thread, read from every thread.
    std::atomic<OverlayWindow*> main_window_{nullptr};
    std::atomic<ShortcutFacility*> shortcuts_{nullptr};
    std::atomic<CursorSource*> cursor_{nullptr};

    mutable std::mutex toggle_lock_;
    std::optional<KeyCombo> toggle_combo_;
    std::optional<std::string> toggle_accelerator_;

    mutable std::mutex hit_rect_lock_;
    std::optional<HitRect> hit_rect_;
    std::atomic<double> window_scale_{1.0};

    // 0 undetermined, 1 false, 2 true: the click-through state last applied,
    // and the decision posted but not applied yet.
    std::atomic<unsigned char> click_through_{0};
    std::atomic<unsigned char> pending_{0};
    // Set when applying a decision failed; the watch's next pass waits.
    std::atomic<bool> switch_failed_{false};

    std::mutex last_save_lock_;
    std::optional<std::chrono::steady_clock::time_point> last_save_;
    // One writer of the position file at a time (the move handler, a quit).
    std::mutex position_file_lock_;

    std::mutex cursor_thread_lock_;
    std::thread cursor_thread_;
    std::atomic<bool> cursor_stop_{false};
};

std::optional<std::filesystem::path> position_file_path();

} // namespace orvane::window
