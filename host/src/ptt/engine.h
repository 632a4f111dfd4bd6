#pragma once
// Push-to-talk engine: the flags, the binding in force, and the emitter
// thread over the event queue (ptt/queue.h). The platform's input source
// (low-level hooks on Windows, XInput2 raw events on X11) feeds it from its
// "ptt-hook" thread as a platform::InputSink; the command layer changes its
// state from any thread. Everything on the input path is a single atomic word
// or a non-blocking enqueue, so a hook never waits.
//
// No Qt and no system headers here: unit tests drive an Engine directly.
#include "result.h"
#include "platform/ptt_hook.h"
#include "ptt/bindings.h"
#include "ptt/queue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>

namespace orvane::ptt {

// Receives host events from the emitter thread; returns the failure text when
// the event could not be delivered.
using EventSink = std::function<Error(std::string_view name, const Json& payload)>;

// All engine state, and its threads once started. The application shell owns
// one; tests make their own. Its atomics are its own: everything else reaches
// them through the calls below.
class Engine final : public platform::InputSink {
public:
    Engine() = default;
    // Stops the threads (stop()).
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Steps of start shared by the process and the tests: the default
    // binding, then the queue opens.
    void open();
    // The events waiting for the emitter; tests and benchmarks that run no
    // emitter take them from here (consumer side only).
    EventQueue& queue() { return queue_; }

    // Hook path: one thread (the "ptt-hook" thread) calls these.
    // A keyboard key went down or up: Right Shift toggle, then the binding.
    void on_key_down(std::uint32_t vk, std::uint32_t scan = 0) override;
    void on_key_up(std::uint32_t vk, std::uint32_t scan = 0) override;
    void on_side_button_down(std::uint32_t button) override { on_input_down(InputKind::Mouse, button); }
    void on_side_button_up(std::uint32_t button) override { on_input_up(InputKind::Mouse, button); }
    // Releases a held binding and held controls, and forgets held Right Shift
    // and captures.
    void on_input_lost() override;
    void on_input_down(InputKind kind, std::uint32_t code);
    void on_input_up(InputKind kind, std::uint32_t code);

    // Command path (any thread).
    // Releases push-to-talk and every held control.
    void force_release();
    std::optional<Binding> get_ptt_binding() const;
    // Validates, releases a held binding, stores. Returns the error text on
    // failure (state unchanged).
    Error set_ptt_binding(const Binding& binding);
    void set_ptt_enabled(bool enabled);
    // A control's binding, or none to unbind it. Validated as the push-to-talk
    // binding; a control held at the change is released. An input bound to
    // push-to-talk as well stays push-to-talk's; bound to two controls, the
    // first in ControlAction's order takes it.
    Error set_control_binding(ControlAction action, std::optional<Binding> binding);
    std::optional<Binding> get_control_binding(ControlAction action) const;
    void set_ptt_capture_mode(bool enabled);

    bool pressed() const;
    // relaxed: snapshots for display.
    bool ptt_enabled() const { return PTT_ENABLED.load(std::memory_order_relaxed); }
    bool capture_mode() const { return CAPTURE_MODE.load(std::memory_order_relaxed); }

    // Sets the default binding, opens the queue and starts the "ptt-emit" and
    // (with a hook) "ptt-hook" threads, once; later calls do nothing. The
    // engine keeps the hook until it is destroyed.
    void start(EventSink sink, std::unique_ptr<platform::InputHook> hook = nullptr);
    // Asks the hook thread to remove its hooks and end; safe from any thread.
    void stop_hook();
    // True once stop_hook was asked (for the quit order).
    bool hook_stop_requested() const;
    // At shutdown, on the thread that started the engine: stops and joins
    // "ptt-hook", then closes the queue and joins "ptt-emit" (which has
    // delivered what was queued). After it no thread of the engine touches
    // the sink.
    void stop();

private:
    bool matches_binding(InputKind kind, std::uint32_t code) const;
    // The control bound to the input, as its index, or CONTROL_ACTION_COUNT.
    std::size_t control_for(InputKind kind, std::uint32_t code) const;
    // One bound input's presses and releases: a counter that is odd while it
    // is held, rather than a flag, so that Press and Release always reach the
    // queue in the order they happened, whichever thread posts them (a release
    // may be counted on a command thread). Push-to-talk has one, each control
    // one.
    struct Lane {
        std::atomic<std::uint32_t> pressed{0};
        // Whoever holds posting posts the transitions; the others only count
        // them and leave, so the hook never waits for a command thread.
        std::atomic<bool> posting{false};
        std::uint32_t posted = 0; // transitions posted; guarded by posting
        // The binding of press n (slot n % 64), written by the hook thread
        // just before it counts the press, read by the poster.
        std::array<std::atomic<std::uint64_t>, EventQueue::CAPACITY> press_bindings{};
    };
    // Hook path: counts a press (auto-repeat ignored) or a release, and posts it.
    void count_press(Lane& lane, InputKind kind, std::uint32_t code, std::optional<ControlAction> action);
    void count_release(Lane& lane, std::optional<ControlAction> action);
    // Any thread: counts the release of a held lane, and posts it.
    void force_release(Lane& lane, std::optional<ControlAction> action);
    // Counts the release of each control in `mask` that is held, and posts it.
    void release_controls(std::uint32_t mask);
    // Posts the lane's transitions counted but not posted yet: push-to-talk's
    // as Press/Release, a control's (action) as ControlPress/ControlRelease.
    void publish(Lane& lane, std::optional<ControlAction> action);
    void post_event(const PttEvent& event);

    std::atomic<std::uint64_t> PTT_BINDING{0};
    std::atomic<bool> PTT_ENABLED{true};
    std::atomic<bool> CAPTURE_MODE{false};
    Lane ptt_lane_;
    std::atomic<std::uint64_t> LAST_CAPTURED{0};
    // The controls' bindings (packed, 0 none), by ControlAction.
    std::array<std::atomic<std::uint64_t>, CONTROL_ACTION_COUNT> CONTROL_BINDINGS{};
    std::array<Lane, CONTROL_ACTION_COUNT> control_lanes_{};
    std::atomic<bool> TOGGLE_KEY_DOWN{false};
    EventQueue queue_;
    // EVENT_QUEUE: set once when the engine starts; posts before are dropped.
    std::atomic<bool> EVENT_QUEUE{false};

    // Set once by start before the hook thread exists; read by stop_hook on
    // a quit path. The object itself lives as long as the engine.
    std::unique_ptr<platform::InputHook> hook_;
    std::atomic<platform::InputHook*> hook_stop_{nullptr};
    std::atomic<bool> started_{false};
    std::atomic<bool> hook_stop_requested_{false};
    // Started and joined on one thread (start, stop); the lock only orders
    // those two.
    std::mutex threads_lock_;
    std::thread emit_thread_;
    std::thread hook_thread_;
};

// One step of the emitter: maps and delivers the event; a failure (returned
// or thrown) is written as "[ptt] emit {name} failed: {error}" to err.
void emit_one(const PttEvent& event, const EventSink& sink, std::ostream& err);
// The emitter loop: runs until the queue is closed.
void run_emitter(EventQueue& queue, const EventSink& sink, std::ostream& err);

std::string_view get_toggle_key_label();

} // namespace orvane::ptt
