#pragma once
// What threads need from the system beyond the standard library: a name the
// debugger and the system's tools show, and a wait on one word that never
// takes a lock. Implemented per platform.
#include <atomic>
#include <cstdint>

namespace orvane::platform {

// Names the calling thread (at most 15 characters are kept on Linux).
void name_current_thread(const char* name);

// Sleeps while `word` still holds `seen`; may return early. wake_one_waiter
// wakes one sleeper. Neither takes a lock, so a producer that must never wait
// (an input hook) may wake.
void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t seen);
void wake_one_waiter(std::atomic<std::uint32_t>& word);

} // namespace orvane::platform
