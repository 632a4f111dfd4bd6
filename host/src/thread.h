#pragma once
// Every thread of the host starts here: named, so debuggers and process
// listings show which one it is, and a thread that cannot start ends the
// program with a line naming it (a host without its input, emitter or cursor
// thread would look alive and do nothing).
#include "platform/threads.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane {

template <class F>
std::thread start_named_thread(const char* name, F&& body) {
    try {
        return std::thread([name, body = std::forward<F>(body)]() mutable {
            platform::name_current_thread(name);
            body();
        });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn %s thread: %s\n", name, e.what());
        std::fflush(stderr);
        std::abort();
    }
}

} // namespace orvane
