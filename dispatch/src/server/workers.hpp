// A small, bounded pool for work that must stay off the I/O threads: password
// hashing, SQLite writes, file reads. A full queue refuses instead of growing.
// Its threads run at a lower scheduling priority than the I/O threads: on a
// small machine a sign-in flood then waits for the voice, not the other way.
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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
    boost::asio::io_context queue_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> pending_{0};
    const std::size_t max_pending_;
};

} // namespace orvane::dispatch
