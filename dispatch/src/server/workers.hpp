// A small, bounded pool for work that must stay off the I/O threads: password
// hashing, SQLite writes, file reads. A full queue refuses instead of growing.
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>

#include <boost/asio/thread_pool.hpp>

namespace orvane::dispatch {

class WorkerPool {
public:
    WorkerPool(std::size_t threads, std::size_t max_pending);
    ~WorkerPool();

    // Runs the job on a worker; false (and the job is dropped) when max_pending
    // jobs are already waiting or running. Any thread.
    [[nodiscard]] bool submit(std::function<void()> job);
    // Finishes every queued job and joins the threads.
    void stop();

private:
    boost::asio::thread_pool pool_;
    std::atomic<std::size_t> pending_{0};
    const std::size_t max_pending_;
};

} // namespace orvane::dispatch
