#pragma once
// Push-to-talk bindings: what input is bound (a key by its Windows virtual-key
// code, or a mouse side button), its packed atomic form, its wire form, and
// the catalog of choices the UI offers.
#include "result.h"

#include <array>
#include <cstddef>
#include <cstdint>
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

// The radio's controls a key may be bound to besides push-to-talk; none is
// bound until the page binds it. RadioBPtt is the second radio's push-to-talk:
// counted like a control, but reported as push-to-talk for radio "b" (queue.h).
enum class ControlAction : std::uint32_t { ChannelUp = 0, ChannelDown = 1, Emergency = 2, RadioBPtt = 3 };
inline constexpr std::size_t CONTROL_ACTION_COUNT = 4;
// Wire names: "channel-up", "channel-down", "emergency", "ptt-b".
std::string_view control_action_name(ControlAction action);
std::optional<ControlAction> control_action_from_name(std::string_view name);
inline constexpr std::string_view TOGGLE_KEY_LABEL = "RSHIFT";

// Virtual-key codes the engine itself looks at.
inline constexpr std::uint32_t VK_SHIFT_CODE = 0x10;
inline constexpr std::uint32_t VK_RSHIFT_CODE = 0xA1;
// Scan code of Right Shift, for hooks that report it as plain VK_SHIFT.
inline constexpr std::uint32_t RSHIFT_SCAN_CODE = 0x36;

// Why a binding cannot be bound (a key code outside 1..255, a mouse button
// other than the side buttons), or nothing when it can.
Error binding_refusal(const Binding& binding);

// 0 is none; otherwise kind + 1 in the upper half and the code in the lower.
std::uint64_t pack_binding(std::optional<Binding> binding);
std::optional<Binding> unpack_binding(std::uint64_t packed);

// Wire form {"kind":"key","code":84}.
Json binding_to_json(const Binding& binding);
// Reads the object form (keys in any order, others ignored) or the array
// form ["key",84]. On failure returns the reason, for the command layer's text.
Result<Binding> binding_from_json(const Json& value);

const std::array<CatalogEntry, 7>& ptt_catalog();
Json catalog_to_json();

} // namespace orvane::ptt
