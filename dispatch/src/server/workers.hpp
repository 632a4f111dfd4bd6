// A small, bounded pool for work that must stay off the I/O threads: password
// hashing, SQLite writes, file reads. A full queue refuses instead of growing.
// Its threads run at a lower scheduling priority than the I/O threads: on a
// small machine a sign-in flood then waits for the voice, not the other way.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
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

// Password hashing's own lane, so a flood of sign-ins waits here and nowhere else:
// radio handshakes, pairing polls and downloads go to the WorkerPool. Bounded, and
// ordered: sign-ins from addresses without recent failures are taken first and have
// a quarter of the queue to themselves, so addresses that keep failing cannot keep
// an account's owner waiting. A job that waited longer than max_wait is run as
// stale (it should answer without hashing), so the queue never holds more than that
// much time. Threads at nice 10, like the pool's.
class SignInLane {
public:
    // The job's argument: true when it waited too long and must not hash.
    using Job = std::function<void(bool stale)>;
    SignInLane(std::size_t threads, std::size_t max_pending, std::chrono::milliseconds max_wait);
    ~SignInLane();

    // False (and the job is dropped) when there is no room for it. Any thread.
    [[nodiscard]] bool submit(bool first, Job job);
    // Finishes every queued job and joins the threads.
    void stop();

private:
    void run();

    struct Queued {
        Job job;
        std::chrono::steady_clock::time_point since;
    };
    const std::size_t max_pending_;
    const std::chrono::milliseconds max_wait_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Queued> first_; // guarded by mu_
    std::deque<Queued> rest_;  // guarded by mu_
    std::size_t running_ = 0;  // guarded by mu_
    bool stopping_ = false;    // guarded by mu_
    std::vector<std::thread> threads_;
};

} // namespace orvane::dispatch
