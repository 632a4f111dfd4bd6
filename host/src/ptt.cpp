#include "ptt.h"

#include <atomic>
#include <utility>

namespace orvane::ptt {
namespace {

// Read by the hook procedures without waiting: kind and code in one word so
// they are always seen together.
std::atomic<std::uint64_t> PTT_BINDING{0};
std::atomic<bool> PTT_ENABLED{true};
std::atomic<bool> CAPTURE_MODE{false};
std::atomic<bool> PTT_PRESSED{false};
std::atomic<std::uint64_t> LAST_CAPTURED{0};
std::atomic<bool> ENGINE_STARTED{false};
std::atomic<bool> HOOK_STOP_REQUESTED{false};

// Until the emitter lands, releases are reported straight to the sink.
EventSink& sink() {
    static EventSink s;
    return s;
}

void force_release() {
    // acq_rel: the binding read below must not move before the flag change.
    if (!PTT_PRESSED.exchange(false, std::memory_order_acq_rel)) return;
    const auto held = unpack_binding(PTT_BINDING.load(std::memory_order_acquire));
    if (held && sink()) sink()("ptt://release", binding_to_json(*held));
}

std::string_view kind_name(InputKind kind) { return kind == InputKind::Key ? "key" : "mouse"; }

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

void start_ptt_engine(EventSink s) {
    if (ENGINE_STARTED.exchange(true, std::memory_order_acq_rel)) return;
    sink() = std::move(s);
    PTT_BINDING.store(pack_binding(DEFAULT_PTT_BINDING), std::memory_order_release);
}

void stop_hook_thread() { HOOK_STOP_REQUESTED.store(true, std::memory_order_release); }

bool hook_stop_requested() { return HOOK_STOP_REQUESTED.load(std::memory_order_acquire); }

std::optional<Binding> get_ptt_binding() { return unpack_binding(PTT_BINDING.load(std::memory_order_acquire)); }

std::optional<std::string> set_ptt_binding(const Binding& binding) {
    if (binding.kind == InputKind::Mouse && binding.code != 1 && binding.code != 2) {
        return "mouse button " + std::to_string(binding.code) +
               " is not bindable; only 1 (button 4) and 2 (button 5) are";
    }
    if (binding.kind == InputKind::Key && (binding.code == 0 || binding.code > 255)) {
        return "virtual-key code " + std::to_string(binding.code) + " is out of range";
    }
    force_release();
    PTT_BINDING.store(pack_binding(binding), std::memory_order_release);
    return std::nullopt;
}

void set_ptt_enabled(bool enabled) {
    PTT_ENABLED.store(enabled, std::memory_order_release);
    if (!enabled) force_release();
}

bool ptt_enabled() { return PTT_ENABLED.load(std::memory_order_acquire); }

void set_ptt_capture_mode(bool enabled) {
    if (enabled) {
        force_release();
        LAST_CAPTURED.store(0, std::memory_order_release);
        CAPTURE_MODE.store(true, std::memory_order_release);
    } else {
        CAPTURE_MODE.store(false, std::memory_order_release);
        LAST_CAPTURED.store(0, std::memory_order_release);
        PTT_PRESSED.store(false, std::memory_order_release);
    }
}

bool capture_mode() { return CAPTURE_MODE.load(std::memory_order_acquire); }

std::string_view get_toggle_key_label() { return TOGGLE_KEY_LABEL; }

} // namespace orvane::ptt
