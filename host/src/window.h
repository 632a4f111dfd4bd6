#pragma once
// Overlay window manager: visibility, toggle accelerator, always-on-top,
// hit rectangle and click-through, placement and the position file.
// The shell implements OverlayWindow on its Qt window and attaches it; every
// operation here runs on the event-loop thread unless its comment says more.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::window {

// An operation's failure text; empty optional on success.
using Error = std::optional<std::string>;

template <class T>
struct Expected {
    std::optional<T> value;
    std::string error;
    explicit operator bool() const { return value.has_value(); }
    static Expected fail(std::string e) { return {std::nullopt, std::move(e)}; }
};

struct HitRect {
    double x;
    double y;
    double width;
    double height;
    friend bool operator==(const HitRect&, const HitRect&) = default;
};

struct Point {
    int x;
    int y;
};
struct Size {
    int width;
    int height;
};
struct Monitor {
    // Work area (without panels) in physical pixels of the virtual screen.
    int x, y, width, height;
    double scale_factor;
};

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view WINDOW_NOT_FOUND = "overlay window 'main' not found";
inline constexpr std::string_view DEFAULT_TOGGLE_SHORTCUT = "CommandOrControl+Shift+R";
inline constexpr int WINDOW_MARGIN = 12;
inline constexpr int RESTORE_PROBE_OFFSET = 24;
inline constexpr std::string_view POSITION_FILE_NAME = "window-position.json";
inline constexpr std::chrono::milliseconds CURSOR_POLL_INTERVAL{16};
inline constexpr std::chrono::milliseconds CLICK_THROUGH_RETRY_DELAY{500};
inline constexpr std::chrono::milliseconds POSITION_SAVE_INTERVAL{500};

// What the window manager asks of the shell's window. Positions and sizes are
// physical pixels; errors are the window system's text. Every method may be
// called from any thread (the cursor thread and command handlers included):
// the implementation carries the work out on the event-loop thread.
class OverlayWindow {
public:
    virtual ~OverlayWindow() = default;
    virtual Error show() = 0;
    virtual Error hide() = 0;
    virtual Expected<bool> is_visible() = 0;
    virtual Error set_always_on_top(bool on_top) = 0;
    virtual Error set_ignore_cursor_events(bool ignore) = 0;
    virtual Expected<Point> outer_position() = 0;
    virtual Expected<Size> outer_size() = 0;
    // The content area; the window has no frame, so it starts at the outer
    // top-left corner.
    virtual Expected<Size> inner_size() = 0;
    virtual Error set_position(Point position) = 0;
    // 1.0 when the window system cannot tell.
    virtual double scale_factor() = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;
    virtual std::optional<Monitor> current_monitor() = 0;
    virtual std::vector<Monitor> monitors() = 0;
    // The hit rectangle changed. A window whose click-through switch is an
    // input region (X11) re-applies the region when it currently takes input.
    virtual void input_region_changed() {}
};

// The pointer's position on the virtual screen, physical pixels.
class CursorSource {
public:
    virtual ~CursorSource() = default;
    virtual Expected<Point> cursor_position() = 0;
};
void attach_cursor_source(CursorSource* cursor);

// The shell attaches its window "main" after creating it and detaches it
// before destroying it.
void attach_main_window(OverlayWindow* window);
void detach_main_window(OverlayWindow* window);
Expected<OverlayWindow*> main_window();

// A parsed accelerator: modifier bits and one key name (upper-case).
struct KeyCombo {
    enum Modifier : unsigned { Shift = 1, Control = 2, Alt = 4, Super = 8 };
    unsigned modifiers = 0;
    std::string key;
    friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};
Expected<KeyCombo> parse_accelerator(std::string_view accelerator);

// The system's global-shortcut facility; registration calls on_pressed on the
// event-loop thread each time the combination goes down.
class ShortcutFacility {
public:
    virtual ~ShortcutFacility() = default;
    virtual Error register_shortcut(const KeyCombo& combo, std::function<void()> on_pressed) = 0;
    virtual Error unregister_shortcut(const KeyCombo& combo) = 0;
};
// Without a facility, registrations are kept as state only.
void attach_shortcut_facility(ShortcutFacility* facility);

Error set_overlay_visible(bool visible);
Error toggle_overlay_visible();
void ensure_always_on_top();

Error register_toggle_shortcut(std::string_view accelerator);
Expected<std::optional<std::string>> get_toggle_shortcut();

// Any thread.
Error set_click_through(bool enabled);
// The click-through state last applied with success; none before the first.
std::optional<bool> click_through_state();
// Any thread. Stores a usable rectangle, or clears it and fails.
Error set_hit_rect(double x, double y, double width, double height);
std::optional<HitRect> hit_rect();

// One pass of the cursor watch: decides whether the window ignores the mouse
// and applies a changed decision. Returns false when applying it failed (the
// caller then waits CLICK_THROUGH_RETRY_DELAY).
bool cursor_watch_pass();
// The body of the thread "overlay-cursor": a pass every CURSOR_POLL_INTERVAL
// until stop_cursor_watch.
void cursor_watch();
// Starts "overlay-cursor" unless it runs; ends the process when the thread
// cannot be created.
void start_cursor_watch();
// Stops and joins "overlay-cursor", calling `while_waiting` (which runs the
// event loop's pending calls) until the thread has ended. Event-loop thread.
void stop_cursor_watch(const std::function<void()>& while_waiting);

void restore_window_position();
void place_bottom_right();
void save_window_position();
std::optional<std::filesystem::path> position_file_path();
// A move of the window "main": the throttled position save. Saves at once
// unless a move caused a save less than POSITION_SAVE_INTERVAL before `now`.
void on_main_window_moved(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Forgets the toggle accelerator (state only), the hit rectangle, the applied
// click-through state and the last save time: a fresh process, for tests.
void reset_state();

// Shortest round-trip plain decimal, no exponent: 0, 220, -3, 1.5, 0.1.
std::string format_number(double value);

} // namespace orvane::window
