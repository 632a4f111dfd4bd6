#include "ptt/queue.h"

#include "platform/threads.h"

namespace orvane::ptt {
namespace {

InputKind kind_of(std::uint32_t raw) { return raw == 1 ? InputKind::Mouse : InputKind::Key; }

} // namespace

PttEvent make_event(PttEventType type, InputKind kind, std::uint32_t code) {
    return PttEvent{static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(kind), code};
}

PttEvent make_control_event(PttEventType type, ControlAction action, const Binding& binding) {
    return PttEvent{static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(binding.kind), binding.code,
                    static_cast<std::uint32_t>(action)};
}

namespace {
// The second radio's push-to-talk travels the control path (its own lane and
// binding) but is push-to-talk to the page.
bool is_radio_b_ptt(const PttEvent& event) {
    return event.action == static_cast<std::uint32_t>(ControlAction::RadioBPtt) &&
           (event.type == static_cast<std::uint32_t>(PttEventType::ControlPress) ||
            event.type == static_cast<std::uint32_t>(PttEventType::ControlRelease));
}
} // namespace

std::string_view event_name(const PttEvent& event) {
    if (is_radio_b_ptt(event)) {
        return event.type == static_cast<std::uint32_t>(PttEventType::ControlPress) ? "ptt://press" : "ptt://release";
    }
    switch (static_cast<PttEventType>(event.type)) {
    case PttEventType::Press:
        return "ptt://press";
    case PttEventType::Release:
        return "ptt://release";
    case PttEventType::Capture:
        return "ptt://capture";
    case PttEventType::OverlayToggle:
        return "overlay://toggle";
    case PttEventType::ControlPress:
        return "control://press";
    case PttEventType::ControlRelease:
        return "control://release";
    }
    return "ptt://unknown";
}

Json event_payload(const PttEvent& event) {
    const auto type = static_cast<PttEventType>(event.type);
    if (type == PttEventType::OverlayToggle) return Json(nullptr);
    if (is_radio_b_ptt(event)) {
        Json j = binding_to_json(Binding{kind_of(event.kind), event.code});
        j["radio"] = "b";
        return j;
    }
    if (type == PttEventType::ControlPress || type == PttEventType::ControlRelease) {
        Json j;
        j["action"] = control_action_name(static_cast<ControlAction>(event.action));
        j["binding"] = binding_to_json(Binding{kind_of(event.kind), event.code});
        return j;
    }
    return binding_to_json(Binding{kind_of(event.kind), event.code});
}

// ---------------------------------------------------------------------------
// The queue: a ring of 64 cells, each with a sequence number telling whose
// turn it is (a producer may fill it when seq == position, the consumer may
// take it when seq == position + 1).

EventQueue::EventQueue() {
    for (std::size_t i = 0; i < CAPACITY; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

bool EventQueue::try_push(const PttEvent& event) noexcept {
    // relaxed: only refuses early; a push racing close() is drained anyway.
    if (closed_.load(std::memory_order_relaxed)) return false;
    // relaxed: the position is only a guess; the cell's seq decides.
    std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    Cell* cell = nullptr;
    for (;;) {
        cell = &cells_[pos % CAPACITY];
        // acquire: the consumer's release of this cell (its read of the old
        // event) happens before we overwrite it.
        const std::size_t seq = cell->seq.load(std::memory_order_acquire);
        const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
        if (diff == 0) {
            // relaxed: claiming the slot publishes nothing; the seq store does.
            if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            return false; // 64 waiting: drop rather than wait
        } else {
            pos = enqueue_pos_.load(std::memory_order_relaxed);
        }
    }
    cell->event = event;
    // release: the event written above is visible to the consumer that
    // acquires this seq.
    cell->seq.store(pos + 1, std::memory_order_release);
    // acq_rel: one read-modify-write on the same word as the consumer's
    // "going to sleep" mark, so either we see the mark and wake it, or its
    // mark comes after our push and its recheck finds the event.
    if (signal_.fetch_add(2, std::memory_order_acq_rel) & 1u) wake();
    return true;
}

bool EventQueue::try_pop(PttEvent& out) noexcept {
    Cell& cell = cells_[dequeue_pos_ % CAPACITY];
    // acquire: pairs with the producer's release, so the event is complete.
    if (cell.seq.load(std::memory_order_acquire) != dequeue_pos_ + 1) return false;
    out = cell.event;
    // release: our read of the event is done before a producer reuses the cell.
    cell.seq.store(dequeue_pos_ + CAPACITY, std::memory_order_release);
    ++dequeue_pos_;
    return true;
}

std::optional<PttEvent> EventQueue::pop_wait() noexcept {
    PttEvent event{};
    for (;;) {
        if (try_pop(event)) return event;
        // acquire: a close() seen here comes with every push before it.
        if (closed_.load(std::memory_order_acquire)) {
            if (try_pop(event)) return event;
            return std::nullopt;
        }
        // acq_rel: mark ourselves asleep on the word producers bump (see
        // try_push); the value read is what we sleep on.
        const std::uint32_t seen = signal_.fetch_or(1u, std::memory_order_acq_rel) | 1u;
        if (try_pop(event)) {
            // relaxed: only saves producers a needless wake call.
            signal_.fetch_and(~1u, std::memory_order_relaxed);
            return event;
        }
        if (!closed_.load(std::memory_order_acquire)) {
            // Sleeps without a lock (libstdc++'s atomic wait takes one on
            // Windows); returns once a push (or close) changed the word.
            platform::wait_while_equal(signal_, seen);
        }
        // relaxed: as above.
        signal_.fetch_and(~1u, std::memory_order_relaxed);
    }
}

void EventQueue::close() noexcept {
    // release: pairs with pop_wait's acquire.
    closed_.store(true, std::memory_order_release);
    // acq_rel: changes the word the consumer may sleep on, as a push does.
    signal_.fetch_add(2, std::memory_order_acq_rel);
    wake();
}

void EventQueue::wake() noexcept { platform::wake_one_waiter(signal_); }

} // namespace orvane::ptt
