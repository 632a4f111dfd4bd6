/*
 * Shows, places, scales and makes clickable one overlay window, through pointers that the shell
 * attaches and this code does not own. Changes to the window run on the event loop, while a
 * polling thread compares the cursor with the hit rectangle and posts click-through decisions back
 * to that loop. Atomics carry the window, scale and click-through state between the two, and a
 * mutex guards the rectangle. Moves and scale changes write the position file, which restoring
 * reads back, with the bottom-right corner as the fallback. While no window is attached, calls
 * that need one return an error or do nothing.
 */
#include "window/manager.h"

#include "config.h"
#include "platform/paths.h"
#include "thread.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>

namespace orvane::window {
namespace {

// Neither result is 0, which click_through_ keeps for "not known yet" and pending_ for "nothing
// posted".
constexpr unsigned char encode(bool ignore) { return ignore ? 2 : 1; }

} // namespace

WindowManager::WindowManager(PostToEventLoop post) : post_(std::move(post)) {}

// The polling thread uses this object, and destroying a std::thread that is still joinable ends
// the process, so it is joined first.
WindowManager::~WindowManager() { stop_cursor_watch(); }

void WindowManager::attach_main_window(OverlayWindow* window) { main_window_.store(window, std::memory_order_release); }

// Clears the pointer only if `window` is still the attached one, so a late detach of an old window
// leaves its replacement in place.
void WindowManager::detach_main_window(OverlayWindow* window) {
    OverlayWindow* expected = window;
    main_window_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

Result<OverlayWindow*> WindowManager::main_window() const {
    OverlayWindow* w = main_window_.load(std::memory_order_acquire);
    if (!w) return Result<OverlayWindow*>::fail(std::string(WINDOW_NOT_FOUND));
    return {w, {}};
}

void WindowManager::attach_shortcut_facility(ShortcutFacility* facility) {
    // Registrations belong to the facility that made them.
    std::lock_guard guard(toggle_lock_);
    // Attaching the same facility again keeps the shortcut. A different one starts with none,
    // otherwise register_toggle_shortcut would take an equal combination for already registered
    // and return early.
    if (shortcuts_.exchange(facility, std::memory_order_acq_rel) != facility) {
        toggle_combo_.reset();
        toggle_accelerator_.reset();
    }
}

void WindowManager::attach_cursor_source(CursorSource* cursor) { cursor_.store(cursor, std::memory_order_release); }

Error WindowManager::set_overlay_visible(bool visible) {
    auto w = main_window();
    if (!w) return w.error;
    if (visible) {
        if (auto err = (*w.value)->show()) return err;
        // Showing succeeds even when this fails: the failure is only logged.
        ensure_always_on_top();
        return std::nullopt;
    }
    return (*w.value)->hide();
}

Error WindowManager::toggle_overlay_visible() {
    auto w = main_window();
    if (!w) return w.error;
    // The window itself is asked, as no visibility flag is kept here that could drift from what is
    // on screen.
    auto shown = (*w.value)->is_visible();
    if (!shown) return shown.error;
    return set_overlay_visible(!*shown.value);
}

void WindowManager::ensure_always_on_top() {
    auto w = main_window();
    if (!w) return;
    if (auto err = (*w.value)->set_always_on_top(true)) {
        std::cerr << "[window] set_always_on_top failed: " << *err << '\n';
    }
}

// Replaces the current toggle shortcut. The text is parsed before anything is touched, so an
// invalid accelerator leaves the existing registration working.
Error WindowManager::register_toggle_shortcut(std::string_view accelerator) {
    auto combo = parse_accelerator(accelerator);
    if (!combo) return "'" + std::string(accelerator) + "' is not a valid accelerator: " + combo.error;
    std::lock_guard guard(toggle_lock_);
    auto old_combo = std::exchange(toggle_combo_, std::nullopt);
    auto old_text = std::exchange(toggle_accelerator_, std::nullopt);
    // Parsed combinations are compared, not their text: another spelling of the same keys
    // registers nothing and toggle_shortcut() goes on returning the earlier spelling.
    if (old_combo && *old_combo == *combo.value) {
        toggle_combo_ = std::move(old_combo);
        toggle_accelerator_ = std::move(old_text);
        return std::nullopt;
    }
    ShortcutFacility* facility = shortcuts_.load(std::memory_order_acquire);
    if (old_combo && facility) (void)facility->unregister_shortcut(*old_combo);
    if (facility) {
        auto on_pressed = [this] {
            if (auto err = toggle_overlay_visible()) std::cerr << "[window] toggle shortcut failed: " << *err << '\n';
        };
        // On failure both toggle fields stay empty, matching the facility: the old combination was
        // unregistered above and toggle_shortcut() returns nothing.
        if (auto err = facility->register_shortcut(*combo.value, on_pressed)) {
            return "could not register '" + std::string(accelerator) + "': " + *err;
        }
    }
    toggle_combo_ = *combo.value;
    toggle_accelerator_ = std::string(accelerator);
    return std::nullopt;
}

std::optional<std::string> WindowManager::toggle_shortcut() const {
    std::lock_guard guard(toggle_lock_);
    return toggle_accelerator_;
}

Error WindowManager::set_click_through(bool enabled) {
    auto w = main_window();
    if (!w) return w.error;
    if (auto err = (*w.value)->set_ignore_cursor_events(enabled)) return err;
    // Stored only after the window accepted the switch, so after a failure the state still differs
    // from what the watch wants and a later pass tries again.
    click_through_.store(encode(enabled), std::memory_order_release);
    return std::nullopt;
}

std::optional<bool> WindowManager::click_through_state() const {
    const auto v = click_through_.load(std::memory_order_acquire);
    if (v == 0) return std::nullopt;
    return v == 2;
}

// An unusable rectangle is not merely refused: it also clears the earlier one, and the window is
// told in both cases.
Error WindowManager::set_hit_rect(double x, double y, double width, double height) {
    const HitRect rect{x, y, width, height};
    const bool usable = usable_rect(rect);
    {
        std::lock_guard guard(hit_rect_lock_);
        if (usable) hit_rect_ = rect;
        else hit_rect_.reset();
    }
    // Outside the lock: the window may read the rectangle back.
    if (auto* w = main_window_.load(std::memory_order_acquire)) w->input_region_changed();
    if (usable) return std::nullopt;
    return "hit rect " + format_number(width) + "x" + format_number(height) + " at (" + format_number(x) + ", " +
           format_number(y) + ") is not a usable rectangle; falling back to the full window";
}

std::optional<HitRect> WindowManager::hit_rect() const {
    std::lock_guard guard(hit_rect_lock_);
    return hit_rect_;
}

Error WindowManager::set_window_scale(double scale) {
    // Checked before the window is looked up, so a bad scale gets the range message even when no
    // window is attached.
    const auto usable = usable_window_scale(scale);
    if (!usable) return std::string(WINDOW_SCALE_RANGE);
    auto w = main_window();
    if (!w) return w.error;
    auto* win = *w.value;
    auto at = win->outer_position();
    if (!at) return at.error;
    auto before = win->outer_size();
    if (!before) return before.error;
    // The sizes in the window system's pixels, as the position is.
    const Size logical = scaled_size({config::main_window.width, config::main_window.height}, *usable);
    const double dpr = win->scale_factor();
    // The logical size is already whole, and this rounds a second time: 301 logical pixels at a
    // factor of 1.5 give 451.5, which lround makes 452.
    const Size after{static_cast<int>(std::lround(logical.width * dpr)),
                     static_cast<int>(std::lround(logical.height * dpr))};
    const Point to = resized_position(*at.value, *before.value, after, win->monitors());
    if (auto err = win->set_scale(*usable, to)) return err;
    // Published after the window took the new size, since the cursor watch multiplies the hit
    // rectangle by it.
    window_scale_.store(*usable, std::memory_order_release);
    if (to.x != at.value->x || to.y != at.value->y) save_window_position();
    return std::nullopt;
}

double WindowManager::window_scale() const { return window_scale_.load(std::memory_order_acquire); }

// True when the cursor lies over the interactive part of a shown window.
// Any failed query counts as inside, so the overlay stays usable.
bool WindowManager::cursor_over_radio(OverlayWindow& win) {
    auto pos = win.outer_position();
    if (!pos) return true;
    auto inner = win.inner_size();
    if (!inner) return true;
    // The rectangle is in the page's CSS pixels: the page is zoomed by the
    // window's scale, on a monitor with its own.
    const double s = win.scale_factor() * window_scale();
    CursorSource* source = cursor_.load(std::memory_order_acquire);
    if (!source) return true;
    auto cursor = source->cursor_position();
    if (!cursor) return true;
    return cursor_over(*pos.value, *inner.value, s, hit_rect(), *cursor.value);
}

bool WindowManager::cursor_watch_pass() {
    OverlayWindow* win = main_window_.load(std::memory_order_acquire);
    if (!win) return true;
    bool ignore = false;
    // A hidden window ignores the mouse. If visibility cannot be read, `ignore` stays false and
    // the window takes input.
    if (auto shown = win->is_visible()) ignore = !*shown.value || !cursor_over_radio(*win);
    const unsigned char wanted = encode(ignore);
    if (click_through_.load(std::memory_order_acquire) == wanted) return true;
    // A failure applying the last decision: wait before trying again.
    if (switch_failed_.exchange(false, std::memory_order_acq_rel)) return false;
    // Already on its way to the event loop.
    if (pending_.exchange(wanted, std::memory_order_acq_rel) == wanted) return true;
    if (post_) post_([this, ignore] { apply_click_through(ignore); });
    else apply_click_through(ignore);
    // Without `post_` the decision has just been applied on this thread, so its failure is
    // reported now. With a queued job, a failure normally shows up in a later pass, at the check
    // above.
    return !switch_failed_.exchange(false, std::memory_order_acq_rel);
}

void WindowManager::apply_click_through(bool ignore) {
    // Remembered before the switch, so that a failure caused by a detach or a replaced window can
    // be told from a real one below.
    OverlayWindow* win = main_window_.load(std::memory_order_acquire);
    auto err = set_click_through(ignore);
    unsigned char posted = encode(ignore);
    // Cleared only if it still holds this decision, as a newer one may have been posted meanwhile.
    // It comes after set_click_through has stored the new state: cleared earlier, a pass in
    // between would see the old state with nothing pending and post the same job twice.
    pending_.compare_exchange_strong(posted, 0, std::memory_order_acq_rel);
    if (!err) return;
    // The window went away (the shell is closing): the next pass finds no
    // window, so there is nothing to report.
    if (!win || main_window_.load(std::memory_order_acquire) != win) return;
    std::cerr << "[window] set_ignore_cursor_events(" << (ignore ? "true" : "false") << ") failed: " << *err << '\n';
    switch_failed_.store(true, std::memory_order_release);
}

void WindowManager::cursor_watch() {
    // acquire: pairs with stop_cursor_watch's release.
    while (!cursor_stop_.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(CURSOR_POLL_INTERVAL);
        // Checked again after the sleep, so a stop requested meanwhile does not lead to one more
        // round of window queries.
        if (cursor_stop_.load(std::memory_order_acquire)) break;
        if (!cursor_watch_pass()) std::this_thread::sleep_for(CLICK_THROUGH_RETRY_DELAY);
    }
}

void WindowManager::start_cursor_watch() {
    // Where the window's input region is the hit rectangle, a poll could only
    // make a click right after the pointer arrives go the wrong way.
    if (auto* w = main_window_.load(std::memory_order_acquire); w && w->shapes_input()) return;
    std::lock_guard guard(cursor_thread_lock_);
    // A second start is a no-op while the thread has not been joined. After stop_cursor_watch it
    // can be started anew.
    if (cursor_thread_.joinable()) return;
    // Relaxed is enough, because creating the thread makes earlier writes visible to it.
    cursor_stop_.store(false, std::memory_order_relaxed);
    cursor_thread_ = start_named_thread("overlay-cursor", [this] { cursor_watch(); });
}

void WindowManager::stop_cursor_watch() {
    std::lock_guard guard(cursor_thread_lock_);
    if (!cursor_thread_.joinable()) return;
    // release: the thread's next check sees it.
    cursor_stop_.store(true, std::memory_order_release);
    // Joining with the lock held cannot deadlock with the watch, which does not take
    // cursor_thread_lock_, and it keeps a concurrent start from replacing the thread object.
    cursor_thread_.join();
}

std::optional<std::filesystem::path> position_file_path() {
    auto base = platform::roaming_app_data_dir();
    if (!base) return std::nullopt;
    return *base / std::string(config::app_identifier()) / std::string(POSITION_FILE_NAME);
}

void WindowManager::save_window_position() {
    auto w = main_window();
    if (!w) return;
    auto pos = (*w.value)->outer_position();
    if (!pos) return;
    auto path = position_file_path();
    if (!path) return;
    std::error_code ec;
    // The error_code overload does not throw, and `ec` is not examined. Saving is best effort:
    // none of its failures reach the caller.
    std::filesystem::create_directories(path->parent_path(), ec);
    // Whole or not at all: a quit, a crash or a power cut mid-write must not
    // leave a file that restores nothing.
    std::lock_guard guard(position_file_lock_);
    (void)platform::write_file_atomically(*path, position_text(*pos.value));
}

void WindowManager::place_bottom_right() {
    auto w = main_window();
    if (!w) return;
    auto* win = *w.value;
    // The primary monitor is preferred, and the one the window is on serves only when no primary
    // is known.
    auto monitor = win->primary_monitor();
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
    const Point at = bottom_right_position(*monitor, *size.value);
    if (auto err = win->set_position(at)) {
        std::cerr << "[window] set_position(" << at.x << ", " << at.y << ") failed: " << *err << '\n';
    }
}

// Each obstacle, from a missing file to text that does not parse, ends in place_bottom_right.
void WindowManager::restore_window_position() {
    auto w = main_window();
    if (!w) return;
    auto* win = *w.value;
    auto path = position_file_path();
    if (!path) return place_bottom_right();
    std::ifstream in(*path, std::ios::binary);
    if (!in) return place_bottom_right();
    std::stringstream text;
    text << in.rdbuf();
    auto saved = parse_position(text.str());
    if (!saved) return place_bottom_right();
    auto size = win->outer_size();
    auto monitors = win->monitors();
    // The size is needed for the probe point: a window 300 wide saved at (100, 50) is probed at
    // (250, 74). Without a size or monitors the position cannot be checked, so it is not used.
    if (!size || monitors.empty() || !probe_on_a_display(*saved, *size.value, monitors)) {
        std::cerr << "[window] saved position is off every attached display; falling back to bottom-right\n";
        return place_bottom_right();
    }
    if (auto err = win->set_position(*saved)) {
        std::cerr << "[window] restoring saved position failed: " << *err << '\n';
        place_bottom_right();
    }
}

void WindowManager::on_main_window_moved(std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard guard(last_save_lock_);
        // Skipped moves leave last_save_ alone, so a long drag still saves regularly: after a save
        // at 0 ms, a move at 300 ms is skipped and one at 500 ms saves.
        if (last_save_ && now - *last_save_ < POSITION_SAVE_INTERVAL) return;
        // Set before the file is written, and the lock is released in between, so a concurrent
        // move is throttled instead of waiting for the disk.
        last_save_ = now;
    }
    save_window_position();
}

} // namespace orvane::window
