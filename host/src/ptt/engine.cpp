#include "ptt/engine.h"

#include <exception>
#include <iostream>
#include <ostream>
#include <mutex>
#include <thread>
#include <utility>

#include "thread.h"

namespace orvane::ptt {
// ---------------------------------------------------------------------------
// The engine.

void Engine::open() {
    // release: the binding is in place before the queue takes events.
    PTT_BINDING.store(pack_binding(DEFAULT_PTT_BINDING), std::memory_order_release);
    // release: pairs with post_event's acquire.
    EVENT_QUEUE.store(true, std::memory_order_release);
}

bool Engine::matches_binding(InputKind kind, std::uint32_t code) const {
    // acquire: the whole binding word, as stored by set_ptt_binding (kind and
    // code never torn apart).
    const auto bound = unpack_binding(PTT_BINDING.load(std::memory_order_acquire));
    return bound && bound->code == code && bound->kind == kind;
}

std::size_t Engine::control_for(InputKind kind, std::uint32_t code) const {
    const std::uint64_t packed = pack_binding(Binding{kind, code});
    for (std::size_t i = 0; i < CONTROL_ACTION_COUNT; ++i) {
        // acquire: the whole word, as stored by set_control_binding.
        if (CONTROL_BINDINGS[i].load(std::memory_order_acquire) == packed) return i;
    }
    return CONTROL_ACTION_COUNT;
}

void Engine::release_controls(std::uint32_t mask) {
    for (std::size_t i = 0; i < CONTROL_ACTION_COUNT; ++i) {
        if (mask & (1u << i)) force_release(control_lanes_[i], static_cast<ControlAction>(i));
    }
}

void Engine::count_press(Lane& lane, InputKind kind, std::uint32_t code, std::optional<ControlAction> action) {
    // seq_cst, here and on every access to a lane's pressed and posting: the
    // hand-over in publish needs one order of all of them.
    std::uint32_t count = lane.pressed.load(std::memory_order_seq_cst);
    if (count & 1u) return; // auto-repeat of the held input
    // relaxed: the count increment below publishes it. Only this thread
    // counts presses, so nobody else writes this slot (press n = count/2 + 1).
    lane.press_bindings[(count / 2 + 1) % lane.press_bindings.size()].store(pack_binding(Binding{kind, code}),
                                                                            std::memory_order_relaxed);
    // Only this thread moves the count from even to odd, so this succeeds
    // unless the count moved meanwhile, which it cannot from even.
    if (lane.pressed.compare_exchange_strong(count, count + 1, std::memory_order_seq_cst)) publish(lane, action);
}

void Engine::count_release(Lane& lane, std::optional<ControlAction> action) {
    std::uint32_t count = lane.pressed.load(std::memory_order_seq_cst);
    // seq_cst compare-exchange: exactly one of this and a racing
    // force_release counts the release.
    if ((count & 1u) && lane.pressed.compare_exchange_strong(count, count + 1, std::memory_order_seq_cst)) {
        publish(lane, action);
    }
}

void Engine::force_release(Lane& lane, std::optional<ControlAction> action) {
    std::uint32_t count = lane.pressed.load(std::memory_order_seq_cst);
    while (count & 1u) {
        // seq_cst compare-exchange: as in count_release, one winner.
        if (lane.pressed.compare_exchange_weak(count, count + 1, std::memory_order_seq_cst)) {
            publish(lane, action);
            return;
        }
    }
}

void Engine::publish(Lane& lane, std::optional<ControlAction> action) {
    for (;;) {
        // seq_cst exchange: become the poster, or leave the work to the one
        // there is (it looks at the count again before it leaves).
        if (lane.posting.exchange(true, std::memory_order_seq_cst)) return;
        std::uint32_t target = lane.pressed.load(std::memory_order_seq_cst);
        while (lane.posted != target) {
            ++lane.posted;
            // Press n is transition 2n - 1, its release transition 2n: both
            // carry the binding that was pressed.
            const auto bound =
                unpack_binding(lane.press_bindings[((lane.posted + 1) / 2) % lane.press_bindings.size()].load(
                    std::memory_order_relaxed));
            if (bound) {
                const bool press = (lane.posted & 1u) != 0;
                post_event(
                    action ? make_control_event(press ? PttEventType::ControlPress : PttEventType::ControlRelease,
                                                *action, *bound)
                           : make_event(press ? PttEventType::Press : PttEventType::Release, bound->kind, bound->code));
            }
            target = lane.pressed.load(std::memory_order_seq_cst);
        }
        const std::uint32_t done = lane.posted;
        lane.posting.store(false, std::memory_order_seq_cst);
        // A transition counted while we held posting found it taken: post it.
        if (lane.pressed.load(std::memory_order_seq_cst) == done) return;
    }
}

void Engine::on_key_down(std::uint32_t vk, std::uint32_t scan) {
    const bool right_shift = vk == VK_RSHIFT_CODE || (vk == VK_SHIFT_CODE && scan == RSHIFT_SCAN_CODE);
    // relaxed: a lone flag; a toggle racing a capture-mode change may go
    // either way.
    if (right_shift && !CAPTURE_MODE.load(std::memory_order_relaxed)) {
        // acq_rel exchange: exactly one down of a held Right Shift posts.
        if (!TOGGLE_KEY_DOWN.exchange(true, std::memory_order_acq_rel)) {
            post_event(make_event(PttEventType::OverlayToggle));
        }
    }
    on_input_down(InputKind::Key, vk);
}

void Engine::on_key_up(std::uint32_t vk, std::uint32_t scan) {
    const bool right_shift = vk == VK_RSHIFT_CODE || (vk == VK_SHIFT_CODE && scan == RSHIFT_SCAN_CODE);
    // release: the next down's exchange sees the latch open.
    if (right_shift) TOGGLE_KEY_DOWN.store(false, std::memory_order_release);
    on_input_up(InputKind::Key, vk);
}

void Engine::on_input_down(InputKind kind, std::uint32_t code) {
    // relaxed: single flags, no data published with them.
    if (!PTT_ENABLED.load(std::memory_order_relaxed)) return;
    if (CAPTURE_MODE.load(std::memory_order_relaxed)) {
        const std::uint64_t v = pack_binding(Binding{kind, code});
        // acq_rel: the memory of the last capture is read and replaced as one
        // step, so a repeat of the same input posts nothing.
        if (LAST_CAPTURED.exchange(v, std::memory_order_acq_rel) != v) {
            post_event(make_event(PttEventType::Capture, kind, code));
        }
        return;
    }
    if (matches_binding(kind, code)) {
        count_press(ptt_lane_, kind, code, std::nullopt);
        return;
    }
    const std::size_t i = control_for(kind, code);
    if (i < CONTROL_ACTION_COUNT) count_press(control_lanes_[i], kind, code, static_cast<ControlAction>(i));
}

void Engine::on_input_up(InputKind kind, std::uint32_t code) {
    if (CAPTURE_MODE.load(std::memory_order_relaxed)) {
        std::uint64_t v = pack_binding(Binding{kind, code});
        // acq_rel: forget the capture only if it is still this input.
        LAST_CAPTURED.compare_exchange_strong(v, 0, std::memory_order_acq_rel);
        return;
    }
    if (matches_binding(kind, code)) {
        count_release(ptt_lane_, std::nullopt);
        return;
    }
    const std::size_t i = control_for(kind, code);
    if (i < CONTROL_ACTION_COUNT) count_release(control_lanes_[i], static_cast<ControlAction>(i));
}

void Engine::on_input_lost() {
    // release: the next down's exchange sees the latch open.
    TOGGLE_KEY_DOWN.store(false, std::memory_order_release);
    LAST_CAPTURED.store(0, std::memory_order_release);
    force_release();
}

void Engine::force_release() {
    release_controls((1u << CONTROL_ACTION_COUNT) - 1);
    force_release(ptt_lane_, std::nullopt);
}

bool Engine::pressed() const { return (ptt_lane_.pressed.load(std::memory_order_seq_cst) & 1u) != 0; }

void Engine::post_event(const PttEvent& event) {
    // acquire: pairs with open(); before it there is no queue to post to.
    if (!EVENT_QUEUE.load(std::memory_order_acquire)) return;
    (void)queue_.try_push(event); // full: dropped, input is never delayed
}

std::optional<Binding> Engine::get_ptt_binding() const {
    return unpack_binding(PTT_BINDING.load(std::memory_order_acquire));
}

Error Engine::set_ptt_binding(const Binding& binding) {
    if (auto refusal = binding_refusal(binding)) return refusal;
    force_release();
    // release: pairs with the hook path's acquire of the whole word.
    PTT_BINDING.store(pack_binding(binding), std::memory_order_release);
    return std::nullopt;
}

Error Engine::set_control_binding(ControlAction action, std::optional<Binding> binding) {
    const auto i = static_cast<std::size_t>(action);
    if (i >= CONTROL_ACTION_COUNT) return "unknown control";
    if (binding) {
        if (auto refusal = binding_refusal(*binding)) return refusal;
    }
    release_controls(1u << i);
    // release: pairs with the hook path's acquire of the whole word.
    CONTROL_BINDINGS[i].store(pack_binding(binding), std::memory_order_release);
    return std::nullopt;
}

std::optional<Binding> Engine::get_control_binding(ControlAction action) const {
    const auto i = static_cast<std::size_t>(action);
    if (i >= CONTROL_ACTION_COUNT) return std::nullopt;
    return unpack_binding(CONTROL_BINDINGS[i].load(std::memory_order_acquire));
}

void Engine::set_ptt_enabled(bool enabled) {
    // acq_rel exchange: the hook path stops reporting from here on; the
    // release below follows the change.
    PTT_ENABLED.exchange(enabled, std::memory_order_acq_rel);
    if (!enabled) force_release();
}

void Engine::set_ptt_capture_mode(bool enabled) {
    if (enabled) {
        force_release();
        // release: a fresh capture memory before captures start.
        LAST_CAPTURED.store(0, std::memory_order_release);
        // acq_rel exchange: from here the hook path captures.
        CAPTURE_MODE.exchange(true, std::memory_order_acq_rel);
    } else {
        CAPTURE_MODE.exchange(false, std::memory_order_acq_rel);
        LAST_CAPTURED.store(0, std::memory_order_release);
        // Capture mode presses nothing, so this posts nothing; only a press
        // that slipped in as capture mode came on is released here, because
        // its Press already reached the page.
        force_release();
    }
}

// ---------------------------------------------------------------------------
// The emitter.

void emit_one(const PttEvent& event, const EventSink& sink, std::ostream& err) {
    const std::string_view name = event_name(event);
    Error failure;
    try {
        if (!sink) {
            failure = "no event channel";
        } else {
            failure = sink(name, event_payload(event));
        }
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (failure) err << "[ptt] emit " << name << " failed: " << *failure << '\n' << std::flush;
}

void run_emitter(EventQueue& queue, const EventSink& sink, std::ostream& err) {
    while (auto event = queue.pop_wait()) emit_one(*event, sink, err);
}

Engine::~Engine() { stop(); }

void Engine::start(EventSink sink, std::unique_ptr<platform::InputHook> hook) {
    // acq_rel: exactly one caller starts the engine.
    if (started_.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard guard(threads_lock_);
    open();
    emit_thread_ =
        start_named_thread("ptt-emit", [this, sink = std::move(sink)] { run_emitter(queue_, sink, std::cerr); });
    if (hook) {
        hook_ = std::move(hook);
        // release: stop_hook sees the hook once set.
        hook_stop_.store(hook_.get(), std::memory_order_release);
        hook_thread_ = start_named_thread("ptt-hook", [this, h = hook_.get()] { h->run(*this); });
    }
}

void Engine::stop_hook() {
    // release: pairs with hook_stop_requested's acquire.
    hook_stop_requested_.store(true, std::memory_order_release);
    // acquire: pairs with start's release.
    if (auto* hook = hook_stop_.load(std::memory_order_acquire)) hook->stop();
}

void Engine::stop() {
    std::lock_guard guard(threads_lock_);
    if (!emit_thread_.joinable() && !hook_thread_.joinable()) return;
    // The producer first: once it is gone nothing pushes, and the emitter
    // drains what is left and ends on the closed queue.
    stop_hook();
    if (hook_thread_.joinable()) hook_thread_.join();
    queue_.close();
    if (emit_thread_.joinable()) emit_thread_.join();
}

bool Engine::hook_stop_requested() const { return hook_stop_requested_.load(std::memory_order_acquire); }

std::string_view get_toggle_key_label() { return TOGGLE_KEY_LABEL; }

} // namespace orvane::ptt
