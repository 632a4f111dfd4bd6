#include "ptt.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <ostream>
#include <system_error>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/threads.h"

namespace orvane::ptt {
namespace {

std::string_view kind_name(InputKind kind) { return kind == InputKind::Key ? "key" : "mouse"; }

InputKind kind_of(std::uint32_t raw) { return raw == 1 ? InputKind::Mouse : InputKind::Key; }

// Set once by start_ptt_engine before the hook thread exists; read by
// stop_hook_thread on a quit path.
std::atomic<void (*)()> HOOK_STOP{nullptr};
std::atomic<bool> ENGINE_STARTED{false};
std::atomic<bool> HOOK_STOP_REQUESTED{false};

} // namespace

std::uint64_t pack_binding(std::optional<Binding> binding) {
    if (!binding) return 0;
    const std::uint64_t kind = static_cast<std::uint64_t>(binding->kind) + 1;
    return (kind << 32) | binding->code;
}

std::optional<Binding> unpack_binding(std::uint64_t packed) {
    const auto kind = packed >> 32;
    if (kind == 1) return Binding{InputKind::Key, static_cast<std::uint32_t>(packed)};
    if (kind == 2) return Binding{InputKind::Mouse, static_cast<std::uint32_t>(packed)};
    return std::nullopt;
}

Json binding_to_json(const Binding& binding) {
    Json j;
    j["kind"] = kind_name(binding.kind);
    j["code"] = binding.code;
    return j;
}

BindingParse binding_from_json(const Json& value) {
    const Json* kind = nullptr;
    const Json* code = nullptr;
    if (value.is_object()) {
        auto k = value.find("kind");
        auto c = value.find("code");
        if (k == value.end()) return {std::nullopt, "missing field `kind`"};
        if (c == value.end()) return {std::nullopt, "missing field `code`"};
        kind = &*k;
        code = &*c;
    } else if (value.is_array()) {
        if (value.size() != 2) return {std::nullopt, "expected an array of kind and code"};
        kind = &value[0];
        code = &value[1];
    } else {
        return {std::nullopt, "expected an object with `kind` and `code`, found " + std::string(value.type_name())};
    }
    if (!kind->is_string()) return {std::nullopt, "`kind` must be a string, found " + std::string(kind->type_name())};
    InputKind k;
    if (*kind == "key") {
        k = InputKind::Key;
    } else if (*kind == "mouse") {
        k = InputKind::Mouse;
    } else {
        return {std::nullopt, "unknown kind '" + kind->get<std::string>() + "', expected `key` or `mouse`"};
    }
    if (code->is_number_unsigned() || (code->is_number_integer() && code->get<std::int64_t>() >= 0)) {
        const auto v = code->get<std::uint64_t>();
        if (v <= 0xFFFFFFFFull) return {Binding{k, static_cast<std::uint32_t>(v)}, {}};
        return {std::nullopt, "`code` " + std::to_string(v) + " is out of the 32-bit range"};
    }
    if (code->is_number_integer()) return {std::nullopt, "`code` must not be negative"};
    return {std::nullopt, "`code` must be an integer, found " + std::string(code->type_name())};
}

const std::array<CatalogEntry, 7>& ptt_catalog() {
    static constexpr std::array<CatalogEntry, 7> catalog{{
        {{InputKind::Key, 84}, "T"},
        {{InputKind::Mouse, 1}, "MOUSE4"},
        {{InputKind::Mouse, 2}, "MOUSE5"},
        {{InputKind::Key, 192}, "` (TILDE)"},
        {{InputKind::Key, 20}, "CAPS"},
        {{InputKind::Key, 45}, "INSERT"},
        {{InputKind::Key, 220}, "\\"},
    }};
    return catalog;
}

Json catalog_to_json() {
    auto out = Json::array();
    for (const auto& e : ptt_catalog()) {
        out.push_back({{"binding", binding_to_json(e.binding)}, {"label", e.label}});
    }
    return out;
}

PttEvent make_event(PttEventType type, InputKind kind, std::uint32_t code) {
    return PttEvent{static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(kind), code};
}

std::string_view event_name(const PttEvent& event) {
    switch (static_cast<PttEventType>(event.type)) {
    case PttEventType::Press: return "ptt://press";
    case PttEventType::Release: return "ptt://release";
    case PttEventType::Capture: return "ptt://capture";
    case PttEventType::OverlayToggle: return "overlay://toggle";
    }
    return "ptt://unknown";
}

Json event_payload(const PttEvent& event) {
    if (static_cast<PttEventType>(event.type) == PttEventType::OverlayToggle) return Json(nullptr);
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

void EventQueue::wake() noexcept {
    platform::wake_one_waiter(signal_);
}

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
    if (!matches_binding(kind, code)) return;
    // seq_cst, here and on every access to PTT_PRESSED and POSTING: the
    // hand-over in publish_transitions needs one order of all of them.
    std::uint32_t count = PTT_PRESSED.load(std::memory_order_seq_cst);
    if (count & 1u) return; // auto-repeat of the held input
    // relaxed: the count increment below publishes it. Only this thread
    // counts presses, so nobody else writes this slot (press n = count/2 + 1).
    press_bindings_[(count / 2 + 1) % press_bindings_.size()].store(pack_binding(Binding{kind, code}),
                                                                      std::memory_order_relaxed);
    // Only this thread moves the count from even to odd, so this succeeds
    // unless the count moved meanwhile, which it cannot from even.
    if (PTT_PRESSED.compare_exchange_strong(count, count + 1, std::memory_order_seq_cst)) publish_transitions();
}

void Engine::on_input_up(InputKind kind, std::uint32_t code) {
    if (CAPTURE_MODE.load(std::memory_order_relaxed)) {
        std::uint64_t v = pack_binding(Binding{kind, code});
        // acq_rel: forget the capture only if it is still this input.
        LAST_CAPTURED.compare_exchange_strong(v, 0, std::memory_order_acq_rel);
        return;
    }
    if (!matches_binding(kind, code)) return;
    std::uint32_t count = PTT_PRESSED.load(std::memory_order_seq_cst);
    // seq_cst compare-exchange: exactly one of this and a racing
    // force_release counts the release.
    if ((count & 1u) && PTT_PRESSED.compare_exchange_strong(count, count + 1, std::memory_order_seq_cst)) {
        publish_transitions();
    }
}

void Engine::force_release() {
    std::uint32_t count = PTT_PRESSED.load(std::memory_order_seq_cst);
    while (count & 1u) {
        // seq_cst compare-exchange: as in on_input_up, one winner.
        if (PTT_PRESSED.compare_exchange_weak(count, count + 1, std::memory_order_seq_cst)) {
            publish_transitions();
            return;
        }
    }
}

bool Engine::pressed() const { return (PTT_PRESSED.load(std::memory_order_seq_cst) & 1u) != 0; }

void Engine::publish_transitions() {
    for (;;) {
        // seq_cst exchange: become the poster, or leave the work to the one
        // there is (it looks at the count again before it leaves).
        if (POSTING.exchange(true, std::memory_order_seq_cst)) return;
        std::uint32_t target = PTT_PRESSED.load(std::memory_order_seq_cst);
        while (posted_ != target) {
            ++posted_;
            // Press n is transition 2n - 1, its release transition 2n: both
            // carry the binding that was pressed.
            const auto bound = unpack_binding(
                press_bindings_[((posted_ + 1) / 2) % press_bindings_.size()].load(std::memory_order_relaxed));
            if (bound) {
                post_event(make_event((posted_ & 1u) ? PttEventType::Press : PttEventType::Release, bound->kind,
                                      bound->code));
            }
            target = PTT_PRESSED.load(std::memory_order_seq_cst);
        }
        const std::uint32_t done = posted_;
        POSTING.store(false, std::memory_order_seq_cst);
        // A transition counted while we held POSTING found it taken: post it.
        if (PTT_PRESSED.load(std::memory_order_seq_cst) == done) return;
    }
}

void Engine::post_event(const PttEvent& event) {
    // acquire: pairs with open(); before it there is no queue to post to.
    if (!EVENT_QUEUE.load(std::memory_order_acquire)) return;
    (void)queue.try_push(event); // full: dropped, input is never delayed
}

std::optional<Binding> Engine::get_ptt_binding() const {
    return unpack_binding(PTT_BINDING.load(std::memory_order_acquire));
}

std::optional<std::string> Engine::set_ptt_binding(const Binding& binding) {
    if (binding.kind == InputKind::Mouse && binding.code != 1 && binding.code != 2) {
        return "mouse button " + std::to_string(binding.code) +
               " is not bindable; only 1 (button 4) and 2 (button 5) are";
    }
    if (binding.kind == InputKind::Key && (binding.code == 0 || binding.code > 255)) {
        return "virtual-key code " + std::to_string(binding.code) + " is out of range";
    }
    force_release();
    // release: pairs with the hook path's acquire of the whole word.
    PTT_BINDING.store(pack_binding(binding), std::memory_order_release);
    return std::nullopt;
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

Engine& engine() {
    static Engine e;
    return e;
}

// ---------------------------------------------------------------------------
// The emitter.

void emit_one(const PttEvent& event, const EventSink& sink, std::ostream& err) {
    const std::string_view name = event_name(event);
    std::optional<std::string> failure;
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

void name_this_thread(const char* name) {
    platform::name_current_thread(name);
}

namespace {

template <class F>
std::thread spawn_or_die(const char* name, F&& body) {
    try {
        return std::thread(std::forward<F>(body));
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn %s thread: %s\n", name, e.what());
        std::fflush(stderr);
        std::abort();
    }
}

// Started and joined on the event-loop thread only (start_ptt_engine,
// stop_ptt_engine), so the lock only orders those two. Never destroyed: a
// program that ends without stop_ptt_engine must not die on a joinable thread.
struct EngineThreads {
    std::mutex lock;
    std::thread emit;
    std::thread hook;
};
EngineThreads& threads() {
    static auto* t = new EngineThreads;
    return *t;
}

} // namespace

void start_ptt_engine(EventSink sink, InputHook hook) {
    // acq_rel: exactly one caller starts the engine.
    if (ENGINE_STARTED.exchange(true, std::memory_order_acq_rel)) return;
    auto& t = threads();
    std::lock_guard guard(t.lock);
    Engine& e = engine();
    e.open();
    t.emit = spawn_or_die("ptt-emit", [&e, sink = std::move(sink)] {
        name_this_thread("ptt-emit");
        run_emitter(e.queue, sink, std::cerr);
    });
    if (hook.run) {
        // release: stop_hook_thread sees the platform's stop once set.
        HOOK_STOP.store(hook.stop, std::memory_order_release);
        t.hook = spawn_or_die("ptt-hook", [&e, run = hook.run] {
            name_this_thread("ptt-hook");
            run(e);
        });
    }
}

void stop_hook_thread() {
    // release: pairs with hook_stop_requested's acquire.
    HOOK_STOP_REQUESTED.store(true, std::memory_order_release);
    // acquire: pairs with start_ptt_engine's release.
    if (auto stop = HOOK_STOP.load(std::memory_order_acquire)) stop();
}

void stop_ptt_engine() {
    auto& t = threads();
    std::lock_guard guard(t.lock);
    // The producer first: once it is gone nothing pushes, and the emitter
    // drains what is left and ends on the closed queue.
    stop_hook_thread();
    if (t.hook.joinable()) t.hook.join();
    engine().queue.close();
    if (t.emit.joinable()) t.emit.join();
}

bool hook_stop_requested() { return HOOK_STOP_REQUESTED.load(std::memory_order_acquire); }

std::optional<Binding> get_ptt_binding() { return engine().get_ptt_binding(); }
std::optional<std::string> set_ptt_binding(const Binding& binding) { return engine().set_ptt_binding(binding); }
void set_ptt_enabled(bool enabled) { engine().set_ptt_enabled(enabled); }
// relaxed: a snapshot for display.
bool ptt_enabled() { return engine().PTT_ENABLED.load(std::memory_order_relaxed); }
void set_ptt_capture_mode(bool enabled) { engine().set_ptt_capture_mode(enabled); }
bool capture_mode() { return engine().CAPTURE_MODE.load(std::memory_order_relaxed); }
std::string_view get_toggle_key_label() { return TOGGLE_KEY_LABEL; }

} // namespace orvane::ptt
