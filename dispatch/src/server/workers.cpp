#include "workers.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "shared_state.hpp"

namespace orvane::dispatch {

namespace {
// Nice 10 for the calling thread only (Linux threads have their own nice value).
// Failing to lower it is harmless: the work still runs, only without the yield.
void lower_this_thread_priority() {
#if defined(__linux__)
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
#endif
}
} // namespace

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_pending)
    : guard_(boost::asio::make_work_guard(queue_)), max_pending_(max_pending) {
    if (threads < 1) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            lower_this_thread_priority();
            queue_.run();
        });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(std::function<void()> job) {
    // relaxed: the count only bounds the queue, it orders nothing.
    if (pending_.fetch_add(1, std::memory_order_relaxed) >= max_pending_) {
        pending_.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    boost::asio::post(queue_, [this, job = std::move(job)] {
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
void WorkerPool::stop() {
    guard_.reset();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

SignInLane::SignInLane(std::size_t threads, std::size_t max_pending, std::chrono::milliseconds max_wait)
    : max_pending_(std::max<std::size_t>(4, max_pending)), max_wait_(max_wait) {
    if (threads < 1) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            lower_this_thread_priority();
            run();
        });
}

SignInLane::~SignInLane() { stop(); }

bool SignInLane::submit(bool first, Job job) {
    {
        std::lock_guard lock(mu_);
        const std::size_t pending = first_.size() + rest_.size() + running_;
        const std::size_t rest_cap = max_pending_ - max_pending_ / 4;
        if (stopping_ || pending >= max_pending_ || (!first && rest_.size() + running_ >= rest_cap)) return false;
        (first ? first_ : rest_).push_back({std::move(job), std::chrono::steady_clock::now()});
    }
    wake_.notify_one();
    return true;
}

void SignInLane::run() {
    for (;;) {
        Job job;
        bool stale = false;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [&] { return stopping_ || !first_.empty() || !rest_.empty(); });
            auto& from = !first_.empty() ? first_ : rest_;
            if (from.empty()) return; // stopping, and nothing left
            job = std::move(from.front().job);
            stale = std::chrono::steady_clock::now() - from.front().since > max_wait_;
            from.pop_front();
            ++running_;
        }
        try {
            job(stale);
        } catch (const std::exception& e) {
            log_line(std::string("[worker] sign-in failed: ") + e.what());
        }
        job = nullptr; // what it held goes before the slot is freed
        std::lock_guard lock(mu_);
        --running_;
    }
}

void SignInLane::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

} // namespace orvane::dispatch
