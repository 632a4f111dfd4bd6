// The command dispatcher, driven as the page drives it: a name and an
// argument object in, a JSON value or an error text out.
#include "commands.h"
#include "ptt/engine.h"
#include "window/manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvane::commands::Json;
using orvane::commands::Reply;

// Gives the dispatcher its surroundings: a real push-to-talk engine and window manager, and
// substitutes for the launcher and the quit action that only note being called. The contexts it
// hands out capture this object and point at its members, so it must stay in place for as long as
// a context is in use.
struct Recorder {
    Recorder() {
        engine.start([](std::string_view, const Json&) { return std::optional<std::string>(); });
    }
    orvane::ptt::Engine engine;
    orvane::window::WindowManager windows;
    // URLs in the order the launcher received them. A launch that is told to fail is listed too,
    // because the URL is added before the error is returned.
    std::vector<std::string> launched;
    std::optional<std::string> launch_error;
    int quits = 0;
    orvane::commands::Context context() {
        return {
            [this](const std::string& url) -> std::optional<std::string> {
                launched.push_back(url);
                return launch_error;
            },
            [this] { ++quits; },
            &engine,
            &windows,
        };
    }
};

// expect: "=<json>" the exact reply value; "!<text>" the exact error;
// "~a|b|c" an error containing each part.
struct Case {
    const char* command;
    const char* args;
    // The first character picks the comparison, and check() cuts it off with substr(1). The text
    // must not be empty: it would end in the last branch, where that call throws
    // std::out_of_range.
    const char* expect;
};

// Runs one row against the recorder's current state. A failed ASSERT returns from this function
// only, so a caller looping over rows goes on with the next one.
void check(const Case& c, Recorder& rec) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const Reply r = orvane::commands::dispatch(rec.context(), c.command, Json::parse(c.args));
    const std::string expect = c.expect;
    if (expect[0] == '=') {
        ASSERT_TRUE(bool(r)) << r.error;
        // Compares the printed JSON, so key order counts: a binding sent with code 45 first and
        // kind second must still come back with kind first. A success without a value prints as
        // null here, which means "=null" accepts both an absent value and a JSON null.
        EXPECT_EQ(r.value.value_or(nullptr).dump(), expect.substr(1));
    } else if (expect[0] == '!') {
        ASSERT_FALSE(bool(r)) << r.value.value_or(nullptr).dump();
        EXPECT_EQ(r.error, expect.substr(1));
    } else {
        ASSERT_FALSE(bool(r)) << r.value.value_or(nullptr).dump();
        std::string rest = expect.substr(1);
        // Takes one part per turn. For "~set_ptt_enabled|`enabled`|missing" the first bar is at
        // 15, then at 9 in what is left; "missing" has no bar, so pos is npos and the rest becomes
        // empty, which ends the loop. pos has no value until the body sets it, ahead of its use in
        // the step expression.
        for (std::size_t pos; !rest.empty(); rest = pos == std::string::npos ? "" : rest.substr(pos + 1)) {
            pos = rest.find('|');
            // On the last part pos is npos and substr takes all that remains. Each search starts
            // from the beginning of the error, so the parts may occur in another order than
            // listed.
            EXPECT_NE(r.error.find(rest.substr(0, pos)), std::string::npos) << r.error;
        }
    }
}

// GoogleTest makes a new fixture object for each TEST_F, so every test begins with a fresh
// recorder and state carries over only between the commands of one test.
class Dispatcher : public ::testing::Test {
protected:
    Recorder rec;
};

// The pieces join into one literal. The raw strings need the delimiter j because the tilde label
// contains a closing parenthesis followed by a quote, which would end a plain raw string. The
// double backslash in the last label is JSON's escape for a single one.
constexpr const char* CATALOG =
    R"j([{"binding":{"kind":"key","code":84},"label":"T"},{"binding":{"kind":"mouse","code":1},"label":"MOUSE4"},)j"
    R"j({"binding":{"kind":"mouse","code":2},"label":"MOUSE5"},{"binding":{"kind":"key","code":192},"label":"` (TILDE)"},)j"
    R"j({"binding":{"kind":"key","code":20},"label":"CAPS"},{"binding":{"kind":"key","code":45},"label":"INSERT"},)j"
    R"j({"binding":{"kind":"key","code":220},"label":"\\"}])j";

// Two kinds of refusal appear in the table. A missing or wrongly typed argument gives an error
// naming the command and that argument; a decoded value that breaks a rule, such as a rectangle
// without height, gets a text of its own. The code 4294967295 still fits 32 unsigned bits and is
// refused as a virtual-key code, while 4294967296 no longer fits and already fails in decoding.
// Read commands placed after failures show that the earlier state survived.
TEST_F(Dispatcher, EachCommandRepliesWithItsValueOrErrorTextAndAFailureChangesNothing) {
    // Kept in a named string because the catalog row stores only its c_str() pointer, which must
    // remain valid until the loop is done.
    const std::string catalog = std::string("=") + CATALOG;
    // Run in order: later rows see the state earlier rows left.
    const Case cases[] = {
        // Push-to-talk.
        {"get_ptt_binding", "{}", R"(={"kind":"key","code":84})"},
        {"get_ptt_catalog", "{}", catalog.c_str()},
        {"set_ptt_binding", R"({"binding":{"kind":"mouse","code":1}})", R"(={"kind":"mouse","code":1})"},
        {"get_ptt_binding", "null", R"(={"kind":"mouse","code":1})"},
        {"set_ptt_binding", R"({"binding":{"code":45,"kind":"key","extra":true}})", R"(={"kind":"key","code":45})"},
        {"set_ptt_binding", R"({"binding":["mouse",2]})", R"(={"kind":"mouse","code":2})"},
        {"set_ptt_binding", R"({"binding":{"kind":"key","code":0}})", "!virtual-key code 0 is out of range"},
        {"set_ptt_binding", R"({"binding":{"kind":"key","code":256}})", "!virtual-key code 256 is out of range"},
        {"set_ptt_binding", R"({"binding":{"kind":"mouse","code":3}})",
         "!mouse button 3 is not bindable; only 1 (button 4) and 2 (button 5) are"},
        {"set_ptt_binding", R"({"binding":{"kind":"key","code":4294967295}})",
         "!virtual-key code 4294967295 is out of range"},
        {"set_ptt_binding", "{}", "~set_ptt_binding|`binding`|missing"},
        {"set_ptt_binding", R"({"binding":{"kind":"pad","code":1}})", "~set_ptt_binding|`binding`|pad"},
        {"set_ptt_binding", R"({"binding":{"kind":"key"}})", "~set_ptt_binding|`binding`|`code`"},
        {"set_ptt_binding", R"({"binding":{"kind":"key","code":"84"}})", "~set_ptt_binding|`binding`|integer"},
        {"set_ptt_binding", R"({"binding":{"kind":"key","code":84.5}})", "~set_ptt_binding|`binding`|integer"},
        {"set_ptt_binding", R"({"binding":{"kind":"key","code":-1}})", "~set_ptt_binding|`binding`|negative"},
        {"set_ptt_binding", R"({"binding":{"kind":"key","code":4294967296}})", "~set_ptt_binding|`binding`|range"},
        {"set_ptt_binding", R"({"binding":"T"})", "~set_ptt_binding|`binding`|string"},
        // Failures above left the binding alone.
        {"get_ptt_binding", "{}", R"(={"kind":"mouse","code":2})"},
        {"set_ptt_enabled", R"({"enabled":false})", "=null"},
        {"set_ptt_enabled", R"({"enabled":"false"})", "~set_ptt_enabled|`enabled`|boolean|string"},
        {"set_ptt_enabled", "{}", "~set_ptt_enabled|`enabled`|missing"},
        {"set_ptt_enabled", "[true]", "~set_ptt_enabled|object|array"},
        {"set_ptt_capture_mode", R"({"enabled":true})", "=null"},
        {"set_ptt_capture_mode", R"({"enabled":1})", "~set_ptt_capture_mode|`enabled`|boolean|number"},
        {"get_toggle_key_label", "{}", R"(="RSHIFT")"},
        // Keys for the controls: none bound at first, each bound and unbound on its own.
        {"get_control_bindings", "{}", R"(={"channel-up":null,"channel-down":null,"emergency":null,"ptt-b":null})"},
        {"set_control_binding", R"({"action":"emergency","binding":{"kind":"key","code":19}})",
         R"(={"kind":"key","code":19})"},
        {"set_control_binding", R"({"action":"channel-down","binding":["mouse",1]})", R"(={"kind":"mouse","code":1})"},
        {"get_control_bindings", "{}",
         R"(={"channel-up":null,"channel-down":{"kind":"mouse","code":1},"emergency":{"kind":"key","code":19},"ptt-b":null})"},
        {"set_control_binding", R"({"action":"channel-down","binding":null})", "=null"},
        {"set_control_binding", R"({"action":"emergency","binding":{"kind":"key","code":300}})",
         "!virtual-key code 300 is out of range"},
        {"set_control_binding", R"({"action":"volume-up","binding":null})",
         "~set_control_binding|`action`|unknown control 'volume-up'"},
        {"set_control_binding", R"({"action":"emergency"})", "~set_control_binding|`binding`|missing"},
        {"set_control_binding", R"({"binding":null})", "~set_control_binding|`action`|missing"},
        {"get_control_bindings", "{}",
         R"(={"channel-up":null,"channel-down":null,"emergency":{"kind":"key","code":19},"ptt-b":null})"},
        // The second radio's push-to-talk binds as a control named "ptt-b".
        {"set_control_binding", R"({"action":"ptt-b","binding":{"kind":"key","code":66}})",
         R"(={"kind":"key","code":66})"},
        {"get_control_bindings", "{}",
         R"(={"channel-up":null,"channel-down":null,"emergency":{"kind":"key","code":19},"ptt-b":{"kind":"key","code":66}})"},
        // Hit rectangle.
        {"set_hit_rect", R"({"x":0,"y":2,"width":220,"height":40})", "=null"},
        {"set_hit_rect", R"({"x":0,"y":2,"width":220,"height":0})",
         "!hit rect 220x0 at (0, 2) is not a usable rectangle; falling back to the full window"},
        {"set_hit_rect", R"({"x":-3,"y":1.5,"width":0.1,"height":-3})",
         "!hit rect 0.1x-3 at (-3, 1.5) is not a usable rectangle; falling back to the full window"},
        {"set_hit_rect", R"({"x":1e21,"y":0.30000000000000004,"width":-0.0,"height":5})",
         "!hit rect -0x5 at (1000000000000000000000, 0.30000000000000004) is not a usable rectangle; falling "
         "back to the full window"},
        {"set_hit_rect", R"({"x":0,"y":2,"width":220})", "~set_hit_rect|`height`|missing"},
        {"set_hit_rect", R"({"x":"0","y":2,"width":220,"height":40})", "~set_hit_rect|`x`|number|string"},
        {"set_hit_rect", R"({"x":null,"y":2,"width":220,"height":40})", "~set_hit_rect|`x`|number|null"},
        // Links.
        {"open_external", R"({"url":"https://example.com/a?b=1&c=2"})", "=null"},
        {"open_external", R"({"url":"http://127.0.0.1:47180/radio/pair?code=AB12-CD34"})", "=null"},
        {"open_external", R"({"url":"HTTPS://example.com"})", "!refusing to open a non-http(s) url"},
        {"open_external", R"({"url":"Http://example.com"})", "!refusing to open a non-http(s) url"},
        {"open_external", R"({"url":"mailto:unit@example.com"})", "!refusing to open a non-http(s) url"},
        {"open_external", R"({"url":"example.com"})", "!refusing to open a non-http(s) url"},
        {"open_external", R"({"url":" https://example.com"})", "!refusing to open a non-http(s) url"},
        {"open_external", R"({"url":"file:///etc/passwd"})", "!refusing to open a non-http(s) url"},
        {"open_external", R"({"url":"https:/example.com"})", "!refusing to open a non-http(s) url"},
        {"open_external", R"({"url":""})", "!refusing to open a non-http(s) url"},
        {"open_external", R"({"url":5})", "~open_external|`url`|string|number"},
        {"open_external", "{}", "~open_external|`url`|missing"},
        // Window operations without a window.
        {"set_overlay_visible", R"({"visible":true})", "!overlay window 'main' not found"},
        {"set_overlay_visible", "{}", "~set_overlay_visible|`visible`|missing"},
        {"toggle_overlay_visible", "{}", "!overlay window 'main' not found"},
        {"set_click_through", R"({"enabled":true})", "!overlay window 'main' not found"},
        {"set_click_through", R"({"enabled":"yes"})", "~set_click_through|`enabled`|boolean"},
        // The radio's size: a scale out of range is refused before the window is looked for.
        {"set_window_scale", R"({"scale":1.25})", "!overlay window 'main' not found"},
        {"set_window_scale", R"({"scale":0.7})", "!scale must be a number from 0.75 to 1.5"},
        {"set_window_scale", R"({"scale":1.55})", "!scale must be a number from 0.75 to 1.5"},
        {"set_window_scale", R"({"scale":-1})", "!scale must be a number from 0.75 to 1.5"},
        {"set_window_scale", R"({"scale":1e308})", "!scale must be a number from 0.75 to 1.5"},
        {"set_window_scale", R"({"scale":"1.5"})", "~set_window_scale|`scale`|number|string"},
        {"set_window_scale", R"({"scale":null})", "~set_window_scale|`scale`|number|null"},
        {"set_window_scale", R"({"size":1})", "~set_window_scale|`scale`|missing"},
        {"set_window_scale", "1.5", "~set_window_scale|object|number"},
        // Toggle accelerator.
        {"get_toggle_shortcut", "{}", "=null"},
        {"set_toggle_shortcut", R"({"accelerator":"CommandOrControl+Shift+R"})", R"(="CommandOrControl+Shift+R")"},
        {"set_toggle_shortcut", R"({"accelerator":"Shift+CommandOrControl+R"})", R"(="Shift+CommandOrControl+R")"},
        {"get_toggle_shortcut", "{}", R"(="CommandOrControl+Shift+R")"},
        {"set_toggle_shortcut", R"({"accelerator":"ctrl + alt + F5"})", R"(="ctrl + alt + F5")"},
        {"get_toggle_shortcut", "{}", R"(="ctrl + alt + F5")"},
        {"set_toggle_shortcut", R"({"accelerator":"Ctrl+Nope"})",
         "!'Ctrl+Nope' is not a valid accelerator: unknown key NOPE"},
        {"set_toggle_shortcut", R"({"accelerator":"Ctrl++"})", "~'Ctrl++' is not a valid accelerator: "},
        {"set_toggle_shortcut", R"({"accelerator":false})", "~set_toggle_shortcut|`accelerator`|string"},
        {"get_toggle_shortcut", "{}", R"(="ctrl + alt + F5")"},
        // Names match exactly.
        {"launch_missiles", "{}", "!Command launch_missiles not found"},
        {"GET_PTT_BINDING", "{}", "!Command GET_PTT_BINDING not found"},
        {"get_ptt_binding ", "{}", "!Command get_ptt_binding  not found"},
        {"", "{}", "!Command  not found"},
        {"quit_app", "{}", "=null"},
    };
    for (const auto& c : cases) check(c, rec);

    EXPECT_EQ(rec.quits, 1);
    // Two of the links qualify. Among those refused are other schemes, a missing slash, a leading
    // space and capitals in HTTPS: the prefix is matched as written. Comparing whole vectors
    // checks order too and leaves no room for an extra launch.
    const std::vector<std::string> launched{"https://example.com/a?b=1&c=2",
                                            "http://127.0.0.1:47180/radio/pair?code=AB12-CD34"};
    EXPECT_EQ(rec.launched, launched) << "refused URLs must never reach the launcher";
}

// Two ways of failing have different effects: numbers that decode but form no usable rectangle
// wipe the stored one, whereas arguments that do not decode leave it as it was.
TEST_F(Dispatcher, UnusableRectangleClearsTheStoredOneAndTheNextIsStoredAgain) {
    check({"set_hit_rect", R"({"x":10,"y":20,"width":100,"height":200})", "=null"}, rec);
    // The extra parentheses keep the commas inside the braces from being read as macro argument
    // separators.
    EXPECT_EQ(rec.windows.hit_rect(), (orvane::window::HitRect{10, 20, 100, 200}));
    check({"set_hit_rect", R"({"x":0,"y":2,"width":220,"height":0})", "~not a usable rectangle"}, rec);
    EXPECT_EQ(rec.windows.hit_rect(), std::nullopt);
    // Wholly below a 620-pixel window: still usable.
    check({"set_hit_rect", R"({"x":0,"y":700,"width":220,"height":500})", "=null"}, rec);
    EXPECT_EQ(rec.windows.hit_rect(), (orvane::window::HitRect{0, 700, 220, 500}));
    // A failed decode changes nothing.
    check({"set_hit_rect", R"({"x":0,"y":1,"width":2})", "~missing"}, rec);
    // The height is missing, so y=1 and width=2 never reach the store and the rectangle from the
    // previous call remains.
    EXPECT_EQ(rec.windows.hit_rect(), (orvane::window::HitRect{0, 700, 220, 500}));
}

// Characters that shells and URL encoders treat specially must arrive unchanged, so the dispatcher
// may neither quote, decode nor re-encode the URL. The second half checks that a launcher error
// comes back word for word as the reply's error.
TEST_F(Dispatcher, UrlReachesTheLauncherByteForByte) {
    const std::string url = R"(https://example.com/q?a=1&b=^2&c="x"&d=%22;$(id)`id`|more)";
    Json args;
    args["url"] = url;
    const Reply r = orvane::commands::dispatch(rec.context(), "open_external", args);
    ASSERT_TRUE(bool(r)) << r.error;
    ASSERT_EQ(rec.launched.size(), 1u);
    EXPECT_EQ(rec.launched[0], url);

    rec.launch_error = "No such file or directory";
    const Reply failed = orvane::commands::dispatch(rec.context(), "open_external", args);
    EXPECT_FALSE(bool(failed));
    EXPECT_EQ(failed.error, "No such file or directory");
}

// Passing requires the [radio] prefix, the page's own origin and no socket URL with a token; the
// fourth case has prefix and origin and is still dropped for such a URL. What passes is tidied:
// the newline and the escape character each turn into one space.
TEST(PageLog, OnlyTheRadiosOwnActivityLinesReachTheLog) {
    using orvane::commands::page_activity_line;
    // The prefix is 16 bytes and the letters 183, so 199 bytes come before a two-byte UTF-8
    // character and the total is 201. Keeping 200 would leave half a character, hence the 199
    // expected below.
    const std::string long_line = "[radio] RX from " + std::string(183, 'A') + "\xc3\xa9";
    const struct {
        std::string message;
        bool app;
        std::optional<std::string> logged;
    } cases[] = {
        {"[radio] tuned PH1 COMM (460.500)", true, "[radio] tuned PH1 COMM (460.500)"},
        {"[radio] tuned PH1 COMM (460.500)", false, std::nullopt}, // another origin
        {"WebSocket connection to 'ws://127.0.0.1/radio/ws?token=abc' failed", true, std::nullopt},
        {"[radio] ws://x/radio/ws?token=abc", true, std::nullopt},
        {"[radio] two\nlines\x1b[2J", true, "[radio] two lines [2J"},
        {long_line, true, long_line.substr(0, 199)}, // cut before the two-byte character, not inside it
    };
    for (const auto& c : cases) EXPECT_EQ(page_activity_line(c.message, c.app), c.logged) << c.message;
}

// Digits are the fewest that read back as the same double, and no exponent appears: 1e21 is
// written out with its 21 zeros and 1e-7 with its leading ones. Negative zero keeps its sign. The
// rectangle errors in the command table show the same spellings, as in "-0x5".
TEST(NumberFormat, ShortestPlainDecimal) {
    const std::pair<double, const char*> cases[] = {
        {0, "0"},
        {220, "220"},
        {-3, "-3"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {-0.0, "-0"},
        {123456789.125, "123456789.125"},
        {2.0 / 3, "0.6666666666666666"},
    };
    for (auto [value, text] : cases) EXPECT_EQ(orvane::window::format_number(value), text) << value;
    EXPECT_EQ(orvane::window::format_number(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(orvane::window::format_number(-std::numeric_limits<double>::infinity()), "-inf");
    // Non-finite values cannot travel as JSON; the store itself still refuses them.
    orvane::window::WindowManager windows;
    // set_hit_rect returns an error when it refuses, so has_value() means refused, not stored.
    // Width and height are a usable 1 by 1 in both calls, which leaves the non-finite coordinate
    // as the only reason.
    EXPECT_TRUE(windows.set_hit_rect(0, std::numeric_limits<double>::infinity(), 1, 1).has_value());
    EXPECT_TRUE(windows.set_hit_rect(std::numeric_limits<double>::quiet_NaN(), 0, 1, 1).has_value());
}

} // namespace
