// Time source for everything that expires: pairing codes, poll pacing, transmit time-outs.
// Tests inject a ManualClock so long waits (45 s, 300 s) take no real time.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvane::dispatch {

// Milliseconds since the Unix epoch. Wall-clock based because pairing codes are
// shared with other processes through the database.
using Millis = std::int64_t;

class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual Millis now_ms() const = 0;
};

class SystemClock final : public Clock {
public:
    [[nodiscard]] Millis now_ms() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
};

// A clock that moves only when told to. Safe to read from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Millis start = 1'700'000'000'000) : now_(start) {}
    [[nodiscard]] Millis now_ms() const override { return now_.load(std::memory_order_acquire); }
    void advance(Millis ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }

private:
    std::atomic<Millis> now_;
};

} // namespace orvane::dispatch
