#pragma once
// Push-to-talk events and the bounded queue that carries them from the input
// hook to the emitter thread. Producers never wait.
#include "ptt/bindings.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::ptt {

enum class PttEventType : std::uint32_t {
    Press = 0,
    Release = 1,
    Capture = 2,
    OverlayToggle = 3,
    ControlPress = 4,
    ControlRelease = 5,
};

struct PttEvent {
    std::uint32_t type; // PttEventType
    std::uint32_t kind; // 0 Key, 1 Mouse
    std::uint32_t code;
    std::uint32_t action = 0; // ControlAction, for ControlPress and ControlRelease
    friend bool operator==(const PttEvent&, const PttEvent&) = default;
};

PttEvent make_event(PttEventType type, InputKind kind = InputKind::Key, std::uint32_t code = 0);
PttEvent make_control_event(PttEventType type, ControlAction action, const Binding& binding);
// "ptt://press", "ptt://release", "ptt://capture", "overlay://toggle",
// "control://press", "control://release". The second radio's push-to-talk
// (a control event of RadioBPtt) is "ptt://press" / "ptt://release".
std::string_view event_name(const PttEvent& event);
// The binding of the event, null for the overlay toggle, for a control
// {"action":"emergency","binding":{"kind":"key","code":19}}, and for the
// second radio's push-to-talk the binding with "radio":"b" after it
// ({"kind":"key","code":66,"radio":"b"}); radio A's stays the bare binding.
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

} // namespace orvane::ptt
