/*
 * Converts bindings between the Binding struct, the 64-bit word the engine keeps in its atomics,
 * and JSON, and decides which bindings may be bound. Reading JSON checks shape and 32-bit width
 * only; the engine's setters call binding_refusal before they pack and store. Packed words are
 * also compared directly when the engine looks up a control, so equal bindings must pack to equal
 * words. No function here changes shared state.
 */
#include "ptt/bindings.h"

namespace orvane::ptt {
namespace {

std::string_view kind_name(InputKind kind) { return kind == InputKind::Key ? "key" : "mouse"; }

// Indexed by the ControlAction value, so the order must follow the enum; a forgotten entry would
// compile as an empty name.
constexpr std::array<std::string_view, CONTROL_ACTION_COUNT> ACTION_NAMES{"channel-up", "channel-down", "emergency",
                                                                          "ptt-b"};

} // namespace

std::string_view control_action_name(ControlAction action) {
    const auto i = static_cast<std::size_t>(action);
    return i < ACTION_NAMES.size() ? ACTION_NAMES[i] : "unknown";
}

std::optional<ControlAction> control_action_from_name(std::string_view name) {
    for (std::size_t i = 0; i < ACTION_NAMES.size(); ++i)
        if (ACTION_NAMES[i] == name) return static_cast<ControlAction>(i);
    return std::nullopt;
}

Error binding_refusal(const Binding& binding) {
    if (binding.kind == InputKind::Mouse && binding.code != 1 && binding.code != 2) {
        return "mouse button " + std::to_string(binding.code) +
               " is not bindable; only 1 (button 4) and 2 (button 5) are";
    }
    if (binding.kind == InputKind::Key && (binding.code == 0 || binding.code > 255)) {
        return "virtual-key code " + std::to_string(binding.code) + " is out of range";
    }
    return std::nullopt;
}

std::uint64_t pack_binding(std::optional<Binding> binding) {
    if (!binding) return 0;
    // The + 1 keeps Key, whose value is 0, apart from none: key 84 packs to 0x100000054, mouse 1
    // to 0x200000001.
    const std::uint64_t kind = static_cast<std::uint64_t>(binding->kind) + 1;
    return (kind << 32) | binding->code;
}

std::optional<Binding> unpack_binding(std::uint64_t packed) {
    const auto kind = packed >> 32;
    if (kind == 1) return Binding{InputKind::Key, static_cast<std::uint32_t>(packed)};
    if (kind == 2) return Binding{InputKind::Mouse, static_cast<std::uint32_t>(packed)};
    // An upper half of 0 or above 2 reads as none, which the engine's matching treats as no match.
    return std::nullopt;
}

Json binding_to_json(const Binding& binding) {
    Json j;
    j["kind"] = kind_name(binding.kind);
    j["code"] = binding.code;
    return j;
}

Result<Binding> binding_from_json(const Json& value) {
    // Both point into value, so the two wire forms share the checks below without copying.
    const Json* kind = nullptr;
    const Json* code = nullptr;
    if (value.is_object()) {
        auto k = value.find("kind");
        auto c = value.find("code");
        if (k == value.end()) return Result<Binding>::fail("missing field `kind`");
        if (c == value.end()) return Result<Binding>::fail("missing field `code`");
        kind = &*k;
        code = &*c;
    } else if (value.is_array()) {
        if (value.size() != 2) return Result<Binding>::fail("expected an array of kind and code");
        kind = &value[0];
        code = &value[1];
    } else {
        return Result<Binding>::fail("expected an object with `kind` and `code`, found " +
                                     std::string(value.type_name()));
    }
    if (!kind->is_string())
        return Result<Binding>::fail("`kind` must be a string, found " + std::string(kind->type_name()));
    InputKind k;
    if (*kind == "key") {
        k = InputKind::Key;
    } else if (*kind == "mouse") {
        k = InputKind::Mouse;
    } else {
        return Result<Binding>::fail("unknown kind '" + kind->get<std::string>() + "', expected `key` or `mouse`");
    }
    // A Json built from a signed int holds a non-negative number as signed, so both
    // representations are accepted.
    if (code->is_number_unsigned() || (code->is_number_integer() && code->get<std::int64_t>() >= 0)) {
        const auto v = code->get<std::uint64_t>();
        // Compared before narrowing: 4294967296 would otherwise become code 0. Key 300 passes here
        // and is left to binding_refusal.
        if (v <= 0xFFFFFFFFull) return {Binding{k, static_cast<std::uint32_t>(v)}, {}};
        return Result<Binding>::fail("`code` " + std::to_string(v) + " is out of the 32-bit range");
    }
    // Only negative integers get this far; a float such as 84.0 falls through to the type error.
    if (code->is_number_integer()) return Result<Binding>::fail("`code` must not be negative");
    return Result<Binding>::fail("`code` must be an integer, found " + std::string(code->type_name()));
}

const std::array<CatalogEntry, 7>& ptt_catalog() {
    // Static, because callers receive a reference.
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
        // Each inner pair starts with a string, so nlohmann builds an object rather than nested
        // arrays.
        out.push_back({{"binding", binding_to_json(e.binding)}, {"label", e.label}});
    }
    return out;
}

} // namespace orvane::ptt
