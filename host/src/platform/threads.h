#pragma once
// What threads need from the system beyond the standard library: a name the
// debugger and the system's tools show, and a wait on one word that never
// takes a lock. Implemented per platform; start_named_thread is here too, so
// this layer starts its own threads ("hotkey", "instance") the host's way
// (thread.h hands it to the rest of the host).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane::platform {

// Names the calling thread (at most 15 characters are kept on Linux).
void name_current_thread(const char* name);

// Sleeps while `word` still holds `seen`; may return early. wake_one_waiter
// wakes one sleeper. Neither takes a lock, so a producer that must never wait
// (an input hook) may wake.
void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t seen);
void wake_one_waiter(std::atomic<std::uint32_t>& word);

// Every thread of the host starts here: named, so debuggers and process
// listings show which one it is, and a thread that cannot start ends the
// program with a line naming it (a host without its input, emitter or cursor
// thread would look alive and do nothing).
template <class F>
std::thread start_named_thread(const char* name, F&& body) {
    try {
        return std::thread([name, body = std::forward<F>(body)]() mutable {
            name_current_thread(name);
            body();
        });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn %s thread: %s\n", name, e.what());
        std::fflush(stderr);
        std::abort();
    }
}

} // namespace orvane::platform
