#pragma once
// The system's global hotkeys: a key combination that reaches us whichever
// program has the focus. Implemented per platform (x11/, windows/).
#include "result.h"
#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

// Modifier bits of a hotkey.
enum HotkeyModifier : unsigned { HotkeyShift = 1, HotkeyControl = 2, HotkeyAlt = 4, HotkeySuper = 8 };

// Owns one listener thread (the platform's event connection or message loop).
// add() and remove() may be called from any thread; they wait for the
// listener thread, which does the registration itself. on_press runs on the
// listener thread, once when the combination goes down; auto-repeat while it
// is held and the key going up are not reported.
class GlobalHotkeys {
public:
    virtual ~GlobalHotkeys() = default;

    // key: an upper-case key name (is_hotkey_key). Returns the system's
    // reason when the combination cannot be registered (another program holds it).
    virtual Error add(unsigned modifiers, std::string_view key, std::function<void()> on_press) = 0;
    virtual Error remove(unsigned modifiers, std::string_view key) = 0;
};

// The keys a hotkey takes besides letters, digits and F1 to F24, by the
// upper-case name an accelerator writes for them. Written here once: the
// accelerator's parser checks names against it, and each platform maps the
// keys, in this order, to its own codes.
enum class NamedKey : unsigned char {
    Space,
    Tab,
    Enter,
    Escape,
    Backspace,
    Delete,
    Insert,
    Home,
    End,
    PageUp,
    PageDown,
    Up,
    Down,
    Left,
    Right,
    Backquote,
    Minus,
    Equal,
    Comma,
    Period,
    Slash,
    Backslash,
    Semicolon,
    Quote,
    BracketLeft,
    BracketRight
};
inline constexpr std::array<std::string_view, 26> NAMED_KEYS = {
    "SPACE",  "TAB",      "ENTER", "ESCAPE",    "BACKSPACE", "DELETE", "INSERT",      "HOME",        "END",
    "PAGEUP", "PAGEDOWN", "UP",    "DOWN",      "LEFT",      "RIGHT",  "BACKQUOTE",   "MINUS",       "EQUAL",
    "COMMA",  "PERIOD",   "SLASH", "BACKSLASH", "SEMICOLON", "QUOTE",  "BRACKETLEFT", "BRACKETRIGHT"};

inline std::optional<NamedKey> named_key(std::string_view key) {
    for (std::size_t i = 0; i < NAMED_KEYS.size(); ++i)
        if (NAMED_KEYS[i] == key) return static_cast<NamedKey>(i);
    return std::nullopt;
}

// The n of a key name "F1" to "F24", else 0; both platforms map it to their own codes.
inline int function_key_number(std::string_view key) {
    if (key.size() < 2 || key[0] != 'F') return 0;
    int n = 0;
    for (char c : key.substr(1)) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
        if (n > 24) return 0;
    }
    return n;
}

// A key name GlobalHotkeys::add takes: one letter or digit, F1 to F24, or a NAMED_KEYS entry.
inline bool is_hotkey_key(std::string_view key) {
    if (key.size() == 1) return std::isalnum(static_cast<unsigned char>(key[0])) != 0;
    return function_key_number(key) != 0 || named_key(key).has_value();
}

// Connects to the window system and starts the listener thread; null with
// *error set when that is impossible (no display).
std::unique_ptr<GlobalHotkeys> create_global_hotkeys(std::string* error);

} // namespace orvane::platform
