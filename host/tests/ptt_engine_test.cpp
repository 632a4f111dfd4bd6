// The push-to-talk engine without any platform: sequences of downs and ups go
// in, the events that reach the queue come out.
#include "ptt/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

namespace {

using namespace orvane::ptt;

// Each value stands for one call on the engine, made by run(). Keeping calls as data lets a whole
// scenario sit in one row of kCases.
enum class Op {
    KeyDown,
    KeyUp,
    ButtonDown,
    ButtonUp,
    Disable,
    Enable,
    CaptureOn,
    CaptureOff,
    Bind,
    ForceRelease,
    BindControl,
    UnbindControl,
    InputLost,
};
// One scripted call. Which fields count depends on op: code for the key and button steps, binding
// for Bind and BindControl, action for BindControl and UnbindControl. The helpers below fill the
// fields by position, so a change in their order must be carried into those helpers.
struct Step {
    Op op;
    std::uint32_t code = 0;
    // The engine refuses key code 0, so a Bind step that was given no binding fails the assertion
    // in run() instead of passing unnoticed.
    Binding binding{InputKind::Key, 0};
    ControlAction action = ControlAction::ChannelUp;
};
Step down(std::uint32_t vk) { return {Op::KeyDown, vk}; }
Step up(std::uint32_t vk) { return {Op::KeyUp, vk}; }
Step bdown(std::uint32_t b) { return {Op::ButtonDown, b}; }
Step bup(std::uint32_t b) { return {Op::ButtonUp, b}; }
// The 0 fills the code field, which a Bind step does not read; the input to bind travels in the
// nested braces.
Step bind(InputKind k, std::uint32_t c) { return {Op::Bind, 0, {k, c}}; }
Step bind_control(ControlAction a, InputKind k, std::uint32_t c) { return {Op::BindControl, 0, {k, c}, a}; }
Step unbind_control(ControlAction a) { return {Op::UnbindControl, 0, {}, a}; }
// Steps without arguments are shared constants. kCases copies them during start-up, and
// initialisation runs from top to bottom within a file, so they must stay above it.
const Step disable{Op::Disable}, enable{Op::Enable}, capture_on{Op::CaptureOn}, capture_off{Op::CaptureOff},
    input_lost{Op::InputLost};

PttEvent press(std::uint32_t vk) { return make_event(PttEventType::Press, InputKind::Key, vk); }
PttEvent release(std::uint32_t vk) { return make_event(PttEventType::Release, InputKind::Key, vk); }
PttEvent capture(std::uint32_t vk) { return make_event(PttEventType::Capture, InputKind::Key, vk); }
PttEvent mpress(std::uint32_t b) { return make_event(PttEventType::Press, InputKind::Mouse, b); }
PttEvent mrelease(std::uint32_t b) { return make_event(PttEventType::Release, InputKind::Mouse, b); }
PttEvent mcapture(std::uint32_t b) { return make_event(PttEventType::Capture, InputKind::Mouse, b); }
// The toggle belongs to no binding, so its payload is JSON null, as the Emitter test shows.
const PttEvent toggle = make_event(PttEventType::OverlayToggle);

// Payloads print these codes in decimal: T 0x54 is 84, A 0x41 is 65. T is also the code of
// DEFAULT_PTT_BINDING, which is why cases that bind nothing still get push-to-talk from it.
constexpr std::uint32_t T = 0x54, A = 0x41, LSHIFT = 0xA0, RSHIFT = 0xA1, LCTRL = 0xA2, INSERT = 0x2D;
// In decimal PGUP is 33 and PAUSE is 19, the numbers found in the control payloads below.
constexpr std::uint32_t PGUP = 0x21, PGDN = 0x22, PAUSE = 0x13;
constexpr std::uint32_t B = 0x42;
// The second radio's push-to-talk is one more ControlAction, bound and released like the other
// controls; its event names and payload are what differ.
constexpr auto UP = ControlAction::ChannelUp, DOWN = ControlAction::ChannelDown, EMER = ControlAction::Emergency,
               PTT_B = ControlAction::RadioBPtt;
const Step bind_up = bind_control(UP, InputKind::Key, PGUP), bind_down = bind_control(DOWN, InputKind::Key, PGDN),
           bind_emer = bind_control(EMER, InputKind::Key, PAUSE), bind_b = bind_control(PTT_B, InputKind::Key, B);

// The event holds both the action and the input that caused it. Pass InputKind::Mouse for a side
// button, otherwise the expected payload says "key".
PttEvent cpress(ControlAction a, std::uint32_t vk, InputKind k = InputKind::Key) {
    return make_control_event(PttEventType::ControlPress, a, {k, vk});
}
PttEvent crelease(ControlAction a, std::uint32_t vk, InputKind k = InputKind::Key) {
    return make_control_event(PttEventType::ControlRelease, a, {k, vk});
}

// The ASSERT macros need a function returning void, and a failure leaves only this function: the
// caller's loop still runs the remaining steps, so later mismatches may follow from the first
// refused binding.
void run(Engine& e, const Step& s) {
    switch (s.op) {
    case Op::KeyDown:
        e.on_key_down(s.code);
        break;
    case Op::KeyUp:
        e.on_key_up(s.code);
        break;
    case Op::ButtonDown:
        // Buttons name their kind because key and button codes overlap: 1 and 2 are valid for
        // both, and the kind alone tells them apart.
        e.on_input_down(InputKind::Mouse, s.code);
        break;
    case Op::ButtonUp:
        e.on_input_up(InputKind::Mouse, s.code);
        break;
    case Op::Disable:
        e.set_ptt_enabled(false);
        break;
    case Op::Enable:
        e.set_ptt_enabled(true);
        break;
    case Op::CaptureOn:
        e.set_ptt_capture_mode(true);
        break;
    case Op::CaptureOff:
        e.set_ptt_capture_mode(false);
        break;
    case Op::Bind:
        // The setter returns an error text, or nothing when the binding was accepted.
        ASSERT_FALSE(e.set_ptt_binding(s.binding).has_value());
        break;
    case Op::ForceRelease:
        e.force_release();
        break;
    case Op::BindControl:
        ASSERT_FALSE(e.set_control_binding(s.action, s.binding).has_value());
        break;
    case Op::UnbindControl:
        // An empty binding removes the control's key; that counts as success, not as an
        // out-of-range code.
        ASSERT_FALSE(e.set_control_binding(s.action, std::nullopt).has_value());
        break;
    case Op::InputLost:
        e.on_input_lost();
        break;
    }
}

// Takes out what is queued and stops at the first empty pop, so it never waits. Events are
// consumed: a second call returns just what was posted in between.
std::vector<PttEvent> drain(Engine& e) {
    std::vector<PttEvent> out;
    PttEvent ev{};
    while (e.queue().try_pop(ev)) out.push_back(ev);
    return out;
}

std::string show(const std::vector<PttEvent>& events) {
    std::string s;
    for (const auto& ev : events) s += std::string(event_name(ev)) + " " + event_payload(ev).dump() + "; ";
    return s;
}

struct Case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<Step> steps;
    std::vector<PttEvent> expected;
};

class Sequences : public ::testing::TestWithParam<Case> {};

// Runs one row against a fresh engine. No emitter is started, so the events stay in the queue
// until drain() collects them on this same thread, and the result does not depend on timing.
TEST_P(Sequences, PostExactlyTheExpectedEvents) {
    Engine e;
    // Without open() the engine has no binding and drops its posts, so the rows that expect events
    // would fail.
    e.open();
    for (const auto& s : GetParam().steps) run(e, s);
    // Compares the whole text, so an extra, missing or reordered event fails the row.
    EXPECT_EQ(show(drain(e)), show(GetParam().expected));
}

// The expected lists fix order as well as content. Capture remembers just the latest input: with A
// and T held, the downs A, T, A, T, T give A, T, A, T, because the fifth repeats the fourth while
// the third differs from the second. Forced releases need not follow press order: in the last row
// B goes down before PAUSE, yet PAUSE is released first. After a forced release the physical up
// posts nothing, so a press still gets exactly one release.
const Case kCases[] = {
    {"held_key_autorepeat_gives_one_press_one_release",
     {down(T), down(T), down(T), down(T), up(T)},
     {press(T), release(T)}},
    {"modifiers_do_not_matter",
     {down(LSHIFT), down(T), up(T), up(LSHIFT), down(LCTRL), down(T), up(T), up(LCTRL)},
     {press(T), release(T), press(T), release(T)}},
    {"other_keys_give_nothing", {down(A), up(A), down(INSERT), up(INSERT), down(LSHIFT), up(LSHIFT)}, {}},
    {"non_side_buttons_and_unbound_side_buttons_give_nothing",
     {bdown(1), bup(1), bdown(2), bup(2), bdown(3), bup(3)},
     {}},
    {"up_without_down_gives_nothing", {up(T), up(T)}, {}},
    {"side_button_binding",
     {bind(InputKind::Mouse, 2), bdown(1), bup(1), bdown(2), bdown(2), bup(2), down(T), up(T)},
     {mpress(2), mrelease(2)}},
    {"key_binding_does_not_match_the_same_code_as_a_button", {bind(InputKind::Mouse, 1), down(1), up(1)}, {}},
    {"disable_while_held_releases_at_once_and_the_later_up_posts_nothing",
     {down(T), disable, up(T)},
     {press(T), release(T)}},
    {"presses_while_disabled_post_nothing_but_right_shift_toggles",
     {disable, down(T), up(T), down(RSHIFT), up(RSHIFT)},
     {toggle}},
    {"disable_twice_releases_once",
     {down(T), disable, disable, enable, up(T), down(T), up(T)},
     {press(T), release(T), press(T), release(T)}},
    {"rebinding_while_held_releases_the_old_binding",
     {down(T), bind(InputKind::Key, INSERT), up(T), down(INSERT), up(INSERT)},
     {press(T), release(T), press(INSERT), release(INSERT)}},
    {"rebinding_to_a_button_while_held",
     {down(T), bind(InputKind::Mouse, 1), bdown(1), bup(1)},
     {press(T), release(T), mpress(1), mrelease(1)}},
    {"right_shift_held_toggles_once_then_again_after_release",
     {down(RSHIFT), down(RSHIFT), up(RSHIFT), down(RSHIFT), up(RSHIFT)},
     {toggle, toggle}},
    {"left_shift_never_toggles", {down(LSHIFT), up(LSHIFT)}, {}},
    {"capture_once_per_press_and_again_after_release",
     {capture_on, down(A), down(A), down(A), up(A), down(A), up(A), bdown(2), bdown(2), bup(2)},
     {capture(A), capture(A), mcapture(2)}},
    {"capture_two_inputs_held_at_once",
     {capture_on, down(A), down(T), down(A), down(T), down(T), up(A), up(T)},
     {capture(A), capture(T), capture(A), capture(T)}},
    {"capture_ignores_the_binding_and_unbound_buttons_count",
     {capture_on, down(T), up(T), bdown(3), bup(3)},
     {capture(T), mcapture(3)}},
    {"right_shift_in_capture_mode_is_captured_not_toggled", {capture_on, down(RSHIFT), up(RSHIFT)}, {capture(RSHIFT)}},
    {"capture_while_disabled_posts_nothing", {disable, capture_on, down(A), up(A)}, {}},
    {"capture_on_while_held_releases_and_capture_off_posts_nothing",
     {down(T), capture_on, up(T), capture_off, down(T), up(T)},
     {press(T), release(T), press(T), release(T)}},
    {"capture_off_forgets_the_last_capture",
     {capture_on, down(A), capture_off, capture_on, down(A)},
     {capture(A), capture(A)}},
    {"right_shift_released_in_capture_mode_clears_the_latch",
     {down(RSHIFT), capture_on, up(RSHIFT), capture_off, down(RSHIFT)},
     {toggle, toggle}},
    // Keys for the controls.
    {"controls_unbound_by_default_give_nothing", {down(PGUP), up(PGUP), down(PAUSE), up(PAUSE)}, {}},
    {"each_bound_control_says_its_action_and_push_to_talk_is_unchanged",
     {bind_up, bind_down, bind_emer, down(PGUP), up(PGUP), down(PGDN), up(PGDN), down(T), up(T), down(PAUSE),
      up(PAUSE)},
     {cpress(UP, PGUP), crelease(UP, PGUP), cpress(DOWN, PGDN), crelease(DOWN, PGDN), press(T), release(T),
      cpress(EMER, PAUSE), crelease(EMER, PAUSE)}},
    {"a_held_control_autorepeats_into_one_press",
     {bind_emer, down(PAUSE), down(PAUSE), down(PAUSE), up(PAUSE), up(PAUSE)},
     {cpress(EMER, PAUSE), crelease(EMER, PAUSE)}},
    {"controls_and_push_to_talk_held_together_release_apart",
     {bind_up, bind_emer, down(T), down(PAUSE), down(PGUP), up(PAUSE), up(T), up(PGUP)},
     {press(T), cpress(EMER, PAUSE), cpress(UP, PGUP), crelease(EMER, PAUSE), release(T), crelease(UP, PGUP)}},
    {"a_side_button_binds_a_control",
     {bind_control(DOWN, InputKind::Mouse, 2), bdown(2), bup(2), down(2), up(2)},
     {cpress(DOWN, 2, InputKind::Mouse), crelease(DOWN, 2, InputKind::Mouse)}},
    {"the_push_to_talk_key_stays_push_to_talk_when_a_control_has_it_too",
     {bind_control(UP, InputKind::Key, T), down(T), up(T)},
     {press(T), release(T)}},
    {"unbinding_a_held_control_releases_it_and_its_key_then_does_nothing",
     {bind_emer, down(PAUSE), unbind_control(EMER), up(PAUSE), down(PAUSE), up(PAUSE)},
     {cpress(EMER, PAUSE), crelease(EMER, PAUSE)}},
    {"rebinding_a_control_moves_it_to_the_new_key",
     {bind_up, bind_control(UP, InputKind::Key, INSERT), down(PGUP), up(PGUP), down(INSERT), up(INSERT)},
     {cpress(UP, INSERT), crelease(UP, INSERT)}},
    {"disable_releases_held_controls_and_disabled_controls_give_nothing",
     {bind_up, bind_emer, down(PGUP), disable, up(PGUP), down(PAUSE), up(PAUSE)},
     {cpress(UP, PGUP), crelease(UP, PGUP)}},
    {"capture_mode_releases_held_controls_and_captures_their_keys",
     {bind_emer, down(PAUSE), capture_on, up(PAUSE), down(PAUSE), up(PAUSE), capture_off},
     {cpress(EMER, PAUSE), crelease(EMER, PAUSE), capture(PAUSE)}},
    {"lost_input_releases_held_controls_once",
     {bind_up, bind_down, down(PGUP), down(PGDN), input_lost, up(PGUP), up(PGDN)},
     {cpress(UP, PGUP), cpress(DOWN, PGDN), crelease(UP, PGUP), crelease(DOWN, PGDN)}},
    // The second radio's push-to-talk: a lane of its own beside radio A's.
    {"radio_b_unbound_by_default_gives_nothing", {down(B), up(B)}, {}},
    {"both_radios_held_together_each_keeps_its_own_press_and_release",
     {bind_b, down(T), down(B), down(B), up(T), down(T), up(B), up(T)},
     {press(T), cpress(PTT_B, B), release(T), press(T), crelease(PTT_B, B), release(T)}},
    {"radio_a_keeps_a_key_bound_to_both_radios",
     {bind_control(PTT_B, InputKind::Key, T), down(T), up(T)},
     {press(T), release(T)}},
    {"rebinding_radio_a_while_b_is_held_releases_b_too",
     {bind_b, down(B), bind(InputKind::Key, INSERT), up(B), down(B), up(B)},
     {cpress(PTT_B, B), crelease(PTT_B, B), cpress(PTT_B, B), crelease(PTT_B, B)}},
    {"hiding_the_radio_releases_a_held_radio_b",
     {bind_b, bind_emer, down(B), down(PAUSE), disable, up(B), up(PAUSE), down(B), up(B)},
     {cpress(PTT_B, B), cpress(EMER, PAUSE), crelease(EMER, PAUSE), crelease(PTT_B, B)}},
};

INSTANTIATE_TEST_SUITE_P(Engine, Sequences, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Engine, ControlBindingsAreValidatedLikePushToTalkAndARefusalKeepsTheOldOne) {
    Engine e;
    e.open();
    // No control has a key until one is set, unlike push-to-talk, which starts with a default once
    // the queue is open.
    for (auto a : {UP, DOWN, EMER, PTT_B}) EXPECT_EQ(e.get_control_binding(a), std::nullopt);
    ASSERT_FALSE(e.set_control_binding(EMER, Binding{InputKind::Key, PAUSE}).has_value());
    // Both refusals come after PAUSE was accepted, so the checks below can tell a kept binding
    // from one that was cleared or overwritten.
    EXPECT_EQ(e.set_control_binding(EMER, Binding{InputKind::Key, 0}), "virtual-key code 0 is out of range");
    EXPECT_EQ(e.set_control_binding(EMER, Binding{InputKind::Mouse, 3}),
              "mouse button 3 is not bindable; only 1 (button 4) and 2 (button 5) are");
    EXPECT_EQ(e.get_control_binding(EMER), (Binding{InputKind::Key, PAUSE}));
    // Setting one control must leave its neighbours and the push-to-talk binding as they were.
    EXPECT_EQ(e.get_control_binding(UP), std::nullopt);
    EXPECT_EQ(e.get_ptt_binding(), DEFAULT_PTT_BINDING);
}

TEST(Engine, ControlEventsCarryTheActionByNameAndTheBinding) {
    const std::pair<ControlAction, const char*> names[] = {
        {UP, "channel-up"}, {DOWN, "channel-down"}, {EMER, "emergency"}};
    for (const auto& [action, name] : names) {
        const auto ev = cpress(action, PGUP);
        EXPECT_EQ(event_name(ev), "control://press");
        EXPECT_EQ(event_name(crelease(action, PGUP)), "control://release");
        // Compares the serialized text, so the order of the fields counts too. Code 33 is PGUP,
        // 0x21.
        EXPECT_EQ(event_payload(ev).dump(),
                  std::string(R"({"action":")") + name + R"(","binding":{"kind":"key","code":33}})");
        // The name must lead back to the same action, since it is the form in which an action is
        // written outside the engine.
        EXPECT_EQ(control_action_from_name(name), action);
    }
    // Names match exactly: an underscore in place of the hyphen gives no action, not a near match.
    EXPECT_EQ(control_action_from_name("channel_up"), std::nullopt);
}

// The page hears the second radio's key as push-to-talk naming radio "b";
// radio A's events stay the bare binding, byte for byte.
TEST(Engine, RadioBPushToTalkIsPushToTalkForRadioB) {
    // The action is named "ptt-b" where controls are named, but its events never show that name;
    // they carry "radio":"b" instead.
    EXPECT_EQ(control_action_from_name("ptt-b"), PTT_B);
    EXPECT_EQ(control_action_name(PTT_B), "ptt-b");
    // The second radio's payload is the flat binding plus a radio field, while a plain control
    // nests its binding beside the action. The rows for T hold the first radio's payload without a
    // radio field, and the last row shows that ordinary controls keep their own form.
    const std::tuple<PttEvent, const char*, const char*> table[] = {
        {cpress(PTT_B, B), "ptt://press", R"({"kind":"key","code":66,"radio":"b"})"},
        {crelease(PTT_B, B), "ptt://release", R"({"kind":"key","code":66,"radio":"b"})"},
        {cpress(PTT_B, 2, InputKind::Mouse), "ptt://press", R"({"kind":"mouse","code":2,"radio":"b"})"},
        {press(T), "ptt://press", R"({"kind":"key","code":84})"},
        {release(T), "ptt://release", R"({"kind":"key","code":84})"},
        {cpress(EMER, PAUSE), "control://press", R"({"action":"emergency","binding":{"kind":"key","code":19}})"},
    };
    for (const auto& [event, name, payload] : table) {
        EXPECT_EQ(event_name(event), name);
        EXPECT_EQ(event_payload(event).dump(), payload);
    }
}

TEST(Engine, RightShiftReportedAsShiftWithItsScanCodeToggles) {
    Engine e;
    e.open();
    // 0x10 is the Windows code for Shift without a side, so the scan code has to decide: 0x36 is
    // the right key.
    e.on_key_down(0x10, 0x36);
    // This up clears the toggle latch. Without it a third down would be swallowed as a repeat, and
    // the check on Left Shift would prove nothing.
    e.on_key_up(0x10, 0x36);
    e.on_key_down(0x10, 0x2A); // Left Shift's scan code
    EXPECT_EQ(show(drain(e)), show({toggle}));
}

TEST(Engine, PostsBeforeTheQueueOpensAreDropped) {
    Engine e;
    // Before open() there is no binding at all, not even the default.
    EXPECT_FALSE(e.get_ptt_binding().has_value());
    // Both downs would post on an open engine, a toggle here and a capture below, so an empty
    // queue shows that they were dropped.
    e.on_key_down(RSHIFT);
    e.set_ptt_capture_mode(true);
    e.on_key_down(A);
    EXPECT_TRUE(drain(e).empty());
    e.open();
    EXPECT_EQ(e.get_ptt_binding(), DEFAULT_PTT_BINDING);
}

TEST(Engine, OnlyKeyCodes1To255AndSideButtonsBindAndARefusalKeepsTheHeldBinding) {
    struct V {
        Binding b;
        const char* error; // nullptr: accepted
    };
    // The rows sit on both sides of each limit: 0 and 256 around keys 1 to 255, 0 and 3 around
    // buttons 1 and 2. The largest 32-bit value checks that the code is not shortened before it is
    // tested.
    const V table[] = {
        {{InputKind::Key, 0}, "virtual-key code 0 is out of range"},
        {{InputKind::Key, 256}, "virtual-key code 256 is out of range"},
        {{InputKind::Key, 4294967295u}, "virtual-key code 4294967295 is out of range"},
        {{InputKind::Mouse, 0}, "mouse button 0 is not bindable; only 1 (button 4) and 2 (button 5) are"},
        {{InputKind::Mouse, 3}, "mouse button 3 is not bindable; only 1 (button 4) and 2 (button 5) are"},
        {{InputKind::Key, 1}, nullptr},
        {{InputKind::Key, 255}, nullptr},
        {{InputKind::Mouse, 1}, nullptr},
        {{InputKind::Mouse, 2}, nullptr},
    };
    for (const auto& v : table) {
        // A new engine for each row, so that a binding accepted in one row cannot affect the next.
        Engine e;
        e.open();
        e.on_key_down(T); // held: a failing call must not release it
        const auto err = e.set_ptt_binding(v.b);
        // Adds the row's binding to the messages of the checks that follow, which otherwise would
        // not say which row failed.
        SCOPED_TRACE(binding_to_json(v.b).dump());
        if (v.error) {
            // value_or turns a wrongly accepted binding into a readable mismatch instead of a read
            // from an empty optional.
            EXPECT_EQ(err.value_or("<accepted>"), v.error);
            EXPECT_EQ(e.get_ptt_binding(), DEFAULT_PTT_BINDING);
            // No release is queued: the refused call left T bound and held.
            EXPECT_EQ(show(drain(e)), show({press(T)}));
        } else {
            EXPECT_FALSE(err.has_value());
            EXPECT_EQ(e.get_ptt_binding(), v.b);
            // Accepting a binding releases the held one first, and that release names T, the old
            // key, not the new one.
            EXPECT_EQ(show(drain(e)), show({press(T), release(T)}));
        }
    }
}

TEST(Engine, FullQueueDropsFurtherEventsWithoutWaiting) {
    Engine e;
    e.open();
    // 64 captures of distinct keys fill the queue; the rest are lost.
    e.set_ptt_capture_mode(true);
    // No key comes up, yet each down posts, because each code differs from the last one captured.
    // Codes 1 to 64 fit and 65 to 100 are dropped.
    for (std::uint32_t vk = 1; vk <= 100; ++vk) e.on_key_down(vk);
    const auto got = drain(e);
    // Must be an assertion that ends the test: front() and back() below are undefined on an empty
    // vector.
    ASSERT_EQ(got.size(), EventQueue::CAPACITY);
    EXPECT_EQ(got.front(), capture(1));
    // The newest events are the ones lost; a full queue keeps what it already holds.
    EXPECT_EQ(got.back(), capture(64));
    // Room again once the emitter took them.
    e.on_key_down(101);
    EXPECT_EQ(show(drain(e)), show({capture(101)}));
}

// The kind sits in the upper 32 bits and the code in the lower 32. Kinds start at 1, so the word 0
// is free to mean no binding.
TEST(Packing, KindAndCodeInOneWord) {
    EXPECT_EQ(pack_binding(std::nullopt), 0u);
    EXPECT_EQ(pack_binding(DEFAULT_PTT_BINDING), (std::uint64_t{1} << 32) | 0x54);
    EXPECT_EQ(pack_binding(Binding{InputKind::Mouse, 2}), (std::uint64_t{2} << 32) | 2);
    // A code with all 32 bits set must not spill into the kind, and mouse code 0 must not be
    // mistaken for no binding: it packs to 2 << 32, which is not 0.
    for (const Binding b : {Binding{InputKind::Key, 0xFFFFFFFFu}, Binding{InputKind::Mouse, 0}, DEFAULT_PTT_BINDING}) {
        EXPECT_EQ(unpack_binding(pack_binding(b)), b);
    }
    // A kind that is neither key nor mouse unpacks to no binding.
    EXPECT_FALSE(unpack_binding(std::uint64_t{3} << 32).has_value());
}

TEST(WireForm, ReadsBothFormsAndRejectsTheRest) {
    struct W {
        const char* json;
        std::optional<Binding> expected;
    };
    // Accepts an object, whose field order and extra fields do not matter, or a two-element array
    // of kind and code. Parsing checks only that the code fits 32 unsigned bits: 4294967295 passes
    // here although the engine refuses to bind it, while 4294967296 must be rejected and not wrap
    // round to 0.
    const W table[] = {
        {R"({"kind":"key","code":84})", Binding{InputKind::Key, 84}},
        {R"({"code":2,"extra":[1],"kind":"mouse"})", Binding{InputKind::Mouse, 2}},
        {R"(["key",84])", Binding{InputKind::Key, 84}},
        {R"({"kind":"key","code":4294967295})", Binding{InputKind::Key, 4294967295u}},
        {R"({"kind":"key","code":4294967296})", std::nullopt},
        {R"({"kind":"key","code":-1})", std::nullopt},
        {R"({"kind":"key","code":8.5})", std::nullopt},
        {R"({"kind":"key","code":"84"})", std::nullopt},
        {R"({"kind":"pad","code":1})", std::nullopt},
        {R"({"code":1})", std::nullopt},
        {R"({"kind":"key"})", std::nullopt},
        {R"(["key"])", std::nullopt},
        {R"("key")", std::nullopt},
    };
    for (const auto& w : table) {
        const auto parsed = binding_from_json(Json::parse(w.json));
        EXPECT_EQ(parsed.value, w.expected) << w.json;
        // A rejection must also say why, so the error text may not be empty.
        if (!w.expected) {
            EXPECT_FALSE(parsed.error.empty()) << w.json;
        }
    }
    EXPECT_EQ(binding_to_json({InputKind::Mouse, 1}).dump(), R"({"kind":"mouse","code":1})");
}

TEST(Emitter, MapsEventsToHostEventsAndReportsFailures) {
    EventQueue q;
    std::vector<std::string> delivered;
    // A sink reports failure in two ways, by returning a text or by throwing; this one does each
    // once. It records the event first, so failed deliveries appear in the list too.
    const EventSink sink = [&](std::string_view name, const Json& payload) -> std::optional<std::string> {
        delivered.push_back(std::string(name) + " " + payload.dump());
        if (name == "ptt://capture") return "the view is gone";
        if (name == "ptt://release") throw std::runtime_error("out of memory");
        return std::nullopt;
    };
    // The four events fit the queue's 64 places, so they can be pushed before anything reads them.
    for (const auto& ev : {press(T), mrelease(2), capture(A), toggle}) ASSERT_TRUE(q.try_push(ev));
    // Closing refuses new events but keeps the queued ones. It must come before run_emitter(),
    // which runs on this thread and would otherwise wait for more.
    q.close();
    EXPECT_FALSE(q.try_push(press(T)));
    std::ostringstream err;
    run_emitter(q, sink, err); // returns once closed and drained
    // The toggle at the end shows that neither failure stopped the loop.
    EXPECT_EQ(delivered, (std::vector<std::string>{
                             R"(ptt://press {"kind":"key","code":84})", R"(ptt://release {"kind":"mouse","code":2})",
                             R"(ptt://capture {"kind":"key","code":65})", "overlay://toggle null"}));
    EXPECT_EQ(err.str(), "[ptt] emit ptt://release failed: out of memory\n"
                         "[ptt] emit ptt://capture failed: the view is gone\n");
}

} // namespace

// The engine at shutdown: stop() stops and joins the
// hook thread first, then the emitter, which still delivers what the hook
// queued on its way out; once it returns nothing reaches the sink (whose
// captures may go away).
// An input source that presses T, waits to be stopped, and releases it on its way out.
class ShutdownProbe final : public orvane::platform::InputHook {
public:
    // The flag is held by reference and set from the hook thread, so it has to outlive the engine
    // that owns this probe.
    explicit ShutdownProbe(std::atomic<bool>& left) : left_(left) {}
    void run(orvane::platform::InputSink& sink) override {
        sink.on_key_down(T, 0);
        while (!stop_asked_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Leaves a gap between the stop request and the last up. An engine that ended its emitter
        // too early would lose the release here.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sink.on_key_up(T, 0); // the last input, queued while leaving
        // Set after on_key_up() has returned, so true means the last event was already handed
        // over.
        left_ = true;
    }
    // Only asks; waiting for run() to end is left to the engine.
    void stop() override { stop_asked_ = true; }

private:
    // Written by the thread that calls stop() and read by the one in run(), hence atomic.
    std::atomic<bool> stop_asked_{false};
    std::atomic<bool>& left_;
};

TEST(Shutdown, TheHookIsJoinedBeforeTheEmitterAndItsLastEventStillArrives) {
    std::mutex lock;
    std::vector<std::string> seen;
    std::atomic<bool> returned{false};
    std::atomic<int> after_return{0};
    std::atomic<bool> hook_left{false};
    // Declared after everything the sink and the probe refer to, so it is destroyed before them.
    Engine engine;
    engine.start(
        [&](std::string_view name, const Json&) -> std::optional<std::string> {
            // Counts deliveries that begin after stop() has returned; there must be none.
            if (returned) ++after_return;
            std::lock_guard guard(lock);
            seen.emplace_back(name);
            return std::nullopt;
        },
        std::make_unique<ShutdownProbe>(hook_left));
    // Waits up to 500 times 10 ms, about 5 seconds, for the press, so that stop() does not race
    // with the threads starting. If time runs out the test goes on and fails on the event list.
    for (int i = 0; i < 500; ++i) {
        {
            // The inner block frees the lock before the sleep; holding it would block the sink
            // that is being waited for.
            std::lock_guard guard(lock);
            if (!seen.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    engine.stop();
    returned = true;
    EXPECT_TRUE(hook_left) << "returned before the hook thread ended";
    {
        std::lock_guard guard(lock);
        // The release is queued after the stop request, so finding it here shows that the emitter
        // outlived the hook.
        EXPECT_EQ(seen, (std::vector<std::string>{"ptt://press", "ptt://release"}));
    }
    // Gives a stray delivery time to show up before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(after_return, 0);
}
