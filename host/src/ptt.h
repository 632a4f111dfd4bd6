#pragma once
// Push-to-talk engine: the binding, the flags, the event queue and the
// emitter thread. The platform layers (low-level hooks on Windows, XInput2
// raw events on X11) feed it from their "ptt-hook" thread through
// on_key_down/on_key_up and on_input_down/on_input_up; the command layer
// changes its state from any thread. Everything on the input path is a single
// atomic word or a non-blocking enqueue, so a hook never waits.
//
// No Qt and no platform headers here: unit tests drive an Engine directly.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::ptt {

// Ordered, so replies keep the wire order of keys ("kind" before "code").
using Json = nlohmann::ordered_json;

enum class InputKind : std::uint32_t { Key = 0, Mouse = 1 };

struct Binding {
    InputKind kind;
    // Key: Windows virtual-key code (left and right modifiers differ).
    // Mouse: side button, 1 = XBUTTON1 (button 4), 2 = XBUTTON2 (button 5).
    std::uint32_t code;
    friend bool operator==(const Binding&, const Binding&) = default;
};

struct CatalogEntry {
    Binding binding;
    std::string_view label;
};

inline constexpr Binding DEFAULT_PTT_BINDING{InputKind::Key, 0x54}; // T
inline constexpr std::string_view TOGGLE_KEY_LABEL = "RSHIFT";

// Virtual-key codes the engine itself looks at.
inline constexpr std::uint32_t VK_SHIFT_CODE = 0x10;
inline constexpr std::uint32_t VK_RSHIFT_CODE = 0xA1;
// Scan code of Right Shift, for hooks that report it as plain VK_SHIFT.
inline constexpr std::uint32_t RSHIFT_SCAN_CODE = 0x36;

// 0 is none; otherwise kind + 1 in the upper half and the code in the lower.
std::uint64_t pack_binding(std::optional<Binding> binding);
std::optional<Binding> unpack_binding(std::uint64_t packed);

// Wire form {"kind":"key","code":84}.
Json binding_to_json(const Binding& binding);
// Reads the object form (keys in any order, others ignored) or the array
// form ["key",84]. On failure returns the reason, for the command layer's text.
struct BindingParse {
    std::optional<Binding> binding;
    std::string error;
};
BindingParse binding_from_json(const Json& value);

const std::array<CatalogEntry, 7>& ptt_catalog();
Json catalog_to_json();

enum class PttEventType : std::uint32_t { Press = 0, Release = 1, Capture = 2, OverlayToggle = 3 };

struct PttEvent {
    std::uint32_t type; // PttEventType
    std::uint32_t kind; // 0 Key, 1 Mouse
    std::uint32_t code;
    friend bool operator==(const PttEvent&, const PttEvent&) = default;
};

PttEvent make_event(PttEventType type, InputKind kind = InputKind::Key, std::uint32_t code = 0);
// "ptt://press", "ptt://release", "ptt://capture", "overlay://toggle".
std::string_view event_name(const PttEvent& event);
// The binding of the event, or null for the overlay toggle.
Json event_payload(const PttEvent& event);

// Bounded multi-producer, single-consumer queue. Producers never wait: a full
// (or closed) queue refuses the event. The consumer sleeps while it is empty.
class EventQueue {
public:
    static constexpr std::size_t CAPACITY = 64;
    EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Any thread. False when 64 events are waiting or the queue is closed.
    bool try_push(const PttEvent& event) noexcept;
    // Consumer thread only.
    bool try_pop(PttEvent& out) noexcept;
    // Consumer thread only: blocks until an event arrives; nullopt once the
    // queue is closed and drained.
    std::optional<PttEvent> pop_wait() noexcept;
    // Stops the consumer (the sending side is gone); later pushes are refused.
    void close() noexcept;

private:
    void wake() noexcept;
    struct Cell {
        std::atomic<std::size_t> seq;
        PttEvent event;
    };
    alignas(64) std::array<Cell, CAPACITY> cells_;
    alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
    alignas(64) std::size_t dequeue_pos_ = 0;
    // Bit 0: the consumer is (about to be) asleep; the rest counts pushes so
    // the sleeper's compare-and-wait sees any push that raced with it.
    alignas(64) std::atomic<std::uint32_t> signal_{0};
    std::atomic<bool> closed_{false};
};

// All engine state. One process-wide instance backs the free functions
// below; tests make their own.
class Engine {
public:
    std::atomic<std::uint64_t> PTT_BINDING{0};
    std::atomic<bool> PTT_ENABLED{true};
    std::atomic<bool> CAPTURE_MODE{false};
    // The bound input's transitions so far: odd while it is pressed. A
    // counter rather than a flag so that Press and Release always reach the
    // queue in the order they happened, whichever thread posts them.
    std::atomic<std::uint32_t> PTT_PRESSED{0};
    std::atomic<std::uint64_t> LAST_CAPTURED{0};
    std::atomic<bool> TOGGLE_KEY_DOWN{false};
    EventQueue queue;
    // EVENT_QUEUE: set once when the engine starts; posts before are dropped.
    std::atomic<bool> EVENT_QUEUE{false};

    // Steps of start shared by the process and the tests: the default
    // binding, then the queue opens.
    void open();

    // Hook path: one thread (the "ptt-hook" thread) calls these.
    // A keyboard key went down or up: Right Shift toggle, then the binding.
    void on_key_down(std::uint32_t vk, std::uint32_t scan = 0);
    void on_key_up(std::uint32_t vk, std::uint32_t scan = 0);
    void on_input_down(InputKind kind, std::uint32_t code);
    void on_input_up(InputKind kind, std::uint32_t code);
    void post_event(const PttEvent& event);

    // Command path (any thread).
    void force_release();
    std::optional<Binding> get_ptt_binding() const;
    // Validates, releases a held binding, stores. Returns the error text on
    // failure (state unchanged).
    std::optional<std::string> set_ptt_binding(const Binding& binding);
    void set_ptt_enabled(bool enabled);
    void set_ptt_capture_mode(bool enabled);

    bool pressed() const;

private:
    bool matches_binding(InputKind kind, std::uint32_t code) const;
    // Posts the transitions counted in PTT_PRESSED but not posted yet.
    void publish_transitions();

    // Whoever holds POSTING posts the transitions; the others only count
    // them and leave, so the hook never waits for a command thread.
    std::atomic<bool> POSTING{false};
    std::uint32_t posted_ = 0; // transitions posted; guarded by POSTING
    // The binding of press n (slot n % 64), written by the hook thread just
    // before it counts the press, read by the poster.
    std::array<std::atomic<std::uint64_t>, EventQueue::CAPACITY> press_bindings_{};
};

Engine& engine();

// Receives host events from the emitter thread; returns the failure text when
// the event could not be delivered.
using EventSink = std::function<std::optional<std::string>(std::string_view name, const Json& payload)>;

// One step of the emitter: maps and delivers the event; a failure (returned
// or thrown) is written as "[ptt] emit {name} failed: {error}" to err.
void emit_one(const PttEvent& event, const EventSink& sink, std::ostream& err);
// The emitter loop: runs until the queue is closed.
void run_emitter(EventQueue& queue, const EventSink& sink, std::ostream& err);

// The platform's input source. run is the body of the "ptt-hook" thread; it
// feeds the engine until stop is called (from any thread).
struct InputHook {
    void (*run)(Engine&) = nullptr;
    void (*stop)() = nullptr;
};

// Sets the default binding, opens the queue and starts the "ptt-emit" and
// (with a hook) "ptt-hook" threads, once per process; later calls do nothing.
void start_ptt_engine(EventSink sink, InputHook hook = {});
// Asks the hook thread to remove its hooks and end; safe from any thread.
void stop_hook_thread();
// At shutdown, on the thread that started the engine: stops and joins
// "ptt-hook", then closes the queue and joins "ptt-emit" (which has delivered
// what was queued). After it no thread of the engine touches the sink.
void stop_ptt_engine();
// True once stop_hook_thread was asked (for the quit order).
bool hook_stop_requested();

// The process-wide engine, for the command layer.
std::optional<Binding> get_ptt_binding();
std::optional<std::string> set_ptt_binding(const Binding& binding);
void set_ptt_enabled(bool enabled);
bool ptt_enabled();
void set_ptt_capture_mode(bool enabled);
bool capture_mode();
std::string_view get_toggle_key_label();

// Names the calling thread for debuggers and process listings.
void name_this_thread(const char* name);

} // namespace orvane::ptt
