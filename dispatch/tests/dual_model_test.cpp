// Floor control with two radios per unit, against a model: random orders of hello,
// tune, tx_start, tx_stop, time-out and reconnect for two units with two radios each,
// checking every floor answer, the floor flag, and who hears each talker's frame and how.
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/channel_plan.hpp"
#include "core/protocol.hpp"
#include "core/radio_hub.hpp"

using namespace orvane::dispatch;
using nlohmann::json;

namespace {

constexpr std::array<int, 3> kChannels = {460500, 460125, 463500}; // the last secure, u0 only

// Stands in for a radio's connection and records what the hub sends it. Texts are kept parsed, so
// comparisons do not depend on key order or spacing.
struct Probe : Peer {
    std::vector<json> texts;
    std::vector<std::string> frames;
    void send_text(std::shared_ptr<const std::string> text) override { texts.push_back(json::parse(*text)); }
    void send_binary(std::shared_ptr<const std::string> frame) override { frames.push_back(*frame); }
};

// What the test believes about one unit. Channels are in kHz and 0 means off; floor holds the
// channel being talked on, not the radio, which is enough because A and B never share a channel
// other than 0.
struct Model {
    bool dual = false;
    int a = 0, b = 0;
    int floor = 0;
};

// Mirrors the plan given to the hub below, where 463500 is secure and authorizes u0 alone. The two
// must be changed together.
bool admits(int khz, int unit) { return khz != 463500 || unit == 0; }

json with_radio(json m, bool b) {
    if (b) m["data"]["radio"] = "b";
    return m;
}

} // namespace

TEST(DualModel, AtMostOneFloorPerUnitAndOneTalkerPerChannelUnderRandomOrders) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The standard fixes the output of mt19937, so the seed and step in a failure's trace lead
        // back to the same sequence of operations.
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        ManualClock clock;
        RadioHub hub(ChannelPlan::from_json(json::parse(
                         R"([{"freq_khz":460500,"label":"P"},{"freq_khz":460125,"label":"T"},
                             {"freq_khz":463500,"label":"S","secure":true,"authorized":["u0"]}])")),
                     clock);
        std::array<std::shared_ptr<Probe>, 2> probe;
        std::array<UnitId, 2> id{};
        std::array<Model, 2> model;
        std::array<bool, 2> ever_welcomed{};
        // Also used for a reconnect: the unit keeps its name but gets a new peer and id, and
        // starts untuned, without a floor and without the extension.
        auto join = [&](int i) {
            probe[i] = std::make_shared<Probe>();
            id[i] = hub.join(probe[i], UnitInfo{"u" + std::to_string(i), "C" + std::to_string(i)});
            model[i] = {};
            ever_welcomed[i] = false;
        };
        join(0);
        join(1);
        auto send = [&](int i, const json& m) { hub.on_text(id[i], m.dump()).deliver(); };
        // The test for 0 matters because a floor of 0 means none; without it a unit that holds
        // nothing would count as the holder of channel 0.
        auto holder = [&](int khz) {
            for (int j = 0; j < 2; ++j)
                if (khz && model[j].floor == khz) return j;
            return -1;
        };

        for (int step = 0; step < 250; ++step) {
            const int i = pick(2);
            Model& m = model[i];
            const int op = pick(9);
            SCOPED_TRACE("step " + std::to_string(step) + " unit " + std::to_string(i) + " op " + std::to_string(op));
            // Emptied at each step so that the checks below see only what this operation caused.
            for (auto& p : probe) p->texts.clear(), p->frames.clear();
            std::optional<json> expect_floor_answer;
            switch (op) {
            case 0:
                send(i, {{"type", "hello"}, {"data", {{"extensions", {"dual"}}}}});
                m.dual = true;
                ever_welcomed[i] = true;
                break;
            case 1: {
                const int khz = kChannels[static_cast<std::size_t>(pick(3))];
                send(i, {{"type", "tune"}, {"data", {{"freq", std::to_string(khz)}}}});
                // A takes over B's channel, which switches B off and drops a floor held there.
                // With a=460500, b=460125 and floor=460125, tuning A to 460125 leaves a=460125,
                // b=0 and floor=0.
                if (m.b == khz) {
                    if (m.floor == m.b) m.floor = 0;
                    m.b = 0;
                    ASSERT_FALSE(probe[i]->texts.empty());
                    EXPECT_TRUE(std::ranges::find(probe[i]->texts, with_radio(json::parse(
                                    R"({"type":"tuned","data":{"freq":null,"freq_khz":null}})"), true)) !=
                                probe[i]->texts.end())
                        << "B is switched off and the radio told";
                }
                // Moving A away gives up A's floor, but tuning it to the channel it is already on
                // keeps the floor.
                if (m.floor == m.a && m.a != khz) m.floor = 0;
                m.a = khz;
                break;
            }
            case 2: {
                const int which = pick(4);
                // Index 3 stands for switching B off, sent as a null freq and modelled as 0.
                const int khz = which == 3 ? 0 : kChannels[static_cast<std::size_t>(which)];
                send(i, {{"type", "tune"},
                         {"data", {{"radio", "b"}, {"freq", khz ? json(std::to_string(khz)) : json(nullptr)}}}});
                // Without a hello first, the hub is expected to ignore messages for B, so the
                // model stays as it was.
                if (!m.dual) break;
                // A refused tune leaves B on its old channel, along with any floor it holds there.
                if (khz && khz == m.a) {
                    EXPECT_EQ(probe[i]->texts.back(),
                              with_radio(json{{"type", "tune_rejected"}, {"data", {{"reason", "SAME CHANNEL"}}}}, true));
                    break;
                }
                if (m.floor && m.floor == m.b && m.b != khz) m.floor = 0;
                m.b = khz;
                break;
            }
            case 3:
            case 4: {
                const bool b = op == 4;
                send(i, {{"type", "tx_start"}, {"data", b ? json{{"radio", "b"}} : json::object()}});
                if (b && !m.dual) break;
                const int khz = b ? m.b : m.a;
                auto denied = [&](const char* reason) {
                    return with_radio(json{{"type", "tx_denied"}, {"data", {{"reason", reason}}}}, b);
                };
                // The order of these tests is the expected precedence of refusals. If A holds
                // 460500 and B is off, keying B must answer other_radio, not not_tuned. Only the
                // other unit makes a channel busy, so keying again on a channel the unit already
                // holds is granted again.
                if (m.floor && m.floor != khz) expect_floor_answer = denied("other_radio");
                else if (!khz) expect_floor_answer = denied("not_tuned");
                else if (!admits(khz, i)) expect_floor_answer = denied("no_access");
                else if (holder(khz) == 1 - i) expect_floor_answer = denied("busy");
                else {
                    expect_floor_answer = with_radio(json{{"type", "tx_granted"}, {"data", json::object()}}, b);
                    m.floor = khz;
                }
                break;
            }
            case 5:
            case 6: {
                const bool b = op == 6;
                send(i, {{"type", "tx_stop"}, {"data", b ? json{{"radio", "b"}} : json::object()}});
                if (b && !m.dual) break;
                const int khz = b ? m.b : m.a;
                // Releasing a radio that does not hold the floor changes nothing, even while the
                // unit's other radio is talking.
                if (khz && m.floor == khz) m.floor = 0;
                break;
            }
            case 7:
                // Leaving while talking must free the floor, which join reflects by resetting the
                // model.
                hub.leave(id[i]).deliver();
                join(i);
                break;
            default:
                // The clock moves only in this operation, so a floor cannot time out during
                // another one. Whatever is held by now has lasted at least 45'000 and must end for
                // both units.
                clock.advance(45'000);
                hub.tick().deliver();
                model[0].floor = model[1].floor = 0;
                break;
            }

            if (expect_floor_answer) {
                auto& t = probe[i]->texts;
                // Other texts may surround the floor answer, so it is searched for by type.
                auto it = std::ranges::find_if(
                    t, [](const json& j) { return j["type"] == "tx_granted" || j["type"] == "tx_denied"; });
                ASSERT_NE(it, t.end());
                EXPECT_EQ(*it, *expect_floor_answer);
            }
            ASSERT_NE(model[0].floor && model[0].floor == model[1].floor, true) << "one talker per channel";
            for (int j = 0; j < 2; ++j) {
                EXPECT_EQ(hub.floor_flag(id[j])->load(), model[j].floor != 0) << "floor flag of unit " << j;
                if (ever_welcomed[j]) continue;
                // A radio that never asked sees the base protocol only.
                for (const auto& t : probe[j]->texts)
                    EXPECT_FALSE(t.contains("data") && t["data"].contains("radio")) << t.dump();
            }

            // Each floor holder's frame reaches exactly those who hear its channel, in their form.
            for (int j = 0; j < 2; ++j) {
                // Both units are checked in turn, so the frames of the first talker must not count
                // against the second.
                for (auto& p : probe) p->frames.clear();
                if (!model[j].floor) continue;
                const int ch = model[j].floor;
                const auto frame = make_audio_frame(static_cast<std::uint32_t>(step), "u" + std::to_string(j));
                hub.on_binary(id[j], std::make_shared<const std::string>(frame)).deliver();
                EXPECT_TRUE(probe[j]->frames.empty()) << "never back to the talker";
                const Model& o = model[1 - j];
                std::vector<std::string> expected;
                // Home form wins over radio B's form, and at most one copy is expected. A listener
                // without access expects none: when u0 talks on 463500 and u1 is tuned there, the
                // list stays empty.
                if (admits(ch, 1 - j) && o.a == ch) expected.push_back(frame);
                else if (admits(ch, 1 - j) && o.b == ch) expected.push_back(make_scan_frame(ch, frame));
                EXPECT_EQ(probe[1 - j]->frames, expected) << "listener of unit " << j << "'s frame on " << ch;
            }
        }
    }
}
