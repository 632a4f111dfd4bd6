// libFuzzer target: drives the radio hub with arbitrary text and binary
// messages from three units, plus the request-text parsers, and checks that
// everything the hub sends is well formed, nobody hears their own audio, and a unit
// that was never welcomed to the dual extension never hears of radio B.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel_plan.hpp"
#include "core/protocol.hpp"
#include "core/radio_hub.hpp"
#include "core/updates.hpp"
#include "server/http_util.hpp"

using namespace orvane::dispatch;

namespace {

struct Probe : Peer {
    UnitId id = 0;
    std::string user;
    bool welcomed = false; // since it last joined
    void send_text(std::shared_ptr<const std::string> text) override {
        auto j = nlohmann::json::parse(*text, nullptr, false);
        if (!j.is_object() || !j["type"].is_string()) std::abort();
        if (j["type"] == "welcome") welcomed = true;
        const auto d = j.find("data");
        if (d != j.end() && d->is_object() && d->contains("radio")) {
            if (!welcomed || (*d)["radio"] != "b") std::abort();
        }
    }
    void send_binary(std::shared_ptr<const std::string> frame) override {
        if (!frame->empty() && static_cast<std::uint8_t>((*frame)[0]) == kScanFrameType) {
            // A monitored channel's frame: the channel, then a relayable frame's body; never
            // the secure channel to a unit not cleared for it.
            if (frame->size() <= kScanHeaderBytes) std::abort();
            std::uint32_t khz = 0;
            for (int i = 1; i <= 4; ++i)
                khz = (khz << 8) | static_cast<std::uint8_t>((*frame)[static_cast<std::size_t>(i)]);
            if (khz == 463500 && user != "u0") std::abort();
            if (!is_audio_frame("\x01" + frame->substr(5))) std::abort();
        } else if (!is_audio_frame(*frame)) {
            std::abort();
        }
        if (frame->find(self_marker()) != std::string::npos) std::abort(); // own audio came back
    }
    std::string self_marker() const { return "unit" + std::to_string(id) + "!"; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    (void)parse_freq(all);
    (void)parse_version(all);
    (void)safe_segment(all);
    (void)percent_decode(all);
    (void)parse_pairs(all);
    (void)cookie_value(all, "orvane_session");
    (void)parse_client_message(all);

    ManualClock clock;
    ChannelPlan plan = ChannelPlan::from_json(nlohmann::json::parse(
        R"([{"freq_khz":460500,"label":"A"},{"freq_khz":460125,"label":"B"},
            {"freq_khz":463500,"label":"S","secure":true,"authorized":["u0"]}])"));
    RadioHub hub(std::move(plan), clock);
    std::vector<std::shared_ptr<Probe>> units;
    for (int i = 0; i < 3; ++i) {
        auto p = std::make_shared<Probe>();
        p->user = "u" + std::to_string(i);
        p->id = hub.join(p, UnitInfo{p->user, "C" + std::to_string(i)});
        units.push_back(p);
    }
    std::size_t pos = 0;
    while (pos + 3 <= size) {
        const std::uint8_t op = data[pos];
        const std::size_t len = std::min<std::size_t>((data[pos + 1] << 8) | data[pos + 2], size - pos - 3);
        std::string payload(all.substr(pos + 3, len));
        pos += 3 + len;
        Probe& u = *units[op % 3];
        switch ((op >> 2) % 4) {
        case 0:
            hub.on_text(u.id, payload).deliver();
            break;
        case 1: {
            // Mark the payload with its sender so echoes can be recognised.
            std::string frame =
                payload.size() >= 5 ? payload.substr(0, 5) + u.self_marker() + payload.substr(5) : payload;
            hub.on_binary(u.id, std::make_shared<const std::string>(std::move(frame))).deliver();
            break;
        }
        case 2:
            clock.advance(static_cast<Millis>(op) * 500);
            hub.tick().deliver();
            break;
        default:
            hub.leave(u.id).deliver();
            u.welcomed = false;
            u.id = hub.join(units[op % 3], UnitInfo{"u" + std::to_string(op % 3), "C"});
            break;
        }
    }
    for (auto& u : units) hub.leave(u->id).deliver();
    return 0;
}
