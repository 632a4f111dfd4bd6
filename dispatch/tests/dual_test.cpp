// The dual extension over real sockets: negotiation, radio B's channel, floor control
// with two radios per unit, access, emergencies, and what radios that never ask see.
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "client.hpp"
#include "core/protocol.hpp"
#include "service.hpp"

using namespace orvane::testing;
using nlohmann::json;
using orvane::dispatch::make_audio_frame;

namespace {
constexpr int kPh1 = 460500;  // PH1 COMM
constexpr int kTac = 460125;  // ODNR TAC
constexpr int kOshp = 461125; // PH3 OSHP
constexpr int kSec = 463500;  // SWAT SEC, demo only

// Tune requests carry the frequency as bare kHz digits, such as 460500, while the service's
// answers write it as 460.500.
std::string khz(int f) { return std::to_string(f); }

// Marks message data as belonging to radio B, the one difference between many of A's and B's
// messages.
json b(json data) {
    data["radio"] = "b";
    return data;
}

// Negotiates the extension, which has to happen before messages for radio B have an effect. Events
// queued before the welcome are dropped.
bool welcome(WsClient& c) {
    c.send_json(msg("hello", {{"extensions", {"dual"}}}));
    auto e = c.next_of("welcome");
    return e.kind == WsEvent::text && e.json()["data"] == json({{"extensions", {"dual"}}});
}
// B's answer to a tune: `tuned` or `tune_rejected`.
json tune_b(WsClient& c, const std::optional<int>& freq) {
    // No frequency is sent as null, which switches B off. The very next event is taken as the
    // answer, so the queue must be empty beforehand; a timeout or a non-text event gives a null
    // value.
    c.send_json(msg("tune", {{"radio", "b"}, {"freq", freq ? json(khz(*freq)) : json(nullptr)}}));
    auto e = c.next();
    return e.kind == WsEvent::text ? e.json() : json();
}
json tx_start(WsClient& c, char radio, bool emergency = false) {
    json d = {{"emergency", emergency}};
    if (radio == 'b') d["radio"] = "b";
    c.send_json(msg("tx_start", d));
    // Passes over texts such as a tx_begin or an earlier tx_end until the floor answer comes. A
    // binary frame, a closed socket or a timeout ends the search with a null value, so queued
    // audio has to be read first.
    while (true) {
        auto e = c.next();
        if (e.kind != WsEvent::text) return json();
        if (e.type() == "tx_granted" || e.type() == "tx_denied") return e.json();
    }
}
// For radio A the data is null, which msg leaves out, so the message is the bare base protocol
// form.
void tx_stop(WsClient& c, char radio) { c.send_json(msg("tx_stop", radio == 'b' ? json{{"radio", "b"}} : json())); }

// Builds the expected bytes by hand: 0x02, the kHz value as four big-endian bytes, then the audio
// frame without its first byte. For 460125, which is 0x0007055D, the frame starts 02 00 07 05 5D
// and is four bytes longer than the audio frame.
std::string scan_frame(int freq, const std::string& audio) {
    std::string f(1, '\x02');
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((static_cast<std::uint32_t>(freq) >> s) & 0xff));
    return f + audio.substr(1);
}

// Everything a socket receives until it has been quiet for a while, in order.
std::vector<std::pair<WsEvent::Kind, std::string>> drain(WsClient& c) {
    std::vector<std::pair<WsEvent::Kind, std::string>> got;
    // Each event restarts the 400 ms wait. A closed event is recorded too, with its error text as
    // the data.
    for (auto e = c.next(400ms); e.kind != WsEvent::timeout; e = c.next(400ms)) got.emplace_back(e.kind, e.data);
    return got;
}
} // namespace

// ALPHA-1 and BRAVO-2 have two radios each, crossed over PH1 COMM and ODNR TAC;
// CHARLIE-3 is an old radio on PH1 COMM, DELTA-4 an old one on PH3 OSHP.
struct Crossed {
    // Channels are in kHz, with b at 0 for a unit without a second radio. The client sits behind a
    // pointer because it owns a mutex and cannot be moved, while the unit itself is moved into the
    // map.
    struct Unit {
        std::unique_ptr<WsClient> ws;
        int a = 0, b = 0;
        bool dual = false;
    };
    Crossed() {
        add("alice", "ALPHA-1", kPh1, kTac);
        add("bob", "BRAVO-2", kTac, kPh1);
        add("carol", "CHARLIE-3", kPh1, 0);
        add("dana", "DELTA-4", kOshp, 0);
    }
    // A separate void function because gtest's ASSERT macros return from where they stand, which a
    // constructor does not allow. A unit that fails here is not stored, so a later ws() for it
    // throws.
    void add(const std::string& user, const std::string& callsign, int a, int bfreq) {
        Unit u{std::make_unique<WsClient>(svc.port, svc.device_token(user, callsign)), a, bfreq, bfreq != 0};
        ASSERT_FALSE(tune(*u.ws, khz(a)).is_null());
        if (u.dual) {
            // The welcome comes before B is tuned, since the service ignores B's messages on a
            // socket that has not negotiated.
            ASSERT_TRUE(welcome(*u.ws));
            ASSERT_EQ(tune_b(*u.ws, bfreq)["data"]["freq_khz"], bfreq);
        }
        units[callsign] = std::move(u);
    }
    WsClient& ws(const std::string& callsign) { return *units.at(callsign).ws; }
    // Declared before the units so that it is destroyed after them: the clients disconnect while
    // the service is still running.
    LiveService svc;
    std::map<std::string, Unit> units;
};
// The scene is a plain struct beneath the fixture, so that a test can also build several of them
// itself, as the one for endings does.
class Dual : public ::testing::Test, protected Crossed {};

TEST_F(Dual, EachRadioTransmitsToExactlyThoseWhoHearItsChannelInTheirForm) {
    struct Case {
        std::string talker;
        char radio;
    };
    // On ALPHA-1's A, which is PH1 COMM, BRAVO-2 hears the talker on its B and CHARLIE-3 on its
    // home channel. On ALPHA-1's B, which is ODNR TAC, only BRAVO-2 hears it, on its A. DELTA-4
    // hears neither.
    for (const Case& c : {Case{"ALPHA-1", 'a'}, Case{"ALPHA-1", 'b'}, Case{"BRAVO-2", 'a'}, Case{"BRAVO-2", 'b'}}) {
        SCOPED_TRACE(c.talker + " on radio " + c.radio);
        Unit& t = units.at(c.talker);
        const int ch = c.radio == 'b' ? t.b : t.a;
        auto granted = tx_start(*t.ws, c.radio);
        EXPECT_EQ(granted, c.radio == 'b' ? msg("tx_granted", b(json::object())) : msg("tx_granted", json::object()));

        const auto frame = make_audio_frame(11, "opus-" + c.talker + c.radio);
        t.ws->send_binary(frame);
        tx_stop(*t.ws, c.radio);
        // The talker's own end; a B transmission's names its radio and channel.
        json end = {{"reason", "stop"}};
        if (c.radio == 'b') end = b({{"reason", "stop"}, {"freq", orvane::dispatch::format_khz(ch)}, {"freq_khz", ch}});
        // Reading the talker's end also empties its queue, so that it can be a listener in the
        // next case.
        EXPECT_EQ(t.ws->next_of("tx_end").json()["data"], end);

        for (auto& [name, u] : units) {
            if (name == c.talker) continue;
            SCOPED_TRACE("listener " + name);
            // Every listener is drained, even one that should hear nothing, so stray messages are
            // caught and do not leak into the next case.
            auto got = drain(*u.ws);
            if (u.a != ch && u.b != ch) {
                EXPECT_TRUE(got.empty()) << "hears nothing of another channel";
                continue;
            }
            // One tx_begin, one frame and one tx_end, in that order. A second copy through another
            // route would raise the count.
            ASSERT_EQ(got.size(), 3u);
            const bool on_b = u.b == ch;
            json begin = {{"callsign", c.talker}, {"emergency", false}};
            json stop = {{"reason", "stop"}};
            if (on_b) {
                begin = b({{"callsign", c.talker}, {"emergency", false}, {"freq", orvane::dispatch::format_khz(ch)},
                           {"freq_khz", ch}});
                stop = b({{"reason", "stop"}, {"freq", orvane::dispatch::format_khz(ch)}, {"freq_khz", ch}});
            }
            EXPECT_EQ(json::parse(got[0].second), msg("tx_begin", begin));
            EXPECT_EQ(got[1].first, WsEvent::binary);
            // Radio B's audio carries its channel in the frame, while a home listener gets the
            // talker's bytes unchanged.
            EXPECT_EQ(got[1].second, on_b ? scan_frame(ch, frame) : frame);
            EXPECT_EQ(json::parse(got[2].second), msg("tx_end", stop));
        }
    }
}

TEST_F(Dual, FloorRulesApplyToRadioBAndAUnitHoldsOneFloor) {
    WsClient& alpha = ws("ALPHA-1");
    WsClient& bravo = ws("BRAVO-2");
    // Busy: BRAVO-2 holds ODNR TAC from its A; ALPHA-1's B is on it.
    ASSERT_EQ(tx_start(bravo, 'a')["type"], "tx_granted");
    // A refusal for radio B names it, so the unit knows which of its two radios was denied.
    EXPECT_EQ(tx_start(alpha, 'b'), msg("tx_denied", b({{"reason", "busy"}})));
    // One floor per unit, both ways; the denied radio is named, A's as in the base protocol.
    EXPECT_EQ(tx_start(bravo, 'b'), msg("tx_denied", b({{"reason", "other_radio"}})));
    // The stop is not waited for: messages on one socket are handled in order, and the tx_start
    // that follows skips the tx_end it causes.
    tx_stop(bravo, 'a');
    ASSERT_EQ(tx_start(bravo, 'b')["type"], "tx_granted") << "after A ends, B may key";
    EXPECT_EQ(tx_start(bravo, 'a'), msg("tx_denied", {{"reason", "other_radio"}}));
    // Its upstream frames go to the channel whose floor it holds (PH1 COMM), not its A's.
    drain(alpha);
    // Earlier tx_begin and tx_end messages must be out of the way, because the checks below expect
    // the very next event to be the frame.
    drain(ws("CHARLIE-3"));
    const auto frame = make_audio_frame(5, "from-b");
    bravo.send_binary(frame);
    EXPECT_EQ(ws("CHARLIE-3").next().data, frame);
    EXPECT_EQ(alpha.next().data, frame) << "ALPHA-1 hears PH1 COMM on its A";
    EXPECT_TRUE(alpha.quiet_for(200ms)) << "and nothing on its B (ODNR TAC), where BRAVO-2's A is";
    tx_stop(bravo, 'b');
    // The end of A's earlier transmission was already passed over while waiting for B's grant, so
    // this one is B's.
    EXPECT_EQ(bravo.next_of("tx_end").json()["data"]["radio"], "b");
    EXPECT_EQ(tx_start(bravo, 'a')["type"], "tx_granted");
}

TEST_F(Dual, SecureChannelOnRadioBFollowsTheAccessList) {
    WsClient& alpha = ws("ALPHA-1");
    // Tuning to a secure channel succeeds without access. The answer only says authorized is
    // false, and the refusal comes when the radio keys.
    auto tuned = tune_b(alpha, kSec);
    EXPECT_EQ(tuned, msg("tuned", b({{"freq", "463.500"},
                                     {"freq_khz", kSec},
                                     {"label", "SWAT SEC"},
                                     {"secure", true},
                                     {"authorized", false}})));
    EXPECT_EQ(tx_start(alpha, 'b'), msg("tx_denied", b({{"reason", "no_access"}})));

    WsClient cleared(svc.port, svc.device_token("demo", "UNIT-7"));
    ASSERT_TRUE(welcome(cleared));
    // B can be tuned although this unit's A never was.
    EXPECT_EQ(tune_b(cleared, kSec)["data"]["authorized"], true);
    ASSERT_EQ(tx_start(cleared, 'b')["type"], "tx_granted");
    cleared.send_binary(make_audio_frame(0, "secret"));
    tx_stop(cleared, 'b');
    // An unauthorized radio tuned to the channel is not even told that someone is talking there.
    EXPECT_TRUE(alpha.quiet_for(300ms)) << "no tx_begin, no frame, no tx_end";
}

TEST_F(Dual, AChannelIsHeardOnce) {
    WsClient& alpha = ws("ALPHA-1");
    WsClient& bravo = ws("BRAVO-2");
    // The refused tune leaves B on ODNR TAC, which the following steps rely on.
    EXPECT_EQ(tune_b(alpha, kPh1), msg("tune_rejected", b({{"reason", "SAME CHANNEL"}}))) << "A's home is not B's";

    // B's channel on the scan list is heard as B's only.
    alpha.send_json(msg("scan", {{"channels", {khz(kTac), khz(kOshp)}}}));
    ASSERT_EQ(alpha.next_of("scan_set").json()["data"]["channels"].size(), 2u);
    ASSERT_EQ(tx_start(bravo, 'a')["type"], "tx_granted");
    const auto frame = make_audio_frame(1, "tac");
    bravo.send_binary(frame);
    auto heard = drain(alpha);
    // The channel is reachable both as B's and through the scan list. Both would deliver the audio
    // in the same frame form, so the count shows that it came once and the radio field in tx_begin
    // shows which route won.
    ASSERT_EQ(heard.size(), 2u) << "one tx_begin, one frame";
    EXPECT_EQ(json::parse(heard[0].second)["data"]["radio"], "b");
    EXPECT_EQ(heard[1].second, scan_frame(kTac, frame));

    // A tunes onto B's channel mid-transmission: B is switched off first, then A hears it as home.
    alpha.send_json(msg("tune", {{"freq", khz(kTac)}}));
    // The order is part of the protocol: B's reception ends, B is reported off, A is reported
    // tuned, and only then does the transmission still under way begin again as A's.
    EXPECT_EQ(alpha.next().json(),
              msg("tx_end", b({{"reason", "retune"}, {"freq", "460.125"}, {"freq_khz", kTac}})));
    EXPECT_EQ(alpha.next().json(), msg("tuned", b({{"freq", nullptr}, {"freq_khz", nullptr}})));
    EXPECT_EQ(alpha.next().json()["data"]["freq_khz"], kTac) << "A's tuned";
    EXPECT_EQ(alpha.next().json(), msg("tx_begin", {{"callsign", "BRAVO-2"}, {"emergency", false}}));
    bravo.send_binary(frame);
    EXPECT_EQ(alpha.next().data, frame);
    EXPECT_TRUE(alpha.quiet_for(200ms)) << "not twice";

    // B taking a monitored channel mid-transmission: the monitored form ends, B's begins;
    // switched off again, the channel is monitored at once.
    ASSERT_FALSE(tune(alpha, khz(kPh1)).is_null());
    // BRAVO-2 has kept the floor since the start of its transmission, and ODNR TAC is still on the
    // scan list, so leaving it as home can announce the talker once more. That has to be read
    // before the next order is checked.
    drain(alpha);
    // Sent directly and not through tune_b, because the first event here is the end of the
    // monitored form and not the answer to the tune.
    alpha.send_json(msg("tune", {{"radio", "b"}, {"freq", khz(kTac)}}));
    EXPECT_EQ(alpha.next().json(), msg("tx_end", {{"reason", "retune"}, {"freq", "460.125"}, {"freq_khz", kTac}}));
    EXPECT_EQ(alpha.next().json()["data"]["radio"], "b");
    EXPECT_EQ(alpha.next().json(), msg("tx_begin", b({{"callsign", "BRAVO-2"},
                                                      {"emergency", false},
                                                      {"freq", "460.125"},
                                                      {"freq_khz", kTac}})));
    // This time no tx_end precedes the answer, as tune_b returns the very next event. The
    // transmission then goes on in its monitored form, without a radio field.
    EXPECT_EQ(tune_b(alpha, std::nullopt), msg("tuned", b({{"freq", nullptr}, {"freq_khz", nullptr}})));
    EXPECT_EQ(alpha.next().json(), msg("tx_begin", {{"callsign", "BRAVO-2"},
                                                    {"emergency", false},
                                                    {"freq", "460.125"},
                                                    {"freq_khz", kTac}}))
        << "monitored again";
    // The same frame arrives in scan form again, and the quiet wait after it rules out a second
    // copy.
    bravo.send_binary(frame);
    EXPECT_EQ(alpha.next().data, scan_frame(kTac, frame));
    EXPECT_TRUE(alpha.quiet_for(200ms));
}

// However B's transmission ends, its talker and listeners are told, B's side with `radio`.
TEST(DualEnds, EveryWayARadioBTransmissionEnds) {
    // Each case pairs a way of ending ALPHA-1's transmission on B with the reason that both sides
    // must be given.
    struct Case {
        const char* name;
        const char* reason;
        std::function<void(Crossed&)> end;
    };
    const std::vector<Case> cases = {
        {"tx_stop", "stop", [](Crossed& d) { tx_stop(d.ws("ALPHA-1"), 'b'); }},
        {"time-out", "timeout", [](Crossed& d) { d.svc.clock.advance(45'000); }},
        {"B retuned", "retune", [](Crossed& d) { d.ws("ALPHA-1").send_json(msg("tune", {{"radio", "b"}, {"freq", "461125"}})); }},
        {"B off", "retune", [](Crossed& d) { d.ws("ALPHA-1").send_json(msg("tune", {{"radio", "b"}, {"freq", nullptr}})); }},
        {"A onto B's channel", "retune", [](Crossed& d) { d.ws("ALPHA-1").send_json(msg("tune", {{"freq", "460125"}})); }},
        {"disconnect", "disconnect", [](Crossed& d) { d.ws("ALPHA-1").close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service and new units for each case, since an ending can leave a closed socket, a
        // moved clock or changed channels behind.
        Crossed scene;
        WsClient& alpha = scene.ws("ALPHA-1");
        WsClient& bravo = scene.ws("BRAVO-2");
        ASSERT_EQ(tx_start(alpha, 'b')["type"], "tx_granted");
        ASSERT_EQ(bravo.next_of("tx_begin").json()["data"]["callsign"], "ALPHA-1");
        c.end(scene);
        // BRAVO-2 hears ODNR TAC as its home channel, so its tx_end holds the reason alone,
        // without radio or frequency, although the talker used its B.
        EXPECT_EQ(bravo.next_of("tx_end").json()["data"], json({{"reason", c.reason}})) << "BRAVO-2 hears it on A";
        // After a disconnect the talker has no socket left to be told on or to send from. The
        // conversion to std::string makes this compare the text and not the pointers.
        if (std::string(c.reason) != "disconnect") {
            // The frequency is that of the transmission that ended, even when B has just been
            // moved to 461125 or switched off.
            EXPECT_EQ(alpha.next_of("tx_end").json()["data"],
                      b({{"reason", c.reason}, {"freq", "460.125"}, {"freq_khz", kTac}}));
            alpha.send_binary(make_audio_frame(9, "late"));
        }
        // Silence here also shows that the end was announced once. The grant after it proves that
        // the channel's floor was really released.
        EXPECT_TRUE(bravo.quiet_for(200ms)) << "the floor is free and late frames go nowhere";
        EXPECT_EQ(tx_start(bravo, 'a')["type"], "tx_granted");
    }
}

TEST_F(Dual, EmergencyOnRadioB) {
    WsClient& alpha = ws("ALPHA-1");
    WsClient& bravo = ws("BRAVO-2");
    alpha.send_json(msg("emergency", {{"active", true}, {"radio", "b"}}));
    // With B tuned, the alarm reaches its channel; compare the last check of this test, where B is
    // off and the scope shrinks to the unit.
    EXPECT_EQ(alpha.next().json(), msg("emergency_ack", b({{"cad", true}, {"scope", "channel"}})));
    ASSERT_EQ(tx_start(alpha, 'b')["type"], "tx_granted");
    // The tx_start before this carried emergency as false, so the flag listeners see comes from
    // the alarm raised earlier and not from the key-up itself.
    EXPECT_EQ(bravo.next_of("tx_begin").json()["data"]["emergency"], true);
    tx_stop(alpha, 'b');
    ASSERT_EQ(bravo.next_of("tx_end").kind, WsEvent::text);
    // Both ends are read so that the silence expected after clearing the alarm is not broken by
    // leftovers.
    ASSERT_EQ(alpha.next_of("tx_end").kind, WsEvent::text);

    alpha.send_json(msg("emergency", {{"active", false}, {"radio", "b"}}));
    EXPECT_TRUE(alpha.quiet_for(200ms)) << "clearing is not answered";
    ASSERT_EQ(tx_start(alpha, 'b')["type"], "tx_granted");
    // Clearing gets no answer of its own, so the next transmission's flag is the proof that it
    // took effect.
    EXPECT_EQ(bravo.next_of("tx_begin").json()["data"]["emergency"], false);
    tx_stop(alpha, 'b');
    ASSERT_EQ(alpha.next_of("tx_end").kind, WsEvent::text);

    EXPECT_EQ(tune_b(alpha, std::nullopt)["data"]["radio"], "b");
    drain(alpha);
    alpha.send_json(msg("emergency", {{"active", true}, {"radio", "b"}}));
    EXPECT_EQ(alpha.next().json(), msg("emergency_ack", b({{"cad", true}, {"scope", "unit"}}))) << "B is off";
}

// What an old radio on PH1 COMM receives while dual radios talk there from their B is, byte
// for byte, what it receives when the same units talk there from radios without the extension.
TEST(DualOldRadio, SeesTheSameBytesAsBesideRadiosWithoutTheExtension) {
    // Plays one script twice, talking from B when dual and from A otherwise, and returns all that
    // the old radio received. Only the side of the talkers may differ between the two runs.
    auto capture = [](bool dual) {
        LiveService svc;
        WsClient old(svc.port, svc.device_token("carol", "CHARLIE-3"));
        WsClient alpha(svc.port, svc.device_token("alice", "ALPHA-1"));
        WsClient bravo(svc.port, svc.device_token("bob", "BRAVO-2"));
        // The answer is deliberately left in the queue, so that it becomes the first entry of the
        // capture.
        old.send_json(msg("tune", {{"freq", "460500"}}));
        const char radio = dual ? 'b' : 'a';
        for (WsClient* u : {&alpha, &bravo}) {
            if (dual) {
                // EXPECT is used in place of ASSERT because this lambda returns a value, and
                // gtest's ASSERT macros need a void function.
                EXPECT_TRUE(welcome(*u));
                // Dual units park A on another channel, so that they reach PH1 COMM through B
                // alone.
                EXPECT_FALSE(tune(*u, "461125").is_null());
                EXPECT_EQ(tune_b(*u, kPh1)["data"]["freq_khz"], kPh1);
            } else {
                EXPECT_FALSE(tune(*u, "460500").is_null());
            }
        }
        EXPECT_EQ(tx_start(alpha, radio)["type"], "tx_granted");
        for (std::uint32_t i = 0; i < 5; ++i) alpha.send_binary(make_audio_frame(i, "alpha-" + std::to_string(i)));
        if (dual) {
            // Noise only dual radios make: refusals, B moving about, B's emergency.
            EXPECT_EQ(tune_b(bravo, 461125)["type"], "tune_rejected");
            EXPECT_EQ(tx_start(bravo, 'b')["data"]["reason"], "busy");
            EXPECT_EQ(tx_start(alpha, 'a')["data"]["reason"], "other_radio");
        }
        tx_stop(alpha, radio);
        EXPECT_EQ(alpha.next_of("tx_end").kind, WsEvent::text);
        bravo.send_json(msg("emergency", dual ? json{{"active", true}, {"radio", "b"}} : json{{"active", true}}));
        // Waiting by type also throws away ALPHA-1's frames still queued at BRAVO-2. Left there,
        // they would make the next tx_start give up with a null value.
        EXPECT_EQ(bravo.next_of("emergency_ack").kind, WsEvent::text);
        EXPECT_EQ(tx_start(bravo, radio)["type"], "tx_granted");
        for (std::uint32_t i = 0; i < 3; ++i) bravo.send_binary(make_audio_frame(i, "bravo-" + std::to_string(i)));
        if (dual) {
            EXPECT_EQ(tune_b(alpha, 460125)["data"]["freq_khz"], 460125);
            EXPECT_EQ(tune_b(alpha, kPh1)["data"]["freq_khz"], kPh1);
        }
        // Closes while BRAVO-2 holds the floor, so its transmission ends through the lost
        // connection and not through a tx_stop.
        bravo.close();
        return drain(old);
    };
    const auto plain = capture(false);
    ASSERT_EQ(plain.size(), 1u + 5 + 1 + 1 + 3 + 1) << "tuned, 5 frames, tx_end, tx_begin, 3 frames, tx_end";
    EXPECT_EQ(capture(true), plain);
}

// Radio B's messages do nothing on a socket without `welcome`: before the radio's hello, and
// on a service started without the extension, which never welcomes.
TEST(DualNotNegotiated, RadioBMessagesDoNothing) {
    for (const bool offered : {true, false}) {
        SCOPED_TRACE(offered ? "service with the extension, radio that never asked" : "service with --no-dual");
        // The callback changes the server's options, so one loop covers a service that offers the
        // extension and one that does not.
        LiveService svc([offered](orvane::dispatch::ServerOptions& o) { o.dual = offered; });
        WsClient unit(svc.port, svc.device_token("alice", "ALPHA-1"));
        WsClient other(svc.port, svc.device_token("bob", "BRAVO-2"));
        ASSERT_FALSE(tune(other, "460500").is_null());
        if (!offered) {
            // Only the second service gets a hello. On the first, staying silent is exactly what
            // leaves the extension off.
            unit.send_json(msg("hello", {{"extensions", {"dual"}}}));
            EXPECT_TRUE(unit.quiet_for(300ms)) << "no welcome";
        }
        unit.send_json(msg("tune", {{"radio", "b"}, {"freq", "460500"}}));
        unit.send_json(msg("tune", {{"radio", "b"}, {"freq", nullptr}}));
        unit.send_json(msg("tx_start", {{"radio", "b"}}));
        unit.send_json(msg("emergency", {{"active", true}, {"radio", "b"}}));
        // One wait covers all four messages: none may be answered, not even with a refusal.
        EXPECT_TRUE(unit.quiet_for(300ms));
        // Had the service overlooked the radio field, the first tune would have put A on PH1 COMM
        // and this reason would differ.
        EXPECT_EQ(tx_start(unit, 'a'), msg("tx_denied", {{"reason", "not_tuned"}})) << "B's tune did not tune A";
        ASSERT_EQ(tx_start(other, 'a')["type"], "tx_granted");
        other.send_binary(make_audio_frame(0, "x"));
        // Neither a tx_begin nor the frame may arrive, which shows that B was not quietly tuned
        // either.
        EXPECT_TRUE(unit.quiet_for(200ms)) << "it hears nothing of PH1 COMM";
    }
}

TEST(DualNegotiation, WelcomesOnlyWhatItHasAndCountsHelloAgainstTheLimit) {
    LiveService svc;
    WsClient unit(svc.port, svc.device_token("alice", "ALPHA-1"));
    unit.send_json(msg("hello", {{"extensions", {"teleport"}}}));
    EXPECT_TRUE(unit.quiet_for(300ms)) << "nothing in common: nothing to say";
    // The unknown name is passed over and does not spoil the request; the welcome lists only what
    // both sides have.
    unit.send_json(msg("hello", {{"extensions", {"teleport", "dual"}}}));
    EXPECT_EQ(unit.next_of("welcome").json()["data"], json({{"extensions", {"dual"}}}));
    // 40 at once, then 20 a second: a hello flood closes the socket like any other.
    for (int i = 0; i < 80; ++i) unit.send_json(msg("hello", {{"extensions", {"dual"}}}));
    WsEvent e;
    // Steps over the welcomes sent before the limit was reached. A timeout also ends the loop, and
    // the check of the kind then fails.
    do e = unit.next(3000ms);
    while (e.kind == WsEvent::text);
    EXPECT_EQ(e.kind, WsEvent::closed);
    // The code comes from the service's close frame; a connection dropped without one would not
    // show 4429 here.
    EXPECT_EQ(e.close_code, 4429);
}
