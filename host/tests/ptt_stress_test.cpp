// Threads racing on the engine, built with ThreadSanitizer: a producer
// pressing and releasing as fast as it can, another thread forcing releases,
// and the emitter draining the queue.
#include "ptt/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvane::ptt;

TEST(Stress, ExactlyOneReleasePerPressAgainstForceRelease) {
    constexpr int kPresses = 20000;
    Engine e;
    e.open();
    std::atomic<int> emitted{0};
    std::string fault; // written by the emitter only
    int presses = 0, releases = 0;
    bool held = false;
    const EventSink sink = [&](std::string_view name, const Json& payload) -> std::optional<std::string> {
        if (payload != binding_to_json(DEFAULT_PTT_BINDING) && fault.empty()) fault = "payload " + payload.dump();
        if (name == "ptt://press") {
            if (held && fault.empty()) fault = "press while pressed after " + std::to_string(presses);
            held = true;
            ++presses;
        } else if (name == "ptt://release") {
            if (!held && fault.empty()) fault = "release without press after " + std::to_string(presses);
            held = false;
            ++releases;
        }
        emitted.fetch_add(1, std::memory_order_release);
        return std::nullopt;
    };
    std::thread emitter([&] { run_emitter(e.queue(), sink, std::cerr); });
    std::atomic<bool> done{false};
    std::atomic<long> forced{0};
    std::thread forcer([&] {
        while (!done.load(std::memory_order_acquire)) {
            e.force_release();
            forced.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::thread producer([&] {
        for (int i = 1; i <= kPresses; ++i) {
            // Every down presses (the previous press was released by the up
            // or by force_release); keep the backlog well under 64 so that
            // nothing is dropped and every transition must arrive.
            while (emitted.load(std::memory_order_acquire) < 2 * i - 40) std::this_thread::yield();
            e.on_key_down(0x54);
            e.on_key_up(0x54);
        }
    });
    producer.join();
    while (emitted.load(std::memory_order_acquire) < 2 * kPresses) std::this_thread::yield();
    done.store(true, std::memory_order_release);
    forcer.join();
    e.queue().close();
    emitter.join();
    EXPECT_EQ(fault, "");
    EXPECT_EQ(presses, kPresses);
    EXPECT_EQ(releases, kPresses);
    EXPECT_GT(forced.load(), 0);
}

// A control key pressed and released on the hook thread while a command
// thread forces releases: its events alternate, each release behind its press.
TEST(Stress, ControlReleasesNeverOvertakeTheirPress) {
    constexpr int kPresses = 20000;
    constexpr Binding kEmergency{InputKind::Key, 0x13};
    Engine e;
    e.open();
    ASSERT_FALSE(e.set_control_binding(ControlAction::Emergency, kEmergency).has_value());
    std::atomic<int> emitted{0};
    std::atomic<int> presses_seen{0};
    std::string fault; // written by the emitter only
    bool held = false;
    const EventSink sink = [&](std::string_view name, const Json& payload) -> std::optional<std::string> {
        if (payload.value("action", "") != "emergency" && fault.empty()) fault = "payload " + payload.dump();
        if (name == "control://press") {
            if (held && fault.empty()) fault = "press while pressed";
            held = true;
            presses_seen.fetch_add(1, std::memory_order_release);
        } else if (name == "control://release") {
            if (!held && fault.empty()) fault = "release before its press";
            held = false;
        }
        emitted.fetch_add(1, std::memory_order_release);
        return std::nullopt;
    };
    std::thread emitter([&] { run_emitter(e.queue(), sink, std::cerr); });
    std::atomic<bool> done{false};
    std::thread forcer([&] {
        while (!done.load(std::memory_order_acquire)) e.force_release();
    });
    std::thread producer([&] {
        for (int i = 1; i <= kPresses; ++i) {
            // Every down presses (its release came from the up or from a
            // forced release); keep the backlog well under 64 so that
            // nothing is dropped.
            while (presses_seen.load(std::memory_order_acquire) < i - 20) std::this_thread::yield();
            e.on_key_down(0x13);
            e.on_key_up(0x13);
        }
    });
    producer.join();
    done.store(true, std::memory_order_release);
    forcer.join();
    e.force_release();
    e.queue().close();
    emitter.join();
    EXPECT_EQ(fault, "");
    EXPECT_FALSE(held);
    EXPECT_EQ(presses_seen.load(), kPresses);
    EXPECT_EQ(emitted.load(), 2 * kPresses);
}

TEST(Stress, QueueKeepsEveryProducersOrderAndLosesNothingWhenNotFull) {
    constexpr std::uint32_t kPerProducer = 20000;
    constexpr int kProducers = 3;
    EventQueue q;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (std::uint32_t i = 0; i < kPerProducer; ++i) {
                const PttEvent ev{0, static_cast<std::uint32_t>(p), i};
                while (!q.try_push(ev)) std::this_thread::yield(); // full: the test retries, hooks drop
            }
        });
    }
    std::vector<std::uint32_t> next(kProducers, 0);
    std::uint32_t total = 0;
    std::string fault;
    while (total < kPerProducer * kProducers) {
        auto ev = q.pop_wait();
        ASSERT_TRUE(ev.has_value());
        if (ev->code != next[ev->kind] && fault.empty()) {
            fault = "producer " + std::to_string(ev->kind) + " sent " + std::to_string(ev->code) + ", expected " +
                    std::to_string(next[ev->kind]);
        }
        next[ev->kind] = ev->code + 1;
        ++total;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(fault, "");
    PttEvent extra{};
    EXPECT_FALSE(q.try_pop(extra));
}

} // namespace
