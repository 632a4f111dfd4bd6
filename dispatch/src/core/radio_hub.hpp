// Floor control and audio relay for every connected unit. Transport-free: a
// unit is a Peer, and every operation returns an Outbox that the caller
// delivers after the hub's lock is released, so a slow socket never holds it.
#pragma once
#include <atomic>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channel_plan.hpp"
#include "clock.hpp"
#include "protocol.hpp"

namespace orvane::dispatch {

// Something that can receive messages: a WebSocket session or a bot.
// Both calls may come from any thread and must not block.
class Peer {
public:
    virtual ~Peer() = default;
    virtual void send_text(std::shared_ptr<const std::string> text) = 0;
    virtual void send_binary(std::shared_ptr<const std::string> frame) = 0;
};

using PeerList = std::vector<std::weak_ptr<Peer>>;

struct Delivery {
    std::weak_ptr<Peer> to;
    std::shared_ptr<const std::string> payload;
};

// What an operation wants sent. Control messages are individual deliveries;
// a relayed frame is one payload for a shared snapshot of listeners.
struct Outbox {
    std::vector<Delivery> texts;
    std::shared_ptr<const PeerList> fanout;
    std::shared_ptr<const std::string> frame;
    // The same frame for units that monitor the channel or have radio B on it, in the
    // form that names it.
    std::shared_ptr<const PeerList> monitor_fanout;
    std::shared_ptr<const std::string> monitor_frame;

    void deliver() const;
    [[nodiscard]] bool empty() const { return texts.empty() && !frame && !monitor_frame; }
};

using UnitId = std::uint64_t;

struct UnitInfo {
    std::string username;
    std::string callsign;
};

struct HubOptions {
    bool cad_enabled = true;
    Millis tx_timeout_ms = 45'000;
    // Offer the scan extension (hello, scan, frame type 2).
    bool scan = true;
    // Offer the dual extension (welcome, radio B) to radios that ask for it in their hello.
    bool dual = true;
};

// Reasons carried by tx_end.
inline constexpr std::string_view kEndStop = "stop";
inline constexpr std::string_view kEndTimeout = "timeout";
inline constexpr std::string_view kEndDisconnect = "disconnect";
inline constexpr std::string_view kEndRetune = "retune";

class RadioHub {
public:
    using Logger = std::function<void(const std::string&)>;

    RadioHub(ChannelPlan plan, const Clock& clock, HubOptions opts = {}, Logger log = {});

    [[nodiscard]] UnitId join(std::weak_ptr<Peer> peer, UnitInfo info);
    Outbox leave(UnitId id);
    // True while the unit holds the floor, readable without the hub's lock: a socket
    // drops the frames of a unit that does not before they reach any shared state.
    // Set under the lock before tx_granted is sent, so the talker's first frame finds it.
    [[nodiscard]] std::shared_ptr<const std::atomic<bool>> floor_flag(UnitId id) const;

    // A text message from a unit; malformed or unknown ones give an empty Outbox.
    Outbox on_text(UnitId id, std::string_view text);
    // A binary message from a unit: relayed when it is an audio frame from the
    // channel's talker, else ignored. The frame is passed on unchanged.
    Outbox on_binary(UnitId id, std::shared_ptr<const std::string> frame);
    // Ends transmissions that reached the time-out. Call it often (100 ms).
    Outbox tick();

    // Radio B's operations are ignored unless the unit was welcomed to the dual extension.
    Outbox tune(UnitId id, std::string_view freq, Radio radio = Radio::a);
    Outbox switch_off_b(UnitId id);
    Outbox tx_start(UnitId id, bool emergency, Radio radio = Radio::a);
    Outbox tx_stop(UnitId id, Radio radio = Radio::a);
    Outbox set_emergency(UnitId id, bool active, Radio radio = Radio::a);
    // A radio's hello: welcomes it to the extensions it asked for that are offered.
    Outbox hello(UnitId id, const std::vector<std::string>& extensions);
    // Replaces the unit's scan list. Ignored unless the extension is offered.
    Outbox set_scan(UnitId id, const std::vector<std::string>& freqs);

    [[nodiscard]] bool offers_scan() const { return opts_.scan; }
    [[nodiscard]] bool offers_dual() const { return opts_.dual; }

    [[nodiscard]] const ChannelPlan& plan() const { return plan_; }
    [[nodiscard]] std::size_t unit_count() const;

private:
    struct Unit {
        std::weak_ptr<Peer> peer;
        UnitInfo info;
        int freq = 0; // 0 = not tuned
        // The dual extension: welcomed on this socket, and radio B's channel (0 = off).
        bool dual = false;
        int freq_b = 0;
        // The channel whose floor it holds (0 = none); a unit holds at most one.
        int floor = 0;
        bool emergency = false;
        std::shared_ptr<std::atomic<bool>> talking = std::make_shared<std::atomic<bool>>(false);
        // Channels it monitors, each admitted; its home channel, or radio B's, among them
        // is not heard twice.
        std::vector<int> scan;
        [[nodiscard]] bool monitors(int khz) const {
            return khz != freq && khz != freq_b && std::ranges::find(scan, khz) != scan.end();
        }
    };
    struct Air {
        const Channel* channel = nullptr;
        std::vector<UnitId> members;
        UnitId talker = 0;
        Millis started = 0;
        bool emergency = false;
        std::uint64_t frames = 0;
        // Everyone who hears the talker; rebuilt when membership or the talker changes.
        std::shared_ptr<const PeerList> listeners = std::make_shared<PeerList>();
        // Units whose scan list holds this channel, and the snapshot of those who hear it now.
        std::vector<UnitId> scanners;
        // Units whose radio B is on this channel; they hear it as monitored frames.
        std::vector<UnitId> b_members;
        std::shared_ptr<const PeerList> monitor_listeners = std::make_shared<PeerList>();
    };

    // The hub's lock, held, and the unit it was taken for (null when there is none).
    struct Locked {
        std::unique_lock<std::mutex> lock;
        Unit* unit;
    };
    [[nodiscard]] Locked lock_unit(UnitId id);
    // Gives the channel's floor to `id` (0: to nobody) and tells both units' flags.
    void set_talker(Air& air, UnitId id);

    void to_unit(Outbox& out, const Unit& u, std::string msg);
    void to_listeners(Outbox& out, const Air& air, std::string msg, bool include_talker);
    void to_monitors(Outbox& out, const Air& air, std::string msg);
    void to_b_listeners(Outbox& out, const Air& air, std::string msg, bool include_talker);
    // Takes radio B off its channel: its own transmission there ends (retune), or the
    // one it was hearing ends for it.
    void drop_b(Outbox& out, UnitId id, Unit& u);
    Outbox tune_b(UnitId id, std::string_view freq);
    // A channel that has just become monitored: the transmission under way, if any.
    void announce_monitored(Outbox& out, const Unit& u, int khz);
    void end_tx(Outbox& out, Air& air, std::string_view reason);
    void rebuild_listeners(Air& air);
    void log(const std::string& line) const;

    ChannelPlan plan_;
    const Clock& clock_;
    HubOptions opts_;
    Logger log_;

    mutable std::mutex mu_;
    // guarded by mu_
    UnitId next_id_ = 1;
    std::unordered_map<UnitId, Unit> units_;
    std::unordered_map<int, Air> air_;
};

} // namespace orvane::dispatch
