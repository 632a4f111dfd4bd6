#include "platform/threads.h"

#include <pthread.h>

namespace orvane::platform {

void name_current_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// acquire: returns once a store that changed the word is visible.
void wait_while_equal(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    word.wait(seen, std::memory_order_acquire);
}

void wake_one_waiter(std::atomic<std::uint32_t>& word) { word.notify_one(); }

} // namespace orvane::platform
