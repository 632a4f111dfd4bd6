#pragma once
// The platform's global input source for push-to-talk: low-level hooks on
// Windows, XInput2 raw events on X11. Both run on the "ptt-hook" thread and
// never consume input: the key or button still reaches the focused program.
#include <cstdint>
#include <memory>

namespace orvane::platform {

// Where the input source reports what it sees. Called on the "ptt-hook"
// thread only, while every input of the session may be waiting for the call:
// an implementation must not block, allocate, write output or throw.
class InputSink {
public:
    // A keyboard key by its Windows virtual-key code (X11 maps its keysyms to
    // them) and, where the system gives one, its scan code.
    virtual void on_key_down(std::uint32_t vk, std::uint32_t scan) = 0;
    virtual void on_key_up(std::uint32_t vk, std::uint32_t scan) = 0;
    // A mouse side button: 1 = button 4 (XBUTTON1), 2 = button 5 (XBUTTON2).
    virtual void on_side_button_down(std::uint32_t button) = 0;
    virtual void on_side_button_up(std::uint32_t button) = 0;
    // The source may have missed input (Windows removed its hooks and they
    // were installed again): whatever was held may have been let go.
    virtual void on_input_lost() = 0;

protected:
    ~InputSink() = default;
};

// One input source. run is the body of the "ptt-hook" thread: it feeds `sink`
// until stop is called (from any thread, also before run starts or after it
// ended). The object outlives the thread.
class InputHook {
public:
    virtual ~InputHook() = default;
    virtual void run(InputSink& sink) = 0;
    virtual void stop() = 0;
};

std::unique_ptr<InputHook> create_input_hook();

} // namespace orvane::platform
