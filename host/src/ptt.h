#pragma once
// Push-to-talk state shared by the command layer and the input engine.
// For now this holds the binding, the enabled and capture flags and the
// catalog; the hook thread, the event queue and the emitter build on it.
// All state is process-wide and lock-free: any thread may call these.
#include <array>
#include <cstdint>
#include <functional>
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
    std::uint32_t code;
    friend bool operator==(const Binding&, const Binding&) = default;
};

struct CatalogEntry {
    Binding binding;
    std::string_view label;
};

inline constexpr Binding DEFAULT_PTT_BINDING{InputKind::Key, 0x54}; // T
inline constexpr std::string_view TOGGLE_KEY_LABEL = "RSHIFT";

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

// Receives host events ("ptt://press", …) from the emitter thread.
using EventSink = std::function<void(std::string_view name, const Json& payload)>;

// Sets the default binding and starts the engine, once per process; later
// calls do nothing.
void start_ptt_engine(EventSink sink);
// Asks the hook thread to remove its hooks and end; safe from any thread.
void stop_hook_thread();
// True once stop_hook_thread was asked (for the quit order).
bool hook_stop_requested();

std::optional<Binding> get_ptt_binding();
// Validates, releases a held binding, stores. Returns the error text on failure.
std::optional<std::string> set_ptt_binding(const Binding& binding);
void set_ptt_enabled(bool enabled);
bool ptt_enabled();
void set_ptt_capture_mode(bool enabled);
bool capture_mode();
std::string_view get_toggle_key_label();

} // namespace orvane::ptt
