#include "workers.hpp"

#include <boost/asio/post.hpp>

#include "shared_state.hpp"

namespace orvane::dispatch {

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_pending)
    : pool_(threads < 1 ? 1 : threads), max_pending_(max_pending) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(std::function<void()> job) {
    // relaxed: the count only bounds the queue, it orders nothing.
    if (pending_.fetch_add(1, std::memory_order_relaxed) >= max_pending_) {
        pending_.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    boost::asio::post(pool_, [this, job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            log_line(std::string("[worker] job failed: ") + e.what());
        }
        pending_.fetch_sub(1, std::memory_order_relaxed);
    });
    return true;
}

// Runs what is queued to the end: dropping a job would destroy the sessions it
// holds on a worker thread while the service is being torn down.
void WorkerPool::stop() { pool_.join(); }

} // namespace orvane::dispatch
