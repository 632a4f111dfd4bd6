// The relay path over real sockets: frames from units without the floor never reach
// a listener nor the hub, and the talker's frames go through unchanged beside them.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "client.hpp"
#include "core/protocol.hpp"
#include "service.hpp"

using namespace orvane::testing;
using nlohmann::json;
using orvane::dispatch::make_audio_frame;
using orvane::dispatch::make_scan_frame;

namespace {
const json kTxStart = msg("tx_start", {{"emergency", false}});

void talk(WsClient& c) {
    c.send_json(kTxStart);
    ASSERT_EQ(c.next_of("tx_granted").kind, WsEvent::text);
}

// The binary messages that arrive until the socket has been quiet for a while.
std::vector<std::string> frames_heard(WsClient& c) {
    std::vector<std::string> frames;
    for (WsEvent e; (e = c.next(500ms)).kind != WsEvent::timeout;)
        if (e.kind == WsEvent::binary) frames.push_back(e.data);
    return frames;
}
} // namespace

// Whoever does not hold the floor (on the talker's channel, on a quiet one, or tuned
// nowhere) sends frames past the voice rate while the talker speaks: listeners and
// scanners get the talker's frames alone, in order and unchanged, and the intruder
// keeps its link.
TEST(FramesWithoutTheFloor, ReachNoListenerAndLeaveTheTalkersFramesAlone) {
    struct Case {
        const char* name;
        const char* tuned; // nullptr: tuned nowhere
    };
    for (const Case c : {Case{"on the talker's channel", "460500"}, Case{"on a quiet channel", "460125"},
                         Case{"tuned nowhere", nullptr}}) {
        SCOPED_TRACE(c.name);
        LiveService svc;
        WsClient alpha(svc.port, svc.device_token("alice", "ALPHA-1"));
        WsClient bravo(svc.port, svc.device_token("bob", "BRAVO-2"));
        WsClient scanner(svc.port, svc.device_token("dave", "DELTA-4"));
        WsClient intruder(svc.port, svc.device_token("carol", "CHARLIE-3"));
        ASSERT_FALSE(tune(alpha, "460500").is_null());
        ASSERT_FALSE(tune(bravo, "460500").is_null());
        ASSERT_FALSE(tune(scanner, "462125").is_null());
        if (c.tuned) {
            ASSERT_FALSE(tune(intruder, c.tuned).is_null());
        }
        scanner.send_json(msg("scan", {{"channels", {"460500", "460125"}}}));
        ASSERT_EQ(scanner.next_of("scan_set").kind, WsEvent::text);
        talk(alpha);
        ASSERT_EQ(bravo.next_of("tx_begin").kind, WsEvent::text);
        ASSERT_EQ(scanner.next_of("tx_begin").kind, WsEvent::text);
        if (c.tuned && std::string(c.tuned) == "460500") {
            ASSERT_EQ(intruder.next_of("tx_begin").kind, WsEvent::text);
        }

        // Forty frames from the talker (within its burst), each followed by ten from the intruder.
        std::vector<std::string> spoken;
        for (std::uint32_t seq = 0; seq < 40; ++seq) {
            spoken.push_back(make_audio_frame(seq, "talker-" + std::to_string(seq)));
            alpha.send_binary(spoken.back());
            for (std::uint32_t i = 0; i < 10; ++i) intruder.send_binary(make_audio_frame(seq * 10 + i, "intruder"));
        }
        EXPECT_EQ(frames_heard(bravo), spoken);
        std::vector<std::string> monitored;
        for (const auto& f : spoken) monitored.push_back(make_scan_frame(460500, f));
        EXPECT_EQ(frames_heard(scanner), monitored);
        EXPECT_TRUE(alpha.quiet_for(100ms)) << "nothing comes back to the talker";
        const bool on_talkers_channel = c.tuned && std::string(c.tuned) == "460500";
        EXPECT_EQ(frames_heard(intruder), on_talkers_channel ? spoken : std::vector<std::string>{})
            << "it hears the talker like any listener, and never itself";

        // Still linked, and nothing was held against it: with the floor its frames go through.
        alpha.send_json(msg("tx_stop"));
        ASSERT_EQ(bravo.next_of("tx_end").kind, WsEvent::text);
        ASSERT_FALSE(tune(intruder, "460500").is_null());
        talk(intruder);
        const std::string frame = make_audio_frame(0, "now it holds the floor");
        intruder.send_binary(frame);
        auto heard = bravo.next_of("tx_begin");
        ASSERT_EQ(heard.kind, WsEvent::text);
        heard = bravo.next();
        ASSERT_EQ(heard.kind, WsEvent::binary);
        EXPECT_EQ(heard.data, frame);
    }
}

namespace {
// A clock whose readers wait while it is held. The hub reads it under its lock on
// every tick, so holding the clock holds the hub for as long as the test likes.
class HoldableClock final : public orvane::dispatch::Clock {
public:
    [[nodiscard]] orvane::dispatch::Millis now_ms() const override {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        --waiting_;
        return 1'700'000'000'000;
    }
    // Until a reader waits on the held clock.
    bool wait_for_reader(std::chrono::milliseconds wait) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, wait, [&] { return waiting_ > 0; });
    }
    void hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool held_ = false;
    mutable int waiting_ = 0;
};
} // namespace

// With the hub's lock held elsewhere, an intruder's frames are still read and dropped
// by its own socket: its ping, sent after them, is answered. Had one frame gone to the
// hub, the I/O thread reading them would wait for the lock and the pong with it.
TEST(FramesWithoutTheFloor, AreDroppedWithoutTouchingTheHub) {
    HoldableClock clock;
    LiveService svc([&clock](orvane::dispatch::ServerOptions& o) {
        o.clock = &clock;
        o.threads = 2; // one to stay held in the tick, one to serve the sockets
    });
    WsClient alpha(svc.port, svc.device_token("alice", "ALPHA-1"));
    WsClient bravo(svc.port, svc.device_token("bob", "BRAVO-2"));
    WsClient intruder(svc.port, svc.device_token("carol", "CHARLIE-3"));
    for (auto* c : {&alpha, &bravo, &intruder}) ASSERT_FALSE(tune(*c, "460500").is_null());
    talk(alpha);
    ASSERT_EQ(bravo.next_of("tx_begin").kind, WsEvent::text);
    ASSERT_EQ(intruder.next_of("tx_begin").kind, WsEvent::text);
    ASSERT_TRUE(intruder.ping()) << "pings are answered at all";

    std::future<std::size_t> units; // destroyed after the clock is released
    clock.hold();
    struct Release {
        HoldableClock& clock;
        ~Release() { clock.release(); }
    } release{clock};
    // The tick reads the clock under the hub's lock: once it waits there, so does a reader
    // of the unit count.
    ASSERT_TRUE(clock.wait_for_reader(5000ms)) << "the tick never read the clock";
    units = std::async(std::launch::async, [&svc] { return svc.server->state().hub().unit_count(); });
    ASSERT_EQ(units.wait_for(200ms), std::future_status::timeout) << "the tick never held the hub";

    for (std::uint32_t seq = 0; seq < 200; ++seq) intruder.send_binary(make_audio_frame(seq, "intruder"));
    EXPECT_TRUE(intruder.ping(5000ms)) << "the intruder's frames waited for the hub";

    clock.release();
    EXPECT_EQ(units.get(), 3U);
    const std::string frame = make_audio_frame(0, "talker");
    alpha.send_binary(frame);
    EXPECT_EQ(frames_heard(bravo), std::vector<std::string>{frame});
}

namespace {
// What one socket heard, in arrival order: its messages' types and frames, until quiet.
std::vector<WsEvent> heard(WsClient& c) {
    std::vector<WsEvent> events;
    for (WsEvent e; (e = c.next(500ms)).kind != WsEvent::timeout;) {
        events.push_back(e);
        if (e.kind == WsEvent::closed) break;
    }
    return events;
}
} // namespace

// Three channels talk at once, in bursts, to a unit that scans all three and to one at
// home on each: every socket gets each channel's frames whole, in the order sent, with the
// channel's tx_begin before them and tx_end after, however the service gathers them into
// writes; pings answered amid the frames and the closing handshake answered after them
// go through the same writes without tearing a message.
TEST(GatheredWrites, KeepEveryFrameInOrderPerSocketWithControlFramesBetween) {
    LiveService svc;
    const std::vector<std::string> channels = {"460500", "460125", "461125"};
    const std::vector<std::uint32_t> khz = {460500, 460125, 461125};
    std::vector<std::unique_ptr<WsClient>> talkers, homes;
    const char* names[][2] = {{"alice", "ALPHA-1"}, {"bob", "BRAVO-2"}, {"carol", "CHARLIE-3"}};
    const char* listeners[][2] = {{"erin", "ECHO-5"}, {"frank", "FOXTROT-6"}, {"grace", "GOLF-7"}};
    for (std::size_t i = 0; i < channels.size(); ++i) {
        talkers.push_back(std::make_unique<WsClient>(svc.port, svc.device_token(names[i][0], names[i][1])));
        homes.push_back(std::make_unique<WsClient>(svc.port, svc.device_token(listeners[i][0], listeners[i][1])));
        ASSERT_FALSE(tune(*talkers[i], channels[i]).is_null());
        ASSERT_FALSE(tune(*homes[i], channels[i]).is_null());
    }
    WsClient scanner(svc.port, svc.device_token("dave", "DELTA-4"));
    ASSERT_FALSE(tune(scanner, "462125").is_null());
    scanner.send_json(msg("scan", {{"channels", channels}}));
    ASSERT_EQ(scanner.next_of("scan_set").kind, WsEvent::text);
    for (auto& t : talkers) talk(*t);

    // Bursts of frames from all three talkers at once (within a second's burst each),
    // while the scanner pings.
    constexpr std::uint32_t kFrames = 45;
    std::vector<std::vector<std::string>> spoken(channels.size());
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        for (std::uint32_t seq = 0; seq < kFrames; ++seq)
            spoken[i].push_back(make_audio_frame(seq, "ch" + std::to_string(i) + "-" + std::string(seq % 7 * 20, 'x')));
        senders.emplace_back([&, i] {
            for (const auto& f : spoken[i]) talkers[i]->send_binary(f);
            talkers[i]->send_json(msg("tx_stop"));
        });
    }
    int pongs = 0;
    for (int i = 0; i < 5; ++i) pongs += scanner.ping() ? 1 : 0;
    for (auto& t : senders) t.join();
    EXPECT_EQ(pongs, 5);

    for (std::size_t i = 0; i < channels.size(); ++i) {
        SCOPED_TRACE(channels[i]);
        std::vector<std::string> frames;
        std::vector<std::string> order;
        for (const auto& e : heard(*homes[i])) {
            if (e.kind == WsEvent::binary) frames.push_back(e.data);
            else if (e.kind == WsEvent::text) order.push_back(e.type());
            if (e.kind == WsEvent::binary && order.size() == 1) order.push_back("frames");
        }
        EXPECT_EQ(frames, spoken[i]);
        EXPECT_EQ(order, (std::vector<std::string>{"tx_begin", "frames", "tx_end"}));
    }

    // The scanner: per channel, tx_begin, every frame in order, then tx_end.
    std::vector<std::vector<std::string>> monitored(channels.size());
    std::vector<std::vector<std::string>> phases(channels.size());
    for (const auto& e : heard(scanner)) {
        if (e.kind == WsEvent::binary) {
            ASSERT_GE(e.data.size(), 5u);
            std::uint32_t k = 0;
            for (int b = 1; b <= 4; ++b) k = (k << 8) | static_cast<unsigned char>(e.data[b]);
            const auto at = std::ranges::find(khz, k) - khz.begin();
            ASSERT_LT(static_cast<std::size_t>(at), khz.size()) << "a frame names a channel it does not scan";
            monitored[at].push_back(e.data);
            if (phases[at].size() == 1) phases[at].push_back("frames");
        } else if (e.kind == WsEvent::text) {
            const auto data = e.json()["data"];
            if (!data.contains("freq_khz")) continue;
            const auto at = std::ranges::find(khz, data["freq_khz"].get<std::uint32_t>()) - khz.begin();
            ASSERT_LT(static_cast<std::size_t>(at), khz.size());
            phases[at].push_back(e.type());
        }
    }
    for (std::size_t i = 0; i < channels.size(); ++i) {
        SCOPED_TRACE(channels[i]);
        std::vector<std::string> expected;
        for (const auto& f : spoken[i]) expected.push_back(make_scan_frame(static_cast<int>(khz[i]), f));
        EXPECT_EQ(monitored[i], expected);
        EXPECT_EQ(phases[i], (std::vector<std::string>{"tx_begin", "frames", "tx_end"}));
    }
    EXPECT_TRUE(scanner.close_handshake()) << "the service's close frame came back whole";
}
