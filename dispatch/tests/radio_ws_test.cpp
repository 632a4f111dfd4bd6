// The radio protocol over real sockets: tuning, floor control, relay, the
// transmit time-out (moved clock), emergencies, refused tokens, bad input.
#include <gtest/gtest.h>

#include "client.hpp"
#include "core/protocol.hpp"
#include "service.hpp"

using namespace orvane::testing;
using orvane::dispatch::make_audio_frame;
using nlohmann::json;

namespace {
json msg(const std::string& type, json data = nullptr) {
    json m = {{"type", type}};
    if (!data.is_null()) m["data"] = std::move(data);
    return m;
}
const json kTxStart = msg("tx_start", {{"emergency", false}});
const json kTxStop = msg("tx_stop");
} // namespace

class Radio : public ::testing::Test {
protected:
    void SetUp() override {
        alpha = std::make_unique<WsClient>(svc.port, svc.device_token("alice", "ALPHA-1"));
        bravo = std::make_unique<WsClient>(svc.port, svc.device_token("bob", "BRAVO-2"));
    }
    // Both units on PH1 COMM, ALPHA-1 holding the floor.
    void alpha_talks() {
        ASSERT_FALSE(tune(*alpha, "460500").is_null());
        ASSERT_FALSE(tune(*bravo, "460500").is_null());
        alpha->send_json(kTxStart);
        ASSERT_EQ(alpha->next_of("tx_granted").kind, WsEvent::text);
        auto begin = bravo->next_of("tx_begin");
        ASSERT_EQ(begin.kind, WsEvent::text);
        EXPECT_EQ(begin.json()["data"], json({{"callsign", "ALPHA-1"}, {"emergency", false}}));
    }
    LiveService svc;
    std::unique_ptr<WsClient> alpha, bravo;
};

TEST_F(Radio, TunesByTypedDigitsAndByTheTextItSent) {
    const json expected = {{"freq", "460.500"}, {"freq_khz", 460500}, {"label", "PH1 COMM"}, {"secure", false}, {"authorized", true}};
    EXPECT_EQ(tune(*alpha, "460500"), expected);
    EXPECT_EQ(tune(*alpha, expected["freq"].get<std::string>()), expected) << "the service accepts its own freq text";
    EXPECT_EQ(tune(*alpha, "462125")["label"], "PH4 FCSO");
}

TEST_F(Radio, UnknownOrMalformedFrequencyIsRejected) {
    struct Case {
        const char* freq;
        const char* reason;
    };
    for (auto c : {Case{"123456", "NO CHANNEL"}, Case{"460.501", "NO CHANNEL"}, Case{"abc", "BAD FREQ"}}) {
        alpha->send_json(msg("tune", {{"freq", c.freq}}));
        auto e = alpha->next_of("tune_rejected");
        ASSERT_EQ(e.kind, WsEvent::text) << c.freq;
        EXPECT_EQ(e.json()["data"]["reason"], c.reason);
    }
    alpha->send_json(kTxStart);
    EXPECT_EQ(alpha->next_of("tx_denied").json()["data"]["reason"], "not_tuned");
}

TEST_F(Radio, FloorIsHeldByOneTalkerAndAudioGoesToOthersOnly) {
    alpha_talks();
    bravo->send_json(kTxStart);
    EXPECT_EQ(bravo->next_of("tx_denied").json()["data"]["reason"], "busy");

    const std::string frame = make_audio_frame(7, std::string("\xfc\x01\x02opus", 7));
    alpha->send_binary(frame);
    auto heard = bravo->next(2000ms);
    ASSERT_EQ(heard.kind, WsEvent::binary);
    EXPECT_EQ(heard.data, frame) << "relayed unchanged";

    // Not a frame of ours, or not from the talker: dropped.
    alpha->send_binary(frame.substr(0, 5));
    std::string wrong_type = frame;
    wrong_type[0] = 2;
    alpha->send_binary(wrong_type);
    bravo->send_binary(frame);
    EXPECT_TRUE(bravo->quiet_for(300ms));
    EXPECT_TRUE(alpha->quiet_for(100ms)) << "the talker never hears itself";

    alpha->send_json(kTxStop);
    EXPECT_EQ(alpha->next_of("tx_end").json()["data"]["reason"], "stop") << "the talker gets tx_end too";
    EXPECT_EQ(bravo->next_of("tx_end").json()["data"]["reason"], "stop");
    bravo->send_json(kTxStart);
    EXPECT_EQ(bravo->next_of("tx_granted").kind, WsEvent::text);
}

TEST_F(Radio, UnitsOnOtherChannelsHearNothing) {
    ASSERT_FALSE(tune(*alpha, "460500").is_null());
    ASSERT_FALSE(tune(*bravo, "460125").is_null());
    alpha->send_json(kTxStart);
    ASSERT_EQ(alpha->next_of("tx_granted").kind, WsEvent::text);
    alpha->send_binary(make_audio_frame(0, "x"));
    EXPECT_TRUE(bravo->quiet_for(300ms));
    bravo->send_json(kTxStart);
    EXPECT_EQ(bravo->next_of("tx_granted").kind, WsEvent::text) << "each channel has its own floor";
}

TEST_F(Radio, TransmissionTimesOutAtFortyFiveSeconds) {
    alpha_talks();
    svc.clock.advance(44'900);
    EXPECT_TRUE(alpha->quiet_for(200ms));
    svc.clock.advance(100);
    EXPECT_EQ(alpha->next_of("tx_end").json()["data"]["reason"], "timeout");
    EXPECT_EQ(bravo->next_of("tx_end").json()["data"]["reason"], "timeout");
    alpha->send_binary(make_audio_frame(1, "late"));
    EXPECT_TRUE(bravo->quiet_for(200ms)) << "frames after the time-out are not relayed";
}

TEST_F(Radio, TalkerDisconnectEndsTheTransmissionForOthers) {
    alpha_talks();
    alpha.reset();
    EXPECT_EQ(bravo->next_of("tx_end").json()["data"]["reason"], "disconnect");
    bravo->send_json(kTxStart);
    EXPECT_EQ(bravo->next_of("tx_granted").kind, WsEvent::text);
}

TEST_F(Radio, RetuningAwayEndsTheTransmission) {
    alpha_talks();
    alpha->send_json(msg("tune", {{"freq", "461125"}}));
    EXPECT_EQ(alpha->next_of("tx_end").json()["data"]["reason"], "retune");
    EXPECT_EQ(bravo->next_of("tx_end").json()["data"]["reason"], "retune");
}

TEST_F(Radio, LateJoinerHearsWhoIsTalking) {
    ASSERT_FALSE(tune(*alpha, "460500").is_null());
    alpha->send_json(kTxStart);
    ASSERT_EQ(alpha->next_of("tx_granted").kind, WsEvent::text);
    bravo->send_json(msg("tune", {{"freq", "460500"}}));
    EXPECT_EQ(bravo->next().type(), "tuned");
    EXPECT_EQ(bravo->next().json()["data"]["callsign"], "ALPHA-1");
}

TEST_F(Radio, SecureChannelAdmitsOnlyItsAccessList) {
    // The built-in secure channel lists the demo account only.
    WsClient demo(svc.port, svc.device_token("demo", "UNIT-7"));
    auto denied = tune(*alpha, "463500");
    EXPECT_EQ(denied["secure"], true);
    EXPECT_EQ(denied["authorized"], false);
    EXPECT_EQ(tune(demo, "463500")["authorized"], true);

    alpha->send_json(kTxStart);
    EXPECT_EQ(alpha->next_of("tx_denied").json()["data"]["reason"], "no_access");
    demo.send_json(kTxStart);
    ASSERT_EQ(demo.next_of("tx_granted").kind, WsEvent::text);
    demo.send_binary(make_audio_frame(0, "secret"));
    EXPECT_TRUE(alpha->quiet_for(300ms)) << "no tx_begin, no audio for units without access";
}

TEST_F(Radio, EmergencyIsAcknowledgedEachTimeAndMarksTransmissions) {
    ASSERT_FALSE(tune(*alpha, "460500").is_null());
    ASSERT_FALSE(tune(*bravo, "460500").is_null());
    for (int i = 0; i < 2; ++i) {
        alpha->send_json(msg("emergency", {{"active", true}}));
        auto ack = alpha->next_of("emergency_ack");
        ASSERT_EQ(ack.kind, WsEvent::text);
        EXPECT_EQ(ack.json()["data"]["cad"], true);
        EXPECT_TRUE(ack.json()["data"]["scope"].is_string());
    }
    alpha->send_json(kTxStart);
    EXPECT_EQ(bravo->next_of("tx_begin").json()["data"]["emergency"], true);
    alpha->send_json(kTxStop);
    ASSERT_EQ(bravo->next_of("tx_end").kind, WsEvent::text);
    ASSERT_EQ(alpha->next_of("tx_end").kind, WsEvent::text);

    alpha->send_json(msg("emergency", {{"active", false}}));
    EXPECT_TRUE(alpha->quiet_for(200ms)) << "clearing is not acknowledged";
    alpha->send_json(kTxStart);
    EXPECT_EQ(bravo->next_of("tx_begin").json()["data"]["emergency"], false);
    alpha->send_json(kTxStop);
    // A unit may also flag one transmission as an emergency itself.
    alpha->send_json(msg("tx_start", {{"emergency", true}}));
    EXPECT_EQ(bravo->next_of("tx_begin").json()["data"]["emergency"], true);
}

TEST(RadioWithoutCad, AcknowledgesWithCadFalse) {
    LiveService svc([](orvane::dispatch::ServerOptions& o) { o.cad = false; });
    WsClient unit(svc.port, svc.device_token("alice", "ALPHA-1"));
    unit.send_json(msg("emergency", {{"active", true}}));
    EXPECT_EQ(unit.next_of("emergency_ack").json()["data"]["cad"], false);
}

TEST_F(Radio, RefusedTokensCloseWith4401Or4403) {
    struct Case {
        std::string token;
        int code;
    };
    const std::string revoked = svc.device_token("carol", "CHARLIE-3");
    svc.store().revoke_account("carol", svc.clock.now_ms());
    for (const auto& c : {Case{"", 4401}, Case{"no-such-token", 4401}, Case{"%zz", 4401}, Case{revoked, 4403}}) {
        WsClient refused(svc.port, c.token);
        auto e = refused.next(3000ms);
        EXPECT_EQ(e.kind, WsEvent::closed) << c.token;
        EXPECT_EQ(e.close_code, c.code) << c.token;
    }
}

TEST_F(Radio, MalformedInputIsIgnoredAndTheSocketStaysOpen) {
    for (const std::string& bad : std::vector<std::string>{"not json", "[]", "null", "{}", R"({"type":5})", R"({"type":"launch","data":{}})",
                                  R"({"type":"tune"})", R"({"type":"tune","data":{"freq":null}})",
                                  R"({"type":"emergency","data":{"active":"yes"}})", std::string("{\"type\0", 8)})
        alpha->send_text(bad);
    alpha->send_text(std::string(200'000, '{')); // oversized
    alpha->send_binary(std::string(300'000, '\x01'));
    alpha->send_binary("");
    EXPECT_TRUE(alpha->quiet_for(300ms));
    EXPECT_EQ(tune(*alpha, "460500")["label"], "PH1 COMM") << "still connected and served";
}
