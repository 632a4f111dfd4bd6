/*
 * Registers system-wide hotkeys and calls a callback when one is pressed, with all Windows calls
 * for them made on one "hotkey" thread. A caller's add or remove becomes a request in a queue, a
 * posted message wakes the thread, and the caller blocks until the request has run there. Presses
 * arrive in the same message loop and are matched to their callback by id. The table of
 * registrations needs no lock because that thread alone touches it; the lock here guards the
 * handing over of the thread's id at start-up.
 */
#include "platform/hotkey.h"
#include "platform/request_queue.h"
#include "platform/windows/text.h"
#include "platform/threads.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cctype>
#include <condition_variable>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::platform {
namespace {

// Messages from WM_APP up are left to applications, so this cannot collide with WM_HOTKEY or
// WM_QUIT in the same loop.
constexpr UINT WM_HOTKEY_REQUEST = WM_APP + 1;

std::string system_text(DWORD code) { return win::system_error_text(code); }

// Returns 0 for a key it does not know. Letters and digits have their upper-case ASCII code as
// virtual-key code, so "a" and "A" both give 0x41.
UINT virtual_key(std::string_view key) {
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
        return static_cast<UINT>(std::toupper(static_cast<unsigned char>(key[0])));
    // The function keys' codes are consecutive: 5 gives VK_F1 + 4, which is VK_F5.
    if (const int n = function_key_number(key)) return static_cast<UINT>(VK_F1 + n - 1);
    // NAMED_KEYS, in its order.
    static constexpr UINT named[] = {
        VK_SPACE,     VK_TAB,        VK_RETURN, VK_ESCAPE, VK_BACK,  VK_DELETE, VK_INSERT, VK_HOME,      VK_END,
        VK_PRIOR,     VK_NEXT,       VK_UP,     VK_DOWN,   VK_LEFT,  VK_RIGHT,  VK_OEM_3,  VK_OEM_MINUS, VK_OEM_PLUS,
        VK_OEM_COMMA, VK_OEM_PERIOD, VK_OEM_2,  VK_OEM_5,  VK_OEM_1, VK_OEM_7,  VK_OEM_4,  VK_OEM_6};
    // This catches a key added to one list and not the other, but not a different order, which
    // would register the wrong key.
    static_assert(std::size(named) == NAMED_KEYS.size());
    const auto k = named_key(key);
    return k ? named[static_cast<std::size_t>(*k)] : 0;
}

// add and remove both compare the result with the stored `mods`, so both must convert through
// here: MOD_NOREPEAT is part of the stored value.
UINT win_modifiers(unsigned modifiers) {
    UINT m = MOD_NOREPEAT; // a held combination fires once
    if (modifiers & HotkeyShift) m |= MOD_SHIFT;
    if (modifiers & HotkeyControl) m |= MOD_CONTROL;
    if (modifiers & HotkeyAlt) m |= MOD_ALT;
    if (modifiers & HotkeySuper) m |= MOD_WIN;
    return m;
}

// RegisterHotKey without a window posts WM_HOTKEY to the registering thread,
// so registrations are made on the listener thread, which runs the loop.
class WindowsHotkeys final : public GlobalHotkeys {
public:
    WindowsHotkeys() {
        thread_ = start_named_thread("hotkey", [this] { run(); });
        std::unique_lock g(lock_);
        // Without this wait an early add or the destructor could post to thread id 0, before the
        // listener has a message queue.
        done_.wait(g, [&] { return thread_id_ != 0; });
    }

    // WM_QUIT ends the loop in run, which then cleans up on its own thread. Must not run inside a
    // callback: the listener cannot join itself.
    ~WindowsHotkeys() override {
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }

    Error add(unsigned modifiers, std::string_view key, std::function<void()> on_press) override {
        std::string k(key);
        return call([this, modifiers, k, cb = std::move(on_press)]() mutable -> Error {
            const UINT vk = virtual_key(k);
            if (!vk) return "no virtual-key code for " + k;
            const UINT mods = win_modifiers(modifiers);
            // Duplicates are found by code, not by name, so "a" and "A" with the same modifiers
            // count as one combination.
            for (const auto& [id, e] : entries_)
                if (e.vk == vk && e.mods == mods) return std::string("the combination is already registered");
            const int id = next_id_++;
            // The entry is stored after the system has accepted the combination, so a refusal
            // leaves nothing behind but a skipped id.
            if (!RegisterHotKey(nullptr, id, mods, vk)) return system_text(GetLastError());
            entries_[id] = {vk, mods, std::move(cb)};
            return std::nullopt;
        });
    }

    Error remove(unsigned modifiers, std::string_view key) override {
        std::string k(key);
        return call([this, modifiers, k]() -> Error {
            const UINT vk = virtual_key(k);
            const UINT mods = win_modifiers(modifiers);
            // An unknown key has code 0 here, which add never stores, so it ends as "not
            // registered".
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->second.vk != vk || it->second.mods != mods) continue;
                const BOOL ok = UnregisterHotKey(nullptr, it->first);
                // Read before the erase, which may change the thread's last error.
                const DWORD code = GetLastError();
                entries_.erase(it);
                if (!ok) return system_text(code);
                return std::nullopt;
            }
            return std::string("the combination is not registered");
        });
    }

private:
    struct Entry {
        UINT vk;
        UINT mods;
        std::function<void()> on_press;
    };
    Error call(RequestQueue::Request request) {
        // A callback that adds a hotkey is already on the listener thread; queueing the request
        // would make it wait for itself forever.
        if (std::this_thread::get_id() == thread_.get_id()) return request();
        return requests_.call(std::move(request), [this]() -> Error {
            if (PostThreadMessageW(thread_id_, WM_HOTKEY_REQUEST, 0, 0)) return std::nullopt;
            return system_text(GetLastError());
        });
    }

    void run() {
        MSG msg;
        // Creates the thread's message queue before anyone posts to it.
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        {
            std::lock_guard g(lock_);
            thread_id_ = GetCurrentThreadId();
        }
        done_.notify_all();
        // Stops on WM_QUIT (0) and on an error (-1) alike.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.message == WM_HOTKEY_REQUEST) {
                // One call takes everything queued, so the message of a request already served
                // finds an empty queue and does nothing.
                requests_.run_pending();
            } else if (msg.message == WM_HOTKEY) {
                // A press can still be in the message queue when its hotkey is removed; its id is
                // then not found and the press is dropped.
                auto it = entries_.find(static_cast<int>(msg.wParam));
                if (it != entries_.end() && it->second.on_press) it->second.on_press();
            }
        }
        // Done here rather than in the destructor because a hotkey can be unregistered only by the
        // thread that registered it.
        for (const auto& [id, e] : entries_) UnregisterHotKey(nullptr, id);
        requests_.close("the hotkey listener has stopped");
    }

    RequestQueue requests_;
    // The listener's thread id, for posting to it; set once its message queue exists.
    std::mutex lock_;
    std::condition_variable done_;
    DWORD thread_id_ = 0;
    std::map<int, Entry> entries_; // listener thread only
    int next_id_ = 1;              // listener thread only
    std::thread thread_;
};

} // namespace

// The string is left untouched: a combination the system refuses is reported by add.
std::unique_ptr<GlobalHotkeys> create_global_hotkeys(std::string*) { return std::make_unique<WindowsHotkeys>(); }

} // namespace orvane::platform
