#pragma once
// Work handed to a listener thread that must do it itself (a global hotkey is
// registered by the thread that receives it): callers wait for the answer, the
// listener runs what is queued, in order, whenever it is woken; once it stops,
// every caller still waiting, and every later one, gets the closing answer.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "result.h"

namespace orvane::platform {

class RequestQueue {
public:
    using Request = std::function<Error()>;

    // Queues `request`, wakes the listener with `wake` and waits for the answer.
    // When the listener cannot be woken, a request it has not taken is withdrawn
    // and the wake's failure is the answer.
    Error call(Request request, const std::function<Error()>& wake) {
        auto p = std::make_shared<Pending>();
        p->request = std::move(request);
        {
            std::lock_guard g(lock_);
            if (closed_) return closed_answer_;
            queue_.push_back(p);
        }
        Error woken = wake();
        std::unique_lock g(lock_);
        if (woken) {
            if (auto it = std::find(queue_.begin(), queue_.end(), p); it != queue_.end()) {
                queue_.erase(it);
                return woken;
            }
        }
        done_.wait(g, [&] { return p->done; });
        return p->result;
    }

    // Listener thread: runs what is queued.
    void run_pending() {
        std::deque<std::shared_ptr<Pending>> work;
        {
            std::lock_guard g(lock_);
            work.swap(queue_);
        }
        if (work.empty()) return;
        for (auto& p : work) p->result = p->request();
        {
            std::lock_guard g(lock_);
            for (auto& p : work) p->done = true;
        }
        done_.notify_all();
    }

    // Listener thread, as it stops: answers whoever still waits, and refuses
    // what comes later with the same answer.
    void close(const std::string& answer) {
        std::lock_guard g(lock_);
        closed_ = true;
        closed_answer_ = answer;
        for (auto& p : queue_) {
            p->result = answer;
            p->done = true;
        }
        queue_.clear();
        done_.notify_all();
    }

private:
    struct Pending {
        Request request;
        Error result;
        bool done = false;
    };

    std::mutex lock_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Pending>> queue_;
    bool closed_ = false;
    std::string closed_answer_;
};

} // namespace orvane::platform
