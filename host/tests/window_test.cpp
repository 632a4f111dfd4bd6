// The overlay window manager against a fake window, cursor and shortcut
// facility: placement and the position file, the click-through decision, the
// toggle accelerator and visibility.
#include "config.h"
#include "platform/paths.h"
#include "window/manager.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace w = orvane::window;
using namespace std::chrono_literals;

// Goes into folder names next to the test's name, so two test processes running at once don't
// share or delete each other's files.
int process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

// A window on a virtual screen. Moves raise the shell's "moved" event, as the
// real window does, so placement writes the position file.
struct FakeWindow : w::OverlayWindow {
    // May stay null: then moves are told to nobody and write no position file. When set,
    // set_position and set_scale call into the manager before they return, so the manager has to
    // cope with being re-entered from its own call.
    w::WindowManager* manager = nullptr; // told of moves
    bool visible = true;
    w::Point pos{0, 0};
    // Physical pixels. Changing scale alone doesn't touch it; a test that wants a scaled window
    // sets both or goes through set_scale.
    w::Size outer{240, 620};
    double scale = 1.0;
    // Work areas as x, y, width, height and scale. The first entry doubles as the primary monitor,
    // so the order matters to tests of the bottom-right placement.
    std::vector<w::Monitor> screens{{0, 0, 1920, 1040, 1.0}};
    bool has_primary = true;

    // Empty means the call succeeds. A set text is returned by the matching call each time until
    // the test resets it.
    orvane::Error fail_show, fail_hide, fail_visible, fail_on_top, fail_ignore, fail_position, fail_size, fail_move;
    // Matched by exact coordinates, so a test can refuse the saved position and still let the move
    // to the corner through; fail_move refuses both.
    std::set<std::pair<int, int>> refused_moves; // positions set_position refuses
    // Shows, hides, on-top switches and moves in the order they were asked for, failed ones
    // included. Click-through switches and scale changes have their own logs, so they don't
    // disturb comparisons of this one.
    std::vector<std::string> calls;
    std::vector<bool> ignore_calls;

    // Logged before the failure is returned, so a test can tell a call that failed from one that
    // was not made. A failed show leaves visible as it was.
    orvane::Error show() override {
        calls.push_back("show");
        if (fail_show) return fail_show;
        visible = true;
        return std::nullopt;
    }
    orvane::Error hide() override {
        calls.push_back("hide");
        if (fail_hide) return fail_hide;
        visible = false;
        return std::nullopt;
    }
    orvane::Result<bool> is_visible() override {
        if (fail_visible) return orvane::Result<bool>::fail(*fail_visible);
        return {visible, {}};
    }
    // Keeps no state: tests look for the entry in calls, mainly to see that it follows "show".
    orvane::Error set_always_on_top(bool on) override {
        calls.push_back(on ? "on_top" : "not_on_top");
        return fail_on_top;
    }
    // Also logs attempts that fail, which is how a test counts retries.
    orvane::Error set_ignore_cursor_events(bool ignore) override {
        ignore_calls.push_back(ignore);
        return fail_ignore;
    }
    orvane::Result<w::Point> outer_position() override {
        if (fail_position) return orvane::Result<w::Point>::fail(*fail_position);
        return {pos, {}};
    }
    orvane::Result<w::Size> outer_size() override {
        if (fail_size) return orvane::Result<w::Size>::fail(*fail_size);
        return {outer, {}};
    }
    // The fake has no frame, so inner and outer size are equal and fail_size breaks both the
    // placement and the hit test.
    orvane::Result<w::Size> inner_size() override { return outer_size(); }
    // A refused move returns before pos changes and tells nobody, so it can't cause a save. On
    // success pos is set before the manager is told, because the manager saves the position it
    // reads back from the window; the other way round the old one would be written.
    orvane::Error set_position(w::Point p) override {
        calls.push_back("move " + std::to_string(p.x) + "," + std::to_string(p.y));
        if (fail_move) return fail_move;
        if (refused_moves.count({p.x, p.y})) return std::string("refused");
        pos = p;
        if (manager) manager->on_main_window_moved();
        return std::nullopt;
    }
    double scale_factor() override { return scale; }
    // The real window's size at a scale: the defined size times it in logical
    // pixels, then in physical ones; moves are told as moves.
    std::vector<std::pair<double, w::Point>> scale_calls;
    orvane::Error fail_scale;
    // Rounds twice, as the note above says: at scale 0.75 on a 150 % monitor 620 becomes 465, then
    // 697.5, which rounds to 698. The manager is told only if the position differs, so a resize on
    // the spot causes no save.
    orvane::Error set_scale(double s, w::Point p) override {
        scale_calls.push_back({s, p});
        if (fail_scale) return fail_scale;
        const w::Size logical = w::scaled_size({240, 620}, s);
        outer = {int(std::lround(logical.width * scale)), int(std::lround(logical.height * scale))};
        const bool moved = p.x != pos.x || p.y != pos.y;
        pos = p;
        if (moved && manager) manager->on_main_window_moved();
        return std::nullopt;
    }
    std::optional<w::Monitor> primary_monitor() override {
        if (!has_primary || screens.empty()) return std::nullopt;
        return screens.front();
    }
    // Answers nothing, so in these tests a placement has to come from the primary monitor or the
    // list of monitors.
    std::optional<w::Monitor> current_monitor() override { return std::nullopt; }
    std::vector<w::Monitor> monitors() override { return screens; }
    bool shaped = false; // its input region is the hit rectangle itself
    bool shapes_input() const override { return shaped; }
};

// The pointer in the same virtual screen coordinates as FakeWindow::pos, so a test puts it over
// the radio by adding an offset to the window's position.
struct FakeCursor : w::CursorSource {
    w::Point at{0, 0};
    orvane::Error fail;
    orvane::Result<w::Point> cursor_position() override {
        if (fail) return orvane::Result<w::Point>::fail(*fail);
        return {at, {}};
    }
};

// Records registrations and releases in one log, so that their order can be checked, and hands the
// registered handler to the test to call in place of a key press.
struct FakeShortcuts : w::ShortcutFacility {
    // Compared by key alone: with "G" in here G is refused under any modifiers.
    std::set<std::string> held;    // accelerators another program holds, by key name
    std::vector<std::string> log;  // "+KEY/mods" and "-KEY/mods"
    // Empty until a registration succeeds. Releasing a shortcut doesn't clear it.
    std::function<void()> pressed; // the handler of the last registration
    // The modifiers appear as their number. The expected logs show how they add up: Alt+F9 is
    // "F9/4", Ctrl+Alt+G is "G/6", so Ctrl is 2, and Ctrl+Shift+R is "R/3", so Shift is 1.
    static std::string name(const w::KeyCombo& c) { return c.key + "/" + std::to_string(c.modifiers); }
    // The attempt is logged before it can be refused, so "+G/6" in the log doesn't by itself mean
    // that the shortcut is held. After a refusal the previous handler stays in pressed.
    orvane::Error register_shortcut(const w::KeyCombo& c, std::function<void()> on_pressed) override {
        log.push_back("+" + name(c));
        if (held.count(c.key)) return std::string("held by another program");
        pressed = std::move(on_pressed);
        return std::nullopt;
    }
    orvane::Error unregister_shortcut(const w::KeyCombo& c) override {
        log.push_back("-" + name(c));
        return std::nullopt;
    }
};

// Gives each test a new manager wired to the three fakes, an application folder of its own and a
// capture of standard error. Tests drive the manager through wm, change the fakes directly, and
// read back the position file, the fakes' logs and the captured text.
class WindowManager : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string app(orvane::config::app_identifier());
#ifdef _WIN32
        // The known folder cannot be pointed elsewhere for one process: the
        // user's own is used, with the application's folder moved aside.
        dir_ = *orvane::platform::roaming_app_data_dir();
        // The process id and the test name keep the parked folder's name from clashing with one
        // parked by another test or process.
        aside_ = dir_ / (app + ".aside-" + std::to_string(process_id()) + "-" + test);
        if (std::filesystem::exists(dir_ / app)) std::filesystem::rename(dir_ / app, aside_);
#else
        // Setting XDG_CONFIG_HOME to this folder makes the manager's own path lookup land here, so
        // the user's real configuration is not touched.
        dir_ = std::filesystem::temp_directory_path() /
               ("orvane-window-test-" + std::to_string(process_id()) + "-" + test);
        // Process ids are reused, so a folder of the same name may be left from an earlier run;
        // its position file would be restored as a saved one.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
#endif
        fresh_manager();
        wm->attach_main_window(&win);
        wm->attach_cursor_source(&cursor);
        wm->attach_shortcut_facility(&shortcuts);
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override {
        (void)stderr_text();
        // The manager is declared before the fakes, so it is destroyed after them. Detaching here
        // keeps it from holding pointers to destroyed fakes in its last moments.
        wm->attach_shortcut_facility(nullptr);
        wm->attach_cursor_source(nullptr);
        wm->detach_main_window(&win);
#ifdef _WIN32
        // The test's folder has to go first: the user's own can't be renamed back while the name
        // is taken.
        std::filesystem::remove_all(dir_ / std::string(orvane::config::app_identifier()));
        if (std::filesystem::exists(aside_))
            std::filesystem::rename(aside_, dir_ / std::string(orvane::config::app_identifier()));
#else
        std::filesystem::remove_all(dir_);
#endif
    }
    // A new manager over the same fakes: a fresh process.
    void fresh_manager() {
        // Everything the manager remembers starts over: the time of the last save, the hit
        // rectangle, the scale, the click-through state. The fakes and the position file keep
        // theirs, so a loop over cases resets those itself.
        owned_ = std::make_unique<w::WindowManager>();
        wm = owned_.get();
        win.manager = wm;
        wm->attach_main_window(&win);
        wm->attach_cursor_source(&cursor);
        wm->attach_shortcut_facility(&shortcuts);
    }
    // What was written to standard error so far (once per test).
    std::string stderr_text() {
        // GoogleTest hands out a capture once, and TearDown asks again after a test has read it,
        // so the text is kept. Anything written after the first call is not in it.
        if (captured_) return *captured_;
        captured_ = ::testing::internal::GetCapturedStderr();
        return *captured_;
    }
    // Asks the code under test for the path, so reads and writes here follow the same environment
    // as the manager does.
    std::filesystem::path file() const { return *w::position_file_path(); }
    // Creates the application folder first, since a test may plant a file before the manager has
    // saved anything. Binary mode keeps the bytes as given on Windows too.
    void write_file(const std::string& text) {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // A file that doesn't exist reads as an empty string; tests use that to show that nothing was
    // saved.
    std::string read_file() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::unique_ptr<w::WindowManager> owned_;
    w::WindowManager* wm = nullptr;
    FakeWindow win;
    FakeCursor cursor;
    FakeShortcuts shortcuts;
    std::filesystem::path dir_;   // the roaming folder the manager uses
    std::filesystem::path aside_; // Windows: where the user's own app folder waits
    // Empty while the capture is still running.
    std::optional<std::string> captured_;
};

// The line expected for each saved position that is rejected for its place. An invalid file
// produces none, and a list of monitors that is empty counts as off every display.
const std::string kOff = "[window] saved position is off every attached display; falling back to bottom-right\n";

// --- Placement and the position file -------------------------------------

TEST_F(WindowManager, PositionFileLivesInTheAppFolderOfTheRoamingFolder) {
    // With the variable set, its value stands for the roaming folder and the application's folder
    // goes straight below it.
    EXPECT_EQ(file(), dir_ / std::string(orvane::config::app_identifier()) / "window-position.json");
#ifndef _WIN32
    ::unsetenv("XDG_CONFIG_HOME");
    // With the variable unset the path is built from HOME, so the test can't go on without it.
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    EXPECT_EQ(file(), std::filesystem::path(home) / ".config" / std::string(orvane::config::app_identifier()) /
                          "window-position.json");
    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1); // not absolute: ignored
    // Two steps up from the file, past the application's folder, is the base folder; it has to be
    // the default again and not the relative one.
    EXPECT_EQ(file().parent_path().parent_path(), std::filesystem::path(home) / ".config");
#endif
}

// The expected corner is the work area's right and bottom edge minus the window and a margin: 1920
// - 240 - 12 = 1668 and 1040 - 620 - 12 = 408. Only the margin grows with the scale here, because
// the fake's size is already physical and stays 240 x 620.
TEST_F(WindowManager, WithoutAFileTheOverlayStartsBottomRightAndThatMoveIsSaved) {
    struct Case {
        double scale;
        w::Monitor work;
        w::Point expected;
    };
    const Case cases[] = {
        {1.0, {0, 0, 1920, 1040, 1.0}, {1920 - 240 - 12, 1040 - 620 - 12}},
        // 12 logical pixels are 18 physical at 150 %.
        {1.5, {0, 0, 2880, 1560, 1.5}, {2880 - 240 - 18, 1560 - 620 - 18}},
        // 1.25 x 12 = 15; a work area that does not start at the origin.
        {1.25, {-1600, 40, 1600, 860, 1.25}, {-1600 + 1600 - 240 - 15, 40 + 860 - 620 - 15}},
    };
    for (const auto& c : cases) {
        // A manager that had just saved would skip the next save for half a second, and the file
        // checked below would not be written. The new one has no last save.
        fresh_manager();
        // Otherwise the position saved by the previous case would be restored in place of the
        // corner.
        std::filesystem::remove(file());
        win.screens = {c.work};
        win.scale = c.scale;
        wm->restore_window_position();
        EXPECT_EQ(win.pos.x, c.expected.x) << c.scale;
        EXPECT_EQ(win.pos.y, c.expected.y) << c.scale;
        // Nothing here asks for a save: the file comes from the move that restoring made. The text
        // is compared byte for byte, so spacing and key order are fixed as well.
        EXPECT_EQ(read_file(),
                  "{\"x\":" + std::to_string(c.expected.x) + ",\"y\":" + std::to_string(c.expected.y) + "}");
    }
    EXPECT_EQ(stderr_text(), "");
}

// Both coordinates must be written as plain integers that fit 32 bits: 10.0, 1e2 and "10" are
// refused though they name whole numbers, and 2147483648 is one past the largest. Key order, extra
// keys and an x nested deeper don't matter. A refused file counts as no file.
TEST_F(WindowManager, SavedPositionsAreRestoredOnlyWhenTheFileIsValid) {
    const w::Point corner{1920 - 240 - 12, 1040 - 620 - 12};
    struct Case {
        const char* text;
        std::optional<w::Point> restored; // none: bottom-right
    };
    const Case cases[] = {
        {R"({"x":100,"y":200})", w::Point{100, 200}},
        {R"({"y":20,"x":10,"extra":true})", w::Point{10, 20}},
        {R"(  {"x": -100, "y": 0, "nested": {"x": 5}} )", w::Point{-100, 0}},
        {R"({"x":10.0,"y":20})", std::nullopt},
        {R"({"x":"10","y":20})", std::nullopt},
        {R"({"x":1e2,"y":20})", std::nullopt},
        {R"({"x":2147483648,"y":20})", std::nullopt},
        {R"({"x":-2147483649,"y":20})", std::nullopt},
        {R"({"x":10})", std::nullopt},
        {R"([10,20])", std::nullopt},
        {R"({"x":10,"y":20)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        fresh_manager();
        // Matches no expected result, so each case passes only if the window was really moved.
        win.pos = {-1, -1};
        write_file(c.text);
        wm->restore_window_position();
        const w::Point want = c.restored.value_or(corner);
        EXPECT_EQ(win.pos.x, want.x) << c.text;
        EXPECT_EQ(win.pos.y, want.y) << c.text;
    }
    EXPECT_EQ(stderr_text(), "") << "invalid files fall back without a message";
}

// The probe sits in the middle of the top strip, so a position passes while that part can still be
// reached, even with much of the window off the screen.
TEST_F(WindowManager, TheProbePointDecidesWhetherASavedPositionIsOnADisplay) {
    // Two monitors side by side; the probe is (x + 240/2, y + 24).
    win.screens = {{0, 0, 1920, 1040, 1.0}, {1920, 0, 1920, 1080, 1.0}};
    // The fallback goes to the first monitor, the primary, even where the saved position was
    // beyond the second.
    const w::Point corner{1920 - 240 - 12, 1040 - 620 - 12};
    struct Case {
        w::Point saved;
        bool restored;
    };
    // Left and top edges belong to a work area, right and bottom edges don't. Saved at 3720, the
    // probe is at 3720 + 120 = 3840, just past the second monitor; at 3719 it is on the last
    // column. At y = 1016 it is at 1040: outside the first work area, inside the second, which is
    // 1080 high.
    const Case cases[] = {
        {{-120, 100}, true},                                   // probe on the left edge of the first monitor
        {{-121, 100}, false},                                  // one pixel further left
        {{100, -24}, true},                                    // probe on the top edge
        {{100, -25}, false},       {{3840 - 120, 100}, false}, // probe on the right edge of the second monitor
        {{3839 - 120, 100}, true}, {{100, 1040 - 24}, false},  // probe on the bottom edge of the first work area
        {{2000, 1040 - 24}, true},                             // the second monitor is taller
        {{100, 1080 - 24}, false}, {{2500, 300}, true},        // on the second monitor
        {{5000, 300}, false},                                  // on a monitor that is gone
    };
    // The capture runs over the whole loop, so the expected text gathers one line for each
    // rejected position, in the order of the cases.
    std::string expected_err;
    for (const auto& c : cases) {
        fresh_manager();
        write_file("{\"x\":" + std::to_string(c.saved.x) + ",\"y\":" + std::to_string(c.saved.y) + "}");
        wm->restore_window_position();
        const w::Point want = c.restored ? c.saved : corner;
        EXPECT_EQ(win.pos.x, want.x) << c.saved.x << "," << c.saved.y;
        EXPECT_EQ(win.pos.y, want.y) << c.saved.x << "," << c.saved.y;
        if (!c.restored) expected_err += kOff;
    }
    EXPECT_EQ(stderr_text(), expected_err);
}

// With the size unknown even (5, 5) counts as off every display, since the probe needs the width;
// the corner can't be worked out either, so two lines are written. With no file the first of them
// is absent. Where pos is empty the window must stay at (7, 7).
TEST_F(WindowManager, PlacementFailuresWriteTheirLine) {
    struct Case {
        const char* name;
        std::function<void(FakeWindow&)> setup;
        const char* file;
        std::string err;
        std::optional<w::Point> pos;
    };
    const w::Point corner{1920 - 240 - 12, 1040 - 620 - 12};
    const Case cases[] = {
        {"no monitors", [](FakeWindow& f) { f.screens.clear(); }, R"({"x":5,"y":5})",
         kOff + "[window] no monitor available; leaving the overlay where it spawned\n", std::nullopt},
        {"size unknown", [](FakeWindow& f) { f.fail_size = "no size"; }, R"({"x":5,"y":5})",
         kOff + "[window] outer_size failed: no size\n", std::nullopt},
        {"size unknown, no file", [](FakeWindow& f) { f.fail_size = "no size"; }, nullptr,
         "[window] outer_size failed: no size\n", std::nullopt},
        {"restore refused",
         [](FakeWindow& f) {
             // Refuses just the saved position, so the move to the corner that follows succeeds.
             f.refused_moves.insert({5, 5});
         },
         R"({"x":5,"y":5})", "[window] restoring saved position failed: refused\n", corner},
        {"every move refused", [](FakeWindow& f) { f.fail_move = "busy"; }, R"({"x":5,"y":5})",
         "[window] restoring saved position failed: busy\n[window] set_position(" + std::to_string(corner.x) + ", " +
             std::to_string(corner.y) + ") failed: busy\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Has no manager set, so its moves are not reported back and no position file is written
        // during these cases.
        FakeWindow fresh;
        fresh.pos = {7, 7};
        c.setup(fresh);
        // Replaces the window attached before it, which for all but the first case is the
        // destroyed one of the previous round.
        wm->attach_main_window(&fresh);
        std::filesystem::remove(file());
        if (c.file) write_file(c.file);
        ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        // The capture was restarted just before, so the comparison sees this case's lines alone.
        // It is started again afterwards because TearDown ends one.
        wm->restore_window_position();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.name;
        ::testing::internal::CaptureStderr();
        const w::Point want = c.pos.value_or(w::Point{7, 7});
        EXPECT_EQ(fresh.pos.x, want.x) << c.name;
        EXPECT_EQ(fresh.pos.y, want.y) << c.name;
    }
    // The last local window is gone by now; the manager must point at a living one again before
    // TearDown runs.
    wm->attach_main_window(&win);
}

// The times are passed in, so the limit is tested to the millisecond without sleeping.
TEST_F(WindowManager, MovesWithinHalfASecondOfASaveAreNotSaved) {
    const auto t0 = std::chrono::steady_clock::now();
    // Set directly, so the fake reports no move of its own and the call with the chosen time is
    // the only one.
    win.pos = {10, 10};
    wm->on_main_window_moved(t0);
    EXPECT_EQ(read_file(), R"({"x":10,"y":10})");
    win.pos = {20, 20};
    // A skipped move is dropped, not put off: no later save is arranged for it.
    wm->on_main_window_moved(t0 + 499ms); // the drag ends here
    EXPECT_EQ(read_file(), R"({"x":10,"y":10})") << "the earlier position stays until the next move";
    // The half second counts from the last save, not from the last move. If the skipped move at
    // 499 ms had restarted it, this one would be skipped too.
    wm->on_main_window_moved(t0 + 500ms);
    EXPECT_EQ(read_file(), R"({"x":20,"y":20})");
    // Quitting saves regardless of the throttle.
    win.pos = {-30, 40};
    wm->save_window_position();
    EXPECT_EQ(read_file(), R"({"x":-30,"y":40})");
}

TEST_F(WindowManager, SaveFailuresAreSilent) {
    // The app folder's place is taken by a file: nothing can be written.
    std::ofstream(dir_ / std::string(orvane::config::app_identifier())) << "x";
    // Three failures in turn: a folder that can't be created, a window that doesn't tell its
    // position, and no window at all. None may write a line or throw.
    wm->save_window_position();
    win.fail_position = "gone";
    wm->save_window_position();
    wm->detach_main_window(&win);
    wm->save_window_position();
    EXPECT_EQ(stderr_text(), "");
    // The path now runs through a plain file; with an error code the query reports trouble there
    // without throwing.
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::is_regular_file(file(), ec));
}

// --- The radio's size ---------------------------------------------------------

// Physical pixels throughout; the window's sizes are what a scale makes of
// 240 x 620 logical pixels on the monitor's own scale.
TEST(ResizedPosition, KeepsTheCornerOrTheBottomRightPlacementAndComesBackInside) {
    const w::Monitor one{0, 0, 1920, 1040, 1.0};
    // 240 x 1.5 = 360 and 620 x 1.5 = 930; at 75 % the sides are 180 and 465.
    const w::Size at100{240, 620}, at150{360, 930}, at75{180, 465};
    // Left of the primary and above its top: a negative origin.
    const w::Monitor left{-1600, -200, 1600, 1000, 1.0};
    const w::Monitor hi{0, 0, 2880, 1560, 1.5}; // 150 %: a 12-pixel margin is 18
    // 240 x 620 at 150 % on this monitor is 360 x 930 before the radio's own scale. At 75 % the
    // height is 465 x 1.5 = 697.5, rounded to 698.
    const w::Size hi100{360, 930}, hi150{540, 1395}, hi75{270, 698};
    const w::Monitor retina{0, 0, 3840, 2080, 2.0}; // 200 %: the margin is 24
    const w::Monitor small{0, 0, 1024, 700, 1.0};   // lower than the radio at 150 %
    struct Case {
        const char* name;
        std::vector<w::Monitor> monitors;
        w::Point from;
        w::Size before, after;
        w::Point to;
    };
    // From the corner the right and bottom margins hold: 1920 - 360 - 12 = 1548, 1040 - 930 - 12 =
    // 98. Elsewhere the top left stays unless growing passes the work area's edge. From y = 100
    // the bottom lands at 1030, past the margin but within 1040, so it stays; from 400 it would be
    // 1330, so y becomes 98. A window too tall gets its top at the margin. Edges it was already
    // past don't pull it back.
    const Case cases[] = {
        {"grows at the corner", {one}, {1668, 408}, at100, at150, {1548, 98}},
        {"shrinks at the corner", {one}, {1668, 408}, at100, at75, {1728, 563}},
        {"back from 150 % at the corner", {one}, {1548, 98}, at150, at100, {1668, 408}},
        {"a pixel off the corner is the corner", {one}, {1667, 409}, at100, at150, {1548, 98}},
        {"grows in the middle", {one}, {500, 100}, at100, at150, {500, 100}},
        {"shrinks in the middle", {one}, {500, 200}, at100, at75, {500, 200}},
        {"grows out of the right edge", {one}, {1600, 100}, at100, at150, {1548, 100}},
        {"grows out of the bottom edge", {one}, {500, 400}, at100, at150, {500, 98}},
        {"grows out of both, not at the corner", {one}, {1650, 300}, at100, at150, {1548, 98}},
        {"its right edge at the margin grows and stays there", {one}, {1668, 100}, at100, at150, {1548, 100}},
        {"already out on the right, shrinking, stays", {one}, {1800, 100}, at100, at75, {1800, 100}},
        {"at the left edge keeps its corner", {one}, {0, 100}, at100, at150, {0, 100}},
        {"partly off the left edge keeps its corner", {one}, {-100, 100}, at100, at150, {-100, 100}},
        {"partly off the top edge keeps its corner", {one}, {500, -10}, at100, at150, {500, -10}},
        {"the same size goes nowhere, even out of the work area", {one}, {1800, 900}, at100, at100, {1800, 900}},
        {"taller than the work area: its top at the margin", {small}, {300, 50}, at100, at150, {300, 12}},
        {"at the corner of a work area lower than the radio", {small}, {772, 68}, at100, at150, {652, 12}},
        {"corner of a monitor with a negative origin", {one, left}, {-252, 168}, at100, at150, {-372, -142}},
        {"out of the right edge of that monitor", {one, left}, {-300, -150}, at100, at150, {-372, -150}},
        {"mostly on the second monitor: its edges count", {left, one}, {-60, 500}, at100, at150, {-60, 98}},
        {"corner at 150 %", {hi}, {2502, 612}, hi100, hi150, {2322, 147}},
        {"corner at 150 %, shrinking to an odd size", {hi}, {2502, 612}, hi100, hi75, {2592, 844}},
        {"out of the right edge at 150 %", {hi}, {2600, 100}, hi100, hi150, {2322, 100}},
        {"corner at 200 %", {retina}, {3336, 816}, {480, 1240}, {720, 1860}, {3096, 196}},
        {"out of the bottom edge at 200 %", {retina}, {100, 500}, {480, 1240}, {720, 1860}, {100, 196}},
        {"off every monitor it stays", {one}, {5000, 5000}, at100, at150, {5000, 5000}},
        {"no monitors", {}, {1668, 408}, at100, at150, {1668, 408}},
    };
    for (const auto& c : cases) {
        // A pure function of its arguments, so no window or manager is needed. With monitors
        // {left, one} a window at x = -60 has 180 of its 240 pixels on the second, so 1040 is its
        // bottom edge and not 800: overlap decides, not list order.
        const w::Point got = w::resized_position(c.from, c.before, c.after, c.monitors);
        EXPECT_EQ(got.x, c.to.x) << c.name;
        EXPECT_EQ(got.y, c.to.y) << c.name;
    }
}

TEST(WindowScale, OnlyScalesFromThreeQuartersToOneAndAHalfAreUsable) {
    // Compared exactly: a value off an end by rounding error must come back as the end itself, so
    // that later comparisons and sizes see a clean 0.75 or 1.5. A real miss such as 0.749 is
    // refused and not pulled in, and so are NaN and infinity.
    const std::pair<double, std::optional<double>> cases[] = {
        {0.75, 0.75},
        {1.0, 1.0},
        {1.5, 1.5},
        {0.05 * 15, 0.75}, // 0.7500000000000001
        {0.05 * 30, 1.5},  // 1.5000000000000002: the end it means
        {0.15 * 5, 0.75},  // 0.7499999999999999
        {0.7, std::nullopt},
        {1.55, std::nullopt},
        {0.749, std::nullopt},
        {0, std::nullopt},
        {-1, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (auto [scale, usable] : cases) EXPECT_EQ(w::usable_window_scale(scale), usable) << scale;
    // Sides rounded to whole pixels.
    EXPECT_EQ(w::scaled_size({240, 620}, 0.75).height, 465);
    // 240 x 0.85 is 204 and 620 x 1.05 is 651, but neither factor is exact in binary; cutting off
    // in place of rounding could lose a pixel.
    EXPECT_EQ(w::scaled_size({240, 620}, 0.85).width, 204);
    EXPECT_EQ(w::scaled_size({240, 620}, 1.05).height, 651);
}

// Runs the same rules as the pure function through the manager. At 150 %, from (100, 600), a radio
// of 540 x 1395 would end at 1995, past 1560, so its top goes to 1560 - 1395 - 18 = 147.
TEST_F(WindowManager, AScaleResizesTheWindowAtItsPlaceAndSavesAChangedPosition) {
    struct Case {
        const char* name;
        double dpr;
        w::Monitor work;
        w::Point from;
        double scale;
        w::Point to;
        w::Size size;
    };
    const Case cases[] = {
        {"corner, growing", 1.0, {0, 0, 1920, 1040, 1.0}, {1668, 408}, 1.5, {1548, 98}, {360, 930}},
        {"middle, shrinking", 1.0, {0, 0, 1920, 1040, 1.0}, {500, 200}, 0.75, {500, 200}, {180, 465}},
        {"bottom edge at 150 %", 1.5, {0, 0, 2880, 1560, 1.5}, {100, 600}, 1.5, {100, 147}, {540, 1395}},
        {"corner at 150 %, shrinking", 1.5, {0, 0, 2880, 1560, 1.5}, {2502, 612}, 0.75, {2592, 844}, {270, 698}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a recent save behind it, the manager writes the position for the resize at once;
        // with one the file could stay empty.
        fresh_manager();
        std::filesystem::remove(file());
        win.scale = c.dpr;
        win.screens = {c.work};
        // The size the window has at radio scale 1 on this monitor. The manager works out the
        // corner from it, so it has to agree with the monitor's scale.
        win.outer = {int(std::lround(240 * c.dpr)), int(std::lround(620 * c.dpr))};
        win.pos = c.from;
        win.scale_calls.clear();
        ASSERT_EQ(wm->set_window_scale(c.scale), std::nullopt);
        // Size and position reach the window in one call, so it is not seen at the new size in the
        // old place.
        ASSERT_EQ(win.scale_calls.size(), 1u);
        EXPECT_EQ(win.scale_calls[0].first, c.scale);
        EXPECT_EQ(win.pos.x, c.to.x);
        EXPECT_EQ(win.pos.y, c.to.y);
        EXPECT_EQ(win.outer.width, c.size.width);
        EXPECT_EQ(win.outer.height, c.size.height);
        EXPECT_EQ(wm->window_scale(), c.scale);
        const bool moved = c.to.x != c.from.x || c.to.y != c.from.y;
        // A resize that leaves the top left alone reports no move and writes no file, which reads
        // as empty here.
        EXPECT_EQ(read_file(), moved ? w::position_text(c.to) : "");
    }
    EXPECT_EQ(stderr_text(), "");
}

TEST_F(WindowManager, AnUnusableScaleOrAFailedResizeChangesNothing) {
    win.pos = {1668, 408};
    // Starts from a scale other than 1 and a saved file, so that a reset to defaults would show.
    // From the corner the radio goes to 300 x 775 at (1608, 253).
    ASSERT_EQ(wm->set_window_scale(1.25), std::nullopt);
    const w::Point placed = win.pos;
    const std::string saved = read_file();
    win.scale_calls.clear();
    for (double bad :
         {0.7, 1.55, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        // Refused by the manager before the window is asked; the log of scale calls checked below
        // stays empty through this loop.
        EXPECT_EQ(wm->set_window_scale(bad), "scale must be a number from 0.75 to 1.5") << bad;
    }
    win.fail_scale = "BadAlloc";
    // The window's own text is passed on unchanged, and the scale remembered stays the one that
    // last succeeded.
    EXPECT_EQ(wm->set_window_scale(0.75), "BadAlloc");
    win.fail_scale.reset();
    EXPECT_EQ(win.scale_calls.size(), 1u) << "only the failing resize reached the window";
    wm->detach_main_window(&win);
    EXPECT_EQ(wm->set_window_scale(1.0), "overlay window 'main' not found");
    // The scale is the manager's own, so it can still be read with no window attached.
    EXPECT_EQ(wm->window_scale(), 1.25);
    EXPECT_EQ(win.pos.x, placed.x);
    EXPECT_EQ(win.pos.y, placed.y);
    EXPECT_EQ(read_file(), saved);
}

// The start: the window appears at its defined size at the saved position,
// then the page sets its scale. A position saved at the bottom-right corner
// at any scale comes back there.
TEST_F(WindowManager, APositionSavedAtAScaleIsWhereTheNextStartPutsIt) {
    // Both scales have to be undone on the way back: the monitor's, which sizes the margin, and
    // the radio's, which the window doesn't have yet when the position is restored.
    for (double dpr : {1.0, 1.5}) {
        for (double scale : {1.5, 0.75, 1.25}) {
            SCOPED_TRACE(std::to_string(dpr) + " " + std::to_string(scale));
            const w::Monitor work{0, 0, int(1920 * dpr), int(1040 * dpr), dpr};
            const w::Size defined{int(std::lround(240 * dpr)), int(std::lround(620 * dpr))};
            // The first run: placed at the corner, then scaled.
            std::filesystem::remove(file());
            fresh_manager();
            win.scale = dpr;
            win.screens = {work};
            win.outer = defined;
            wm->restore_window_position();
            ASSERT_EQ(wm->set_window_scale(scale), std::nullopt);
            // Worked out from the size after scaling. At scale 1.5 on a 100 % monitor this is
            // (1548, 98), at 0.75 it is (1728, 563).
            const w::Point corner = w::bottom_right_position(work, win.outer);
            ASSERT_EQ(win.pos.x, corner.x);
            ASSERT_EQ(win.pos.y, corner.y);
            // Restoring has just saved the corner of the unscaled window, and the move made by the
            // scale follows within half a second, so it may not have been saved. This call ignores
            // the throttle, as quitting does.
            wm->save_window_position();
            // The next run.
            fresh_manager();
            // The new run's window starts unscaled, and the position below is applied to that
            // size.
            win.outer = defined;
            win.pos = {0, 0};
            wm->restore_window_position();
            EXPECT_EQ(win.pos.x, corner.x) << "restored at its defined size";
            // The restored window may not fit: at (1728, 563) its 240 pixels reach 1968, past
            // 1920. Shrinking to 180 then ends at 1908, exactly the margin, so the position must
            // be left alone and not corrected again.
            ASSERT_EQ(wm->set_window_scale(scale), std::nullopt);
            EXPECT_EQ(win.pos.x, corner.x);
            EXPECT_EQ(win.pos.y, corner.y);
            EXPECT_EQ(read_file(), w::position_text(corner));
        }
    }
}

// --- Click-through --------------------------------------------------------

TEST_F(WindowManager, OnlyTheScaledHitRectangleTakesInput) {
    win.pos = {1000, 300};
    // Has no effect on the first part, because the window's size is already in physical pixels;
    // the hit rectangle is what gets multiplied.
    win.scale = 1.5;
    struct Case {
        int dx, dy;
        bool ignore;
    };
    // Without a rectangle: the whole inner window (240 x 620) takes input.
    const Case whole[] = {{0, 0, false}, {239, 619, false}, {240, 0, true}, {0, 620, true}, {-1, 5, true}};
    for (const auto& c : whole) {
        cursor.at = {1000 + c.dx, 300 + c.dy};
        // A pass decides from the pointer and the window and applies the result at once here; true
        // means that nothing failed.
        ASSERT_TRUE(wm->cursor_watch_pass());
        EXPECT_EQ(wm->click_through_state(), c.ignore) << "whole window " << c.dx << "," << c.dy;
    }
    ASSERT_FALSE(wm->set_hit_rect(10, 20, 100, 200).has_value());
    // 150 %: from (15, 30) up to but not including (165, 330).
    const Case rect[] = {{15, 30, false},  {14, 30, true},   {15, 29, true},    {164, 329, false},
                         {165, 329, true}, {164, 330, true}, {100, 100, false}, {200, 500, true}};
    for (const auto& c : rect) {
        cursor.at = {1000 + c.dx, 300 + c.dy};
        ASSERT_TRUE(wm->cursor_watch_pass());
        EXPECT_EQ(wm->click_through_state(), c.ignore) << "hit rect " << c.dx << "," << c.dy;
    }
}

// The rectangle is in the page's CSS pixels: the window's scale and the
// monitor's both multiply it.
TEST_F(WindowManager, TheHitRectangleFollowsTheRadiosSize) {
    // Edges as offsets from the window's top left in physical pixels; right and bottom are the
    // first pixels that no longer take input.
    struct Case {
        double dpr, scale;
        int left, top, right, bottom; // where input starts and where it ends
    };
    // The factors are multiplied before the edges are compared, so 2.0 x 0.75 gives the same edges
    // as 1.0 x 1.5. At 0.75 the left edge is 7.5: pixel 7 is out, 8 is in. The right edge is 110 x
    // 0.75 = 82.5: 82 is in, 83 is out.
    const Case cases[] = {
        {1.0, 1.5, 15, 30, 165, 330},
        {1.0, 0.75, 8, 15, 83, 165}, // 7.5 .. 82.5: half a pixel in is in
        {2.0, 0.75, 15, 30, 165, 330},
        {1.5, 1.5, 23, 45, 248, 495}, // 22.5 .. 247.5
    };
    ASSERT_FALSE(wm->set_hit_rect(10, 20, 100, 200).has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dpr) + " x " + std::to_string(c.scale));
        win.scale = c.dpr;
        win.pos = {100, 100};
        ASSERT_EQ(wm->set_window_scale(c.scale), std::nullopt);
        // Read again because scaling can move the window: in the last case it becomes 1395 high on
        // a work area of 1040 and doesn't stay at (100, 100).
        const w::Point at = win.pos;
        // For each edge the last pixel inside and the first one outside, so an edge off by one
        // fails.
        const struct {
            int dx, dy;
            bool ignore;
        } probes[] = {{c.left, c.top, false},        {c.left - 1, c.top, true},
                      {c.left, c.top - 1, true},     {c.right - 1, c.bottom - 1, false},
                      {c.right, c.bottom - 1, true}, {c.right - 1, c.bottom, true}};
        for (const auto& p : probes) {
            cursor.at = {at.x + p.dx, at.y + p.dy};
            ASSERT_TRUE(wm->cursor_watch_pass());
            EXPECT_EQ(wm->click_through_state(), p.ignore) << p.dx << "," << p.dy;
        }
    }
}

// Falling back to the whole window errs towards taking clicks: a bad rectangle from the page must
// not leave a radio that can't be clicked.
TEST_F(WindowManager, AnUnusableRectangleFailsAndTheWholeWindowTakesInputAgain) {
    ASSERT_FALSE(wm->set_hit_rect(10, 20, 100, 200).has_value());
    cursor.at = {200, 500}; // outside the rectangle, inside the window
    wm->cursor_watch_pass();
    EXPECT_EQ(wm->click_through_state(), true);
    EXPECT_EQ(wm->set_hit_rect(10, 20, 0, 200),
              "hit rect 0x200 at (10, 20) is not a usable rectangle; falling back to the full window");
    // The earlier rectangle is dropped, not kept, though the call failed.
    EXPECT_EQ(wm->hit_rect(), std::nullopt);
    wm->cursor_watch_pass();
    EXPECT_EQ(wm->click_through_state(), false);
    // A rectangle wholly below the window (the radio slid away) is usable.
    EXPECT_FALSE(wm->set_hit_rect(0, 700, 220, 500).has_value());
    // The pointer at y = 500 is inside the window but above the rectangle's top at 700, so clicks
    // pass through.
    wm->cursor_watch_pass();
    EXPECT_EQ(wm->click_through_state(), true);
}

TEST_F(WindowManager, ANaNComparisonCountsAsOutside) {
    ASSERT_FALSE(wm->set_hit_rect(0, 0, 100, 100).has_value());
    cursor.at = {50, 50};
    // Each edge times NaN is NaN and compares false with everything. The test for being inside
    // must therefore be the one that has to succeed; a test for being outside would let the
    // pointer in.
    win.scale = std::numeric_limits<double>::quiet_NaN();
    wm->cursor_watch_pass();
    EXPECT_EQ(wm->click_through_state(), true);
    win.scale = std::numeric_limits<double>::infinity(); // 0 x inf is NaN
    // Puts the state back to false, so the result below can't be left over from the NaN part.
    wm->set_click_through(false);
    wm->cursor_watch_pass();
    EXPECT_EQ(wm->click_through_state(), true);
}

// Switching costs a call to the window on each change only: the manager compares each decision
// with the last one applied.
TEST_F(WindowManager, AHiddenWindowIsClickThroughAndTheWindowIsToldOnlyOfChanges) {
    cursor.at = {50, 50}; // over the radio
    for (int i = 0; i < 3; ++i) wm->cursor_watch_pass();
    // The state is unknown at first, so even "takes input" is sent once although the fake never
    // ignored anything.
    EXPECT_EQ(win.ignore_calls, std::vector<bool>{false}) << "the first pass always applies its decision";
    ASSERT_FALSE(wm->set_overlay_visible(false).has_value());
    for (int i = 0; i < 3; ++i) wm->cursor_watch_pass();
    // The pointer hasn't moved; being hidden is enough to let clicks through.
    EXPECT_EQ(win.ignore_calls, (std::vector<bool>{false, true}));
    ASSERT_FALSE(wm->set_overlay_visible(true).has_value());
    wm->cursor_watch_pass(); // the next pass, at most 16 ms later
    EXPECT_EQ(win.ignore_calls, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(wm->click_through_state(), false);
}

TEST_F(WindowManager, FailedQueriesKeepTheOverlayUsable) {
    struct Case {
        const char* name;
        std::function<void()> break_it;
    };
    const Case cases[] = {
        {"visibility", [&] { win.fail_visible = "no answer"; }},
        {"position", [&] { win.fail_position = "no answer"; }},
        {"size", [&] { win.fail_size = "no answer"; }},
        {"cursor", [&] { cursor.fail = "no answer"; }},
    };
    for (const auto& c : cases) {
        // Clears the failure of the previous case, so each query is broken alone.
        win.fail_visible = win.fail_position = win.fail_size = cursor.fail = std::nullopt;
        cursor.at = {5000, 5000}; // far outside
        // Brings the state to click-through first. The false after the failure is then a real
        // change and not the starting value.
        wm->cursor_watch_pass();
        ASSERT_EQ(wm->click_through_state(), true) << c.name;
        c.break_it();
        wm->cursor_watch_pass();
        // With an answer lacking the pass decides that the window takes input: the other choice
        // could leave the radio out of reach.
        EXPECT_EQ(wm->click_through_state(), false) << c.name;
    }
}

TEST_F(WindowManager, AFailedSwitchIsReportedAndTriedAgain) {
    cursor.at = {5000, 5000};
    win.fail_ignore = "BadWindow";
    EXPECT_FALSE(wm->cursor_watch_pass()) << "the watch then waits before its next pass";
    // A failed switch is not remembered as applied, so the next pass sees a difference and tries
    // again.
    EXPECT_EQ(wm->click_through_state(), std::nullopt);
    win.fail_ignore.reset();
    EXPECT_TRUE(wm->cursor_watch_pass());
    EXPECT_EQ(wm->click_through_state(), true);
    EXPECT_EQ(win.ignore_calls, (std::vector<bool>{true, true}));
    // Written for the failure alone; the retry that succeeds adds nothing.
    EXPECT_EQ(stderr_text(), "[window] set_ignore_cursor_events(true) failed: BadWindow\n");
}

// The shell closing mid-pass: the window answers "not found" and is detached.
struct VanishingWindow : FakeWindow {
    // Detaches itself while the manager is still inside the call, so the manager must not rely on
    // the window being attached once the call returns.
    orvane::Error set_ignore_cursor_events(bool) override {
        manager->detach_main_window(this);
        return std::string(w::WINDOW_NOT_FOUND);
    }
};

TEST_F(WindowManager, AWindowThatGoesAwayDuringAPassIsNotReported) {
    VanishingWindow vanishing;
    // Needed here, since the override calls the manager without checking for null.
    vanishing.manager = wm;
    wm->attach_main_window(&vanishing);
    // The "not found" answer counts as nothing left to do: no failure is returned and nothing is
    // written, and the state stays unknown.
    EXPECT_TRUE(wm->cursor_watch_pass());
    EXPECT_EQ(wm->click_through_state(), std::nullopt);
    EXPECT_EQ(stderr_text(), "");
}

// The watch hands its decision to the event loop and never waits for it: an
// event loop that is busy (or already gone, at shutdown) holds nothing up,
// the decision is posted once however many passes run meanwhile, and it takes
// effect when the loop runs it.
TEST_F(WindowManager, TheWatchPostsItsDecisionOnceAndNeverWaitsForTheEventLoop) {
    // The watch thread adds to the list while the test reads its length, so both go through this
    // lock. Lock and list are declared before the manager and so outlive it and its callback.
    std::mutex lock;
    std::vector<std::function<void()>> loop; // posted, not run yet
    // Given a way to post, the manager hands its switches over as jobs. The fixture's manager was
    // built without one and switches directly.
    w::WindowManager posting([&](std::function<void()> job) {
        std::lock_guard guard(lock);
        loop.push_back(std::move(job));
    });
    posting.attach_main_window(&win);
    posting.attach_cursor_source(&cursor);
    cursor.at = {5000, 5000};
    const auto posted = [&] {
        std::lock_guard guard(lock);
        return loop.size();
    };
    posting.start_cursor_watch();
    // Waits for the first post for up to 500 x 5 ms, about 2.5 seconds, so a slow machine doesn't
    // fail the test.
    for (int i = 0; i < 500 && posted() == 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms); // several more passes
    const auto started = std::chrono::steady_clock::now();
    posting.stop_cursor_watch();
    // Nothing has run the posted job by now, so a stop that waited for it would hang or overrun
    // this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms) << "the stop waited for the event loop";
    ASSERT_EQ(posted(), 1u);
    // The watch thread has ended, so the fake's log can be read without a lock. Posting alone must
    // not touch the window or the recorded state.
    EXPECT_TRUE(win.ignore_calls.empty()) << "applied off the event loop";
    EXPECT_EQ(posting.click_through_state(), std::nullopt);
    // Only when the job runs is the window switched and the state recorded.
    loop.front()(); // the event loop turns
    EXPECT_EQ(win.ignore_calls, std::vector<bool>{true});
    EXPECT_EQ(posting.click_through_state(), true);
    // The decision equals the state now recorded, so the pass has nothing to post.
    EXPECT_TRUE(posting.cursor_watch_pass());
    EXPECT_EQ(posted(), 1u) << "an applied decision is not posted again";
}

// An input region that is the hit rectangle itself (X11) decides every click
// by where it lands; a watch could only switch the radio off under a pointer
// that has just arrived. A window without one (Windows) is watched.
TEST_F(WindowManager, AWindowThatShapesItsOwnInputIsNotWatched) {
    cursor.at = {5000, 5000}; // off the radio: a watch would switch click-through on
    for (bool shaped : {true, false}) {
        win.shaped = shaped;
        std::mutex lock;
        std::size_t posted = 0;
        // Counts the jobs and drops them. The decision is thus never applied, yet it is posted
        // once, since one is already on its way.
        w::WindowManager watched([&](std::function<void()>) {
            std::lock_guard guard(lock);
            ++posted;
        });
        // The window has its shaped value before it is attached and the watch starts, so the
        // choice can't be made on the value of the previous round.
        watched.attach_main_window(&win);
        watched.attach_cursor_source(&cursor);
        watched.start_cursor_watch();
        std::this_thread::sleep_for(150ms); // several poll intervals
        // Ends the thread before the count is read, so no late pass can change the result.
        watched.stop_cursor_watch();
        std::lock_guard guard(lock);
        EXPECT_EQ(posted, shaped ? 0u : 1u) << "shaped " << shaped;
    }
}

TEST_F(WindowManager, WithoutTheWindowNothingIsSwitched) {
    wm->detach_main_window(&win);
    // No window is not an error for the watch: it returns true and doesn't ask for the longer wait
    // that follows a failed switch.
    EXPECT_TRUE(wm->cursor_watch_pass());
    EXPECT_EQ(wm->click_through_state(), std::nullopt);
    EXPECT_EQ(wm->set_click_through(true), "overlay window 'main' not found");
    // The failed switch was not recorded, so a window attached later still gets its first
    // decision.
    EXPECT_EQ(wm->click_through_state(), std::nullopt);
}

// --- Visibility and always-on-top ------------------------------------------

TEST_F(WindowManager, ShowingPutsTheWindowOnTopAndFailuresAreReturned) {
    win.visible = false;
    EXPECT_FALSE(wm->toggle_overlay_visible().has_value());
    // The order counts: the window is raised to the top after it is shown, and hiding touches
    // nothing else.
    EXPECT_EQ(win.calls, (std::vector<std::string>{"show", "on_top"}));
    // The direction comes from asking the window whether it is visible, not from a flag in the
    // manager.
    EXPECT_FALSE(wm->toggle_overlay_visible().has_value());
    EXPECT_EQ(win.calls.back(), "hide");
    EXPECT_FALSE(win.visible);

    win.calls.clear();
    win.fail_show = "cannot map";
    EXPECT_EQ(wm->set_overlay_visible(true), "cannot map");
    EXPECT_EQ(win.calls, std::vector<std::string>{"show"}) << "no on-top after a failed show";
    win.fail_visible = "no answer";
    // Without knowing the current state there is no direction to toggle in, so the error is
    // returned and nothing is shown or hidden.
    EXPECT_EQ(wm->toggle_overlay_visible(), "no answer");

    win.fail_on_top = "refused";
    // Returns nothing, so its failure goes to standard error. The check at the end expects exactly
    // one line, which also shows that the call without a window stays silent.
    wm->ensure_always_on_top();
    wm->detach_main_window(&win);
    wm->ensure_always_on_top(); // no window: nothing at all
    EXPECT_EQ(wm->set_overlay_visible(true), "overlay window 'main' not found");
    EXPECT_EQ(wm->toggle_overlay_visible(), "overlay window 'main' not found");
    EXPECT_EQ(stderr_text(), "[window] set_always_on_top failed: refused\n");
}

// --- The toggle accelerator -------------------------------------------------

TEST_F(WindowManager, AcceleratorsParseWithModifiersInAnyOrder) {
    const auto ctrl_shift_r = w::parse_accelerator("CommandOrControl+Shift+R");
    ASSERT_TRUE(ctrl_shift_r);
    // Order, case, blanks around the plus sign and the different names for the control modifier
    // must all lead to an equal combination.
    for (const char* same : {"Shift+CommandOrControl+R", "shift+ctrl+r", "Control+Shift+R", "CmdOrCtrl + Shift + R"}) {
        auto c = w::parse_accelerator(same);
        ASSERT_TRUE(c) << same << ": " << c.error;
        EXPECT_EQ(*c.value, *ctrl_shift_r.value) << same;
    }
    // Each differs from the first in its modifiers or its key, so a parser that lost either would
    // be caught.
    for (const char* other : {"Alt+Shift+R", "CommandOrControl+Shift+T", "Shift+R", "Super+F12"}) {
        auto c = w::parse_accelerator(other);
        ASSERT_TRUE(c) << other;
        EXPECT_NE(*c.value, *ctrl_shift_r.value) << other;
    }
    // Nothing at all, no key after the plus, an empty modifier before it, an unknown modifier, an
    // unknown key, and a function key past F24.
    for (const char* bad : {"", "Ctrl+", "+R", "Hyper+R", "Ctrl+Shift+Banana", "Ctrl+F25"}) {
        EXPECT_FALSE(w::parse_accelerator(bad)) << bad;
    }
}

TEST_F(WindowManager, ReRegisteringTheSameKeysChangesNothing) {
    ASSERT_FALSE(wm->register_toggle_shortcut("CommandOrControl+Shift+R").has_value());
    // Compared as parsed keys, not as text. Releasing and taking the same keys again would open a
    // gap in which another program could grab them.
    ASSERT_FALSE(wm->register_toggle_shortcut("Shift+CommandOrControl+R").has_value());
    EXPECT_EQ(shortcuts.log, std::vector<std::string>{"+R/3"}) << "registered once, never again";
    // The text of the first registration stays, although the second was spelled differently and
    // succeeded.
    EXPECT_EQ(wm->toggle_shortcut(), "CommandOrControl+Shift+R");

    // Another combination replaces it; the text is kept exactly as passed.
    ASSERT_FALSE(wm->register_toggle_shortcut("alt + F9").has_value());
    // The old keys are released before the new ones are taken, so one toggle shortcut at most is
    // held at a time.
    EXPECT_EQ(shortcuts.log, (std::vector<std::string>{"+R/3", "-R/3", "+F9/4"}));
    EXPECT_EQ(wm->toggle_shortcut(), "alt + F9");

    // An invalid text changes nothing.
    const auto err = wm->register_toggle_shortcut("Ctrl+Banana");
    ASSERT_TRUE(err);
    // Checks the beginning only; the parser's own reason follows it and is left free.
    EXPECT_EQ(err->rfind("'Ctrl+Banana' is not a valid accelerator: ", 0), 0u) << *err;
    EXPECT_EQ(wm->toggle_shortcut(), "alt + F9");
    EXPECT_EQ(shortcuts.log.size(), 3u);
}

TEST_F(WindowManager, AHeldAcceleratorFailsAndLeavesNone) {
    ASSERT_FALSE(wm->register_toggle_shortcut("CommandOrControl+Shift+R").has_value());
    // The key as it stands in a parsed combination, in upper case.
    shortcuts.held.insert("G");
    EXPECT_EQ(wm->register_toggle_shortcut("Ctrl+Alt+G"), "could not register 'Ctrl+Alt+G': held by another program");
    EXPECT_EQ(shortcuts.log, (std::vector<std::string>{"+R/3", "-R/3", "+G/6"}))
        << "the old accelerator is unregistered and not restored";
    // The manager reports no shortcut rather than the old text, because the old keys are no longer
    // registered.
    EXPECT_EQ(wm->toggle_shortcut(), std::nullopt);
    // A later registration works again.
    ASSERT_FALSE(wm->register_toggle_shortcut("Ctrl+Shift+R").has_value());
    // The failure leaves nothing behind that blocks a new try, even with the keys released just
    // before.
    EXPECT_EQ(wm->toggle_shortcut(), "Ctrl+Shift+R");
}

TEST_F(WindowManager, TheAcceleratorTogglesTheWindowAndReportsFailures) {
    ASSERT_FALSE(wm->register_toggle_shortcut("CommandOrControl+Shift+R").has_value());
    ASSERT_TRUE(shortcuts.pressed);
    win.visible = false;
    // Stands in for the key press: the handler runs the same toggle as a direct call, including
    // the switch to on-top.
    shortcuts.pressed();
    EXPECT_TRUE(win.visible);
    EXPECT_EQ(win.calls, (std::vector<std::string>{"show", "on_top"}));
    shortcuts.pressed();
    EXPECT_FALSE(win.visible);
    win.fail_show = "cannot map";
    // The window is hidden by now, so this toggle tries to show it. A handler has no caller to
    // return an error to, so the failure is written out.
    shortcuts.pressed();
    EXPECT_EQ(stderr_text(), "[window] toggle shortcut failed: cannot map\n");
}

} // namespace
