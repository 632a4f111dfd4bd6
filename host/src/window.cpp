/*
 * Runs the overlay window through interfaces that the shell attaches: atomics hold the window, the
 * shortcut facility and the cursor source, and functions load them on use, so a missing window
 * becomes an error or a quiet return. A polling thread compares the pointer with the window and
 * its hit rectangle and switches mouse pass-through when the answer changes. Moves go through a
 * throttle into a small JSON file, which a restore reads back and checks against the attached
 * displays before using it. Toggle shortcut, hit rectangle and save time are shared state, each
 * behind its own mutex. A cursor watch that was started has to be stopped while the event loop can
 * still turn, because its passes may wait for that loop.
 */
#include "window.h"

#include "config.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <pthread.h>
#endif

namespace orvane::window {
namespace {

// Attached on the event-loop thread, read from every thread; the objects
// behind them outlive the threads that read them.
std::atomic<OverlayWindow*> g_main_window{nullptr};
std::atomic<ShortcutFacility*> g_shortcuts{nullptr};
// While this is null, cursor_over_radio answers "inside", so a visible window keeps taking the
// mouse.
std::atomic<CursorSource*> g_cursor{nullptr};

// Both fields are set and cleared together under the lock. The combo serves comparison and
// unregistering; the accelerator is the caller's own spelling, handed back by get_toggle_shortcut.
struct ToggleShortcutState {
    std::mutex lock;
    std::optional<KeyCombo> combo;
    std::optional<std::string> accelerator;
};
ToggleShortcutState& toggle_shortcut() {
    static ToggleShortcutState s;
    return s;
}

// Held just long enough to copy or replace the rectangle, since the cursor thread reads it on its
// passes. An empty rectangle means that the whole content area takes the mouse.
std::mutex g_hit_rect_lock;
std::optional<HitRect> g_hit_rect;

// 0 undetermined, 1 false, 2 true: the click-through state last applied.
std::atomic<unsigned char> CLICK_THROUGH{0};

// Covers the throttle's check and stamp, not the file write, so a slow disk does not hold up
// another move's check.
std::mutex g_last_save_lock;
// One writer of the position file at a time (the move handler, a quit).
std::mutex g_position_file_lock;
// A steady clock keeps the throttle right when the wall clock is changed. While empty, the next
// move saves at once.
std::optional<std::chrono::steady_clock::time_point> g_last_save;

// The cast to unsigned char is required: toupper is undefined for negative values, which a plain
// char may hold for non-ASCII bytes.
std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The facility calls this with no caller to take an error, so a failure ends in the log. It takes
// no shortcut lock.
void on_toggle_pressed() {
    if (auto err = toggle_overlay_visible()) std::cerr << "[window] toggle shortcut failed: " << *err << '\n';
}

} // namespace

void attach_main_window(OverlayWindow* window) { g_main_window.store(window, std::memory_order_release); }

// Clears the pointer if it still names this window. When B was attached after A, a late detach of
// A fails the comparison and leaves B in place.
void detach_main_window(OverlayWindow* window) {
    OverlayWindow* expected = window;
    g_main_window.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

// The acquire load pairs with the release store in attach_main_window, so a thread that sees the
// pointer also sees the finished object. The pointer is borrowed; callers must not delete it.
Expected<OverlayWindow*> main_window() {
    OverlayWindow* w = g_main_window.load(std::memory_order_acquire);
    if (!w) return Expected<OverlayWindow*>::fail(std::string(WINDOW_NOT_FOUND));
    return {w, {}};
}

void attach_shortcut_facility(ShortcutFacility* facility) {
    // Registrations belong to the facility that made them.
    auto& state = toggle_shortcut();
    std::lock_guard guard(state.lock);
    // The exchange happens under the state lock, so register_toggle_shortcut can't pair the old
    // combo with the new facility. Were the combo kept, asking for the same keys again would count
    // as unchanged and the new facility would not be told. Attaching the same facility again keeps
    // the state.
    if (g_shortcuts.exchange(facility, std::memory_order_acq_rel) != facility) {
        state.combo.reset();
        state.accelerator.reset();
    }
}

void attach_cursor_source(CursorSource* cursor) { g_cursor.store(cursor, std::memory_order_release); }

// Splits at '+', trims spaces and upper-cases; the last part is the key and those before it are
// modifiers. "CommandOrControl+Shift+R" gives COMMANDORCONTROL, SHIFT and R, so modifiers are 2 |
// 1 = 3 and the key is "R".
Expected<KeyCombo> parse_accelerator(std::string_view accelerator) {
    KeyCombo combo;
    if (accelerator.empty()) return Expected<KeyCombo>::fail("empty accelerator");
    std::size_t start = 0;
    std::vector<std::string> parts;
    while (true) {
        const auto plus = accelerator.find('+', start);
        auto token = accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
        // Catches leading, doubled and trailing plus signs. For "Ctrl+" the second round starts at
        // 5, the text's length, where substr is still valid and returns an empty token.
        if (token.empty()) return Expected<KeyCombo>::fail("empty key name in '" + std::string(accelerator) + "'");
        parts.push_back(upper(token));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // The loop above stored at least one part, so back() below is valid. A lone "F5" skips this
    // loop. Order and repeats don't matter, because the bits are OR-ed: "Ctrl+Control+K" gives 2.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto& m = parts[i];
        unsigned bit = 0;
        if (m == "SHIFT") bit = KeyCombo::Shift;
        else if (m == "CONTROL" || m == "CTRL" || m == "COMMANDORCONTROL" || m == "CMDORCTRL" ||
                 m == "COMMANDORCTRL" || m == "CMDORCONTROL")
            bit = KeyCombo::Control;
        else if (m == "ALT" || m == "OPTION") bit = KeyCombo::Alt;
        else if (m == "SUPER" || m == "META" || m == "COMMAND" || m == "CMD") bit = KeyCombo::Super;
        else return Expected<KeyCombo>::fail("unknown modifier " + m);
        combo.modifiers |= bit;
    }
    const auto& key = parts.back();
    const bool letter_or_digit = key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]));
    // Accepts F1 to F24. The length limit keeps atoi to two digits, and a bare "F" already passed
    // as a letter.
    const bool function_key = key.size() >= 2 && key.size() <= 3 && key[0] == 'F' &&
                              std::all_of(key.begin() + 1, key.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
                              std::atoi(key.c_str() + 1) >= 1 && std::atoi(key.c_str() + 1) <= 24;
    // Must be written in upper case, as the parts were upper-cased before the comparison: "PageUp"
    // arrives as PAGEUP.
    static const char* named[] = {"SPACE", "TAB", "ENTER", "ESCAPE", "BACKSPACE", "DELETE", "INSERT", "HOME",
                                  "END", "PAGEUP", "PAGEDOWN", "UP", "DOWN", "LEFT", "RIGHT", "BACKQUOTE",
                                  "MINUS", "EQUAL", "COMMA", "PERIOD", "SLASH", "BACKSLASH", "SEMICOLON",
                                  "QUOTE", "BRACKETLEFT", "BRACKETRIGHT"};
    const bool is_named = std::find(std::begin(named), std::end(named), key) != std::end(named);
    if (!letter_or_digit && !function_key && !is_named) return Expected<KeyCombo>::fail("unknown key " + key);
    combo.key = key;
    return {combo, {}};
}

// When showing, the on-top flag is set again after show() has succeeded. A failure of that second
// step is logged and not returned, so success here means that the window was shown.
Error set_overlay_visible(bool visible) {
    auto w = main_window();
    if (!w) return w.error;
    if (visible) {
        if (auto err = (*w.value)->show()) return err;
        ensure_always_on_top();
        return std::nullopt;
    }
    return (*w.value)->hide();
}

Error toggle_overlay_visible() {
    auto w = main_window();
    if (!w) return w.error;
    auto shown = (*w.value)->is_visible();
    // Without a known visibility there is nothing to invert, so the query's error goes back and
    // the window is left alone.
    if (!shown) return shown.error;
    return set_overlay_visible(!*shown.value);
}

void ensure_always_on_top() {
    auto w = main_window();
    if (!w) return;
    if (auto err = (*w.value)->set_always_on_top(true)) {
        std::cerr << "[window] set_always_on_top failed: " << *err << '\n';
    }
}

// Parsing comes before any change, so text that doesn't parse leaves the present shortcut
// registered and recorded.
Error register_toggle_shortcut(std::string_view accelerator) {
    auto combo = parse_accelerator(accelerator);
    if (!combo) return "'" + std::string(accelerator) + "' is not a valid accelerator: " + combo.error;
    auto& state = toggle_shortcut();
    std::lock_guard guard(state.lock);
    // Both fields are emptied up front and filled again on success. If the facility refuses the
    // new combination, the state says "no shortcut", in step with the old one having been given
    // up.
    auto old_combo = std::exchange(state.combo, std::nullopt);
    auto old_text = std::exchange(state.accelerator, std::nullopt);
    // Compares parsed keys, not text: after "Ctrl+R", a request for "Control+R" makes no facility
    // call and the first spelling stays recorded.
    if (old_combo && *old_combo == *combo.value) {
        state.combo = std::move(old_combo);
        state.accelerator = std::move(old_text);
        return std::nullopt;
    }
    ShortcutFacility* facility = g_shortcuts.load(std::memory_order_acquire);
    // The old combination is released before the new one is requested. A failed release is ignored
    // and the registration goes ahead.
    if (old_combo && facility) (void)facility->unregister_shortcut(*old_combo);
    if (facility) {
        // The state lock is held during this call, so a facility must not call get_toggle_shortcut
        // or register_toggle_shortcut from inside it: the mutex is not recursive.
        if (auto err = facility->register_shortcut(*combo.value, on_toggle_pressed)) {
            return "could not register '" + std::string(accelerator) + "': " + *err;
        }
    }
    state.combo = *combo.value;
    state.accelerator = std::string(accelerator);
    return std::nullopt;
}

Expected<std::optional<std::string>> get_toggle_shortcut() {
    auto& state = toggle_shortcut();
    std::lock_guard guard(state.lock);
    // The outer value is set even when no shortcut exists; the inner optional tells the two cases
    // apart.
    return {state.accelerator, {}};
}

Error set_click_through(bool enabled) {
    auto w = main_window();
    if (!w) return w.error;
    if (auto err = (*w.value)->set_ignore_cursor_events(enabled)) return err;
    // Stored after the window has accepted the change. A failed call keeps the old value, so the
    // next cursor_watch_pass still sees a difference and tries again.
    CLICK_THROUGH.store(enabled ? 2 : 1, std::memory_order_release);
    return std::nullopt;
}

std::optional<bool> click_through_state() {
    const auto v = CLICK_THROUGH.load(std::memory_order_acquire);
    if (v == 0) return std::nullopt;
    return v == 2;
}

Error set_hit_rect(double x, double y, double width, double height) {
    // The sign tests alone would let an infinite width through, and the finite tests alone a zero
    // one. Negative x or y is allowed.
    const bool usable = std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height) &&
                        width > 0 && height > 0;
    {
        std::lock_guard guard(g_hit_rect_lock);
        if (usable) g_hit_rect = HitRect{x, y, width, height};
        else g_hit_rect.reset();
    }
    // Outside the lock: the window may read the rectangle back.
    if (auto* w = g_main_window.load(std::memory_order_acquire)) w->input_region_changed();
    if (usable) return std::nullopt;
    return "hit rect " + format_number(width) + "x" + format_number(height) + " at (" + format_number(x) + ", " +
           format_number(y) + ") is not a usable rectangle; falling back to the full window";
}

std::optional<HitRect> hit_rect() {
    std::lock_guard guard(g_hit_rect_lock);
    return g_hit_rect;
}

namespace {

// True when the cursor lies over the interactive part of a shown window.
// Any failed query counts as inside, so the overlay stays usable.
bool cursor_over_radio(OverlayWindow& win) {
    auto pos = win.outer_position();
    if (!pos) return true;
    auto inner = win.inner_size();
    if (!inner) return true;
    const double s = win.scale_factor();
    CursorSource* source = g_cursor.load(std::memory_order_acquire);
    if (!source) return true;
    auto cursor = source->cursor_position();
    if (!cursor) return true;
    // Without a hit rectangle the whole content area counts. With one, its values are scaled to
    // physical pixels: {10, 20, 100, 50} at scale 1.5 spans 15 to 165 across and 30 to 105 down.
    // For a window at (200, 300), a cursor at (215, 330) is inside, while (365, 330) is outside
    // because the right edge is exclusive.
    double left = 0, top = 0, right = inner.value->width, bottom = inner.value->height;
    if (auto r = hit_rect()) {
        left = r->x * s;
        top = r->y * s;
        right = left + r->width * s;
        bottom = top + r->height * s;
    }
    // Converting before subtracting avoids int overflow for coordinates far apart.
    const double dx = double(cursor.value->x) - double(pos.value->x);
    const double dy = double(cursor.value->y) - double(pos.value->y);
    // Written so that any comparison with a NaN makes the answer "outside".
    return left <= dx && dx < right && top <= dy && dy < bottom;
}

} // namespace

bool cursor_watch_pass() {
    OverlayWindow* win = g_main_window.load(std::memory_order_acquire);
    if (!win) return true;
    bool ignore = false;
    // A hidden window ignores the mouse, and the short circuit then skips the cursor queries. If
    // visibility can't be read, ignore stays false and the window takes the mouse.
    if (auto shown = win->is_visible()) ignore = !*shown.value || !cursor_over_radio(*win);
    const unsigned char wanted = ignore ? 2 : 1;
    // Skips the window call while nothing changed. The undetermined 0 matches neither 1 nor 2, so
    // the first pass applies its answer. A set_click_through from elsewhere writes the same state,
    // and the next pass overrides it if it disagrees.
    if (CLICK_THROUGH.load(std::memory_order_acquire) == wanted) return true;
    if (auto err = set_click_through(ignore)) {
        // The window went away during the pass (the shell is closing): the
        // next pass finds no window, so there is nothing to report.
        if (g_main_window.load(std::memory_order_acquire) != win) return true;
        std::cerr << "[window] set_ignore_cursor_events(" << (ignore ? "true" : "false") << ") failed: " << *err
                  << '\n';
        return false;
    }
    return true;
}

namespace {
// The "overlay-cursor" thread: started and joined on the event-loop thread.
// Never destroyed: a program that ends without stop_cursor_watch must not die
// on a joinable thread.
std::mutex g_cursor_thread_lock;
std::thread& g_cursor_thread = *new std::thread;
// The two flags form a handshake: stop_cursor_watch raises the stop flag, and the thread raises
// the done flag as its last act.
std::atomic<bool> g_cursor_stop{false};
std::atomic<bool> g_cursor_done{false};
} // namespace

void cursor_watch() {
    // acquire: pairs with stop_cursor_watch's release.
    while (!g_cursor_stop.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(CURSOR_POLL_INTERVAL);
        // Checked again after the sleep, so that a stop requested meanwhile doesn't begin another
        // pass that may need the event loop.
        if (g_cursor_stop.load(std::memory_order_acquire)) break;
        // A failure adds this delay to the normal interval, which limits the log lines. A stop
        // requested during the delay is noticed when it ends.
        if (!cursor_watch_pass()) std::this_thread::sleep_for(CLICK_THROUGH_RETRY_DELAY);
    }
    // release: stop_cursor_watch may join once it sees this.
    g_cursor_done.store(true, std::memory_order_release);
}

void start_cursor_watch() {
    std::lock_guard guard(g_cursor_thread_lock);
    // The thread object stays joinable until stop_cursor_watch joins it, so a second start does
    // nothing.
    if (g_cursor_thread.joinable()) return;
    // A previous stop left both flags true, so they must be reset before the thread exists.
    // Relaxed is enough, because creating the thread makes earlier writes visible to it.
    g_cursor_stop.store(false, std::memory_order_relaxed);
    g_cursor_done.store(false, std::memory_order_relaxed);
    try {
        g_cursor_thread = std::thread([] {
#ifdef __linux__
            // Linux allows 15 characters in a thread name and the call fails on longer ones; this
            // one has 14.
            pthread_setname_np(pthread_self(), "overlay-cursor");
#endif
            cursor_watch();
        });
    } catch (const std::system_error& e) {
        std::cerr << "failed to spawn overlay-cursor thread: " << e.what() << '\n';
        std::exit(1);
    }
}

// The thread lock is held while while_waiting runs, so that callback must not start or stop the
// watch. After the join the thread object is empty: another stop returns at once and a new start
// is possible.
void stop_cursor_watch(const std::function<void()>& while_waiting) {
    std::lock_guard guard(g_cursor_thread_lock);
    if (!g_cursor_thread.joinable()) return;
    // release: the thread's next check sees it.
    g_cursor_stop.store(true, std::memory_order_release);
    // A pass may be waiting for the event loop (the window's calls run
    // there), so the caller keeps it turning until the thread has left.
    while (!g_cursor_done.load(std::memory_order_acquire)) {
        if (while_waiting) while_waiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    g_cursor_thread.join();
}

std::string format_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Fixed notation without a precision gives the fewest digits that read
    // back to the same double, and never an exponent.
    char buf[400];
    // 400 characters hold any finite double in this form: the largest has 309 digits before the
    // point, and the smallest need a little over 320 places after it.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc{}) return "NaN";
    return std::string(buf, end);
}

std::optional<std::filesystem::path> position_file_path() {
    auto base = platform::roaming_app_data_dir();
    if (!base) return std::nullopt;
    return *base / std::string(config::app_identifier()) / std::string(POSITION_FILE_NAME);
}

// Writes text such as {"x":-120,"y":48}, the form restore_window_position reads. With no window,
// position or data folder it returns quietly and leaves the file as it was.
void save_window_position() {
    auto w = main_window();
    if (!w) return;
    auto pos = (*w.value)->outer_position();
    if (!pos) return;
    auto path = position_file_path();
    if (!path) return;
    std::error_code ec;
    // The error_code overload doesn't throw, and a folder that already exists is not an error.
    std::filesystem::create_directories(path->parent_path(), ec);
    // Whole or not at all: a quit, a crash or a power cut mid-write must not
    // leave a file that restores nothing.
    const std::string text = "{\"x\":" + std::to_string(pos.value->x) + ",\"y\":" + std::to_string(pos.value->y) + "}";
    std::lock_guard guard(g_position_file_lock);
    (void)platform::write_file_atomically(*path, text);
}

void place_bottom_right() {
    auto w = main_window();
    if (!w) return;
    auto* win = *w.value;
    auto monitor = win->primary_monitor();
    // The window's own monitor is the second choice, for systems that name no primary one.
    if (!monitor) monitor = win->current_monitor();
    if (!monitor) {
        std::cerr << "[window] no monitor available; leaving the overlay where it spawned\n";
        return;
    }
    auto size = win->outer_size();
    if (!size) {
        std::cerr << "[window] outer_size failed: " << size.error << '\n';
        return;
    }
    // The margin grows with the display's scale: 12 at 1.25 gives 15. It is clamped before the
    // cast, since casting a double outside int's range is undefined; NaN passes through clamp and
    // so is tested separately.
    const double m = std::round(WINDOW_MARGIN * monitor->scale_factor);
    const int margin = std::isnan(m) ? 0
                                     : static_cast<int>(std::clamp(m, double(std::numeric_limits<int>::min()),
                                                                   double(std::numeric_limits<int>::max())));
    // On a work area of 1920x1040 at the origin with margin 15, a 300x200 window goes to (1920 -
    // 315, 1040 - 215) = (1605, 825).
    const int x = monitor->x + monitor->width - (size.value->width + margin);
    const int y = monitor->y + monitor->height - (size.value->height + margin);
    if (auto err = win->set_position({x, y})) {
        std::cerr << "[window] set_position(" << x << ", " << y << ") failed: " << *err << '\n';
    }
}

void restore_window_position() {
    auto w = main_window();
    if (!w) return;
    auto* win = *w.value;
    auto path = position_file_path();
    if (!path) return place_bottom_right();
    std::ifstream in(*path, std::ios::binary);
    if (!in) return place_bottom_right();
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions switched off, broken text yields a discarded value. That is not an object,
    // so read_int finds nothing and the fallback below applies.
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    const auto read_int = [&](const char* key) -> std::optional<int> {
        if (!j.is_object()) return std::nullopt;
        auto it = j.find(key);
        if (it == j.end()) return std::nullopt;
        // Must come before the signed test, which is also true for unsigned numbers: a value above
        // the int64 range would wrap there and could pass the range check.
        if (it->is_number_unsigned()) {
            auto v = it->get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
            return static_cast<int>(v);
        }
        if (it->is_number_integer()) {
            auto v = it->get<std::int64_t>();
            if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
            return static_cast<int>(v);
        }
        return std::nullopt;
    };
    auto x = read_int("x");
    auto y = read_int("y");
    if (!x || !y) return place_bottom_right();
    auto size = win->outer_size();
    auto monitors = win->monitors();
    constexpr const char* off = "[window] saved position is off every attached display; falling back to bottom-right\n";
    if (!size || monitors.empty()) {
        std::cerr << off;
        return place_bottom_right();
    }
    // The probe point lies halfway across the window and 24 pixels below its top. Saved at (1800,
    // 100) with width 300 it is (1950, 124), off a single 1920-wide display, though part of the
    // window would still show. long long keeps saved values near the int limits from overflowing.
    const long long px = static_cast<long long>(*x) + size.value->width / 2;
    const long long py = static_cast<long long>(*y) + RESTORE_PROBE_OFFSET;
    const bool on_display = std::any_of(monitors.begin(), monitors.end(), [&](const Monitor& m) {
        return m.x <= px && px < static_cast<long long>(m.x) + m.width && m.y <= py &&
               py < static_cast<long long>(m.y) + m.height;
    });
    if (!on_display) {
        std::cerr << off;
        return place_bottom_right();
    }
    if (auto err = win->set_position({*x, *y})) {
        std::cerr << "[window] restoring saved position failed: " << *err << '\n';
        place_bottom_right();
    }
}

void on_main_window_moved(std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard guard(g_last_save_lock);
        // Measured from the last move that saved, not from skipped ones: moves at 0, 300 and 500
        // ms save at 0 and 500.
        if (g_last_save && now - *g_last_save < POSITION_SAVE_INTERVAL) return;
        // Stamped before the write, so a move on another thread is throttled meanwhile, and a save
        // that fails uses up the interval too.
        g_last_save = now;
    }
    save_window_position();
}

// Locks are taken one after another, so no lock order arises. The attached window, facility and
// cursor source stay attached, and nothing is unregistered.
void reset_state() {
    {
        auto& state = toggle_shortcut();
        std::lock_guard guard(state.lock);
        state.combo.reset();
        state.accelerator.reset();
    }
    {
        std::lock_guard guard(g_hit_rect_lock);
        g_hit_rect.reset();
    }
    CLICK_THROUGH.store(0, std::memory_order_release);
    std::lock_guard guard(g_last_save_lock);
    g_last_save.reset();
}

} // namespace orvane::window
