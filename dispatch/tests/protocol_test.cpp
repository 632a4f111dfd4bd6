// Message parsing, frequency forms and channel plans: the pieces every socket relies on.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/channel_plan.hpp"
#include "core/protocol.hpp"

using namespace orvane::dispatch;

// Frequencies are whole kHz inside and MHz text with exactly three decimals outside. The 5 kHz
// case checks the zero padding: 5 becomes "0.005", not "0.5".
TEST(Frequency, FormatAndParseRoundTrip) {
    struct Case {
        int khz;
        const char* text;
    };
    for (auto c : {Case{460500, "460.500"}, Case{460125, "460.125"}, Case{5, "0.005"}, Case{1000, "1.000"}}) {
        EXPECT_EQ(format_khz(c.khz), c.text);
        EXPECT_EQ(parse_freq(c.text), c.khz) << c.text;
    }
}

TEST(Frequency, AcceptsTypedDigitsAndRejectsJunk) {
    // Six digits without a point are taken as kHz, and outer spaces are ignored.
    EXPECT_EQ(parse_freq("460500"), 460500);
    EXPECT_EQ(parse_freq(" 460500 "), 460500);
    // Refused here are a letter O in place of a zero, a count of decimals other than three, a
    // sign, a comma, eight digits, and a missing whole or decimal part.
    for (const char* bad : {"", "46O500", "460.5", "460.5000", "-460500", "460,500", "12345678", ".500", "460."})
        EXPECT_FALSE(parse_freq(bad)) << bad;
}

TEST(ClientMessages, ParsesKnownTypes) {
    auto tune = parse_client_message(R"({"type":"tune","data":{"freq":"460.500"}})");
    ASSERT_TRUE(tune);
    // std::get throws when the variant holds another alternative, so this checks the message type
    // as well as the field.
    EXPECT_EQ(std::get<Tune>(*tune).freq, "460.500");

    auto tx = parse_client_message(R"({"type":"tx_start","data":{"emergency":true}})");
    ASSERT_TRUE(tx);
    EXPECT_TRUE(std::get<TxStart>(*tx).emergency);
    // The emergency flag defaults to false when data is missing.
    EXPECT_FALSE(std::get<TxStart>(*parse_client_message(R"({"type":"tx_start"})")).emergency);
    EXPECT_TRUE(std::holds_alternative<TxStop>(*parse_client_message(R"({"type":"tx_stop"})")));
    EXPECT_TRUE(std::get<EmergencySet>(*parse_client_message(R"({"type":"emergency","data":{"active":true}})")).active);
    // A scan entry may be text or a number: 461125 comes out as "461125". Entries stay text at
    // this stage, just as tune keeps "460.500" as it was sent.
    auto scan = parse_client_message(R"({"type":"scan","data":{"channels":["460500",461125]}})");
    ASSERT_TRUE(scan);
    EXPECT_EQ(std::get<ScanSet>(*scan).freqs, (std::vector<std::string>{"460500", "461125"}));
}

TEST(ClientMessages, IgnoresMalformedInput) {
    // Wrongly typed fields are refused rather than converted, so "yes" is not taken as true. One
    // bad scan entry spoils the whole message, and a list of nine channels is refused, not cut
    // short.
    for (const char* bad :
         {"", "not json", "[]", "null", "42", "{}", R"({"type":5})", R"({"type":"launch"})", R"({"type":"tune"})",
          R"({"type":"tune","data":"460500"})", R"({"type":"tune","data":{"freq":true}})",
          R"({"type":"emergency","data":{"active":"yes"}})", R"({"type":"emergency"})", "{\"type\":\"tx_st",
          R"({"type":"scan"})", R"({"type":"scan","data":{"channels":"460500"}})",
          R"({"type":"scan","data":{"channels":[true]}})",
          R"({"type":"scan","data":{"channels":["1","2","3","4","5","6","7","8","9"]}})"})
        EXPECT_FALSE(parse_client_message(bad)) << bad;
    // Invalid UTF-8 inside a string is not a crash either.
    (void)parse_client_message("{\"type\":\"tune\",\"data\":{\"freq\":\"\xff\xfe\"}}");
}

// Numbers go out high byte first. In the scan frame 460500 is 0x000706D4, giving the bytes 00 07
// 06 D4, and the original type byte is replaced, so the length is 1 + 4 + 4 + 2 = 11. The expected
// strings need explicit lengths because a zero byte would otherwise end the literal.
TEST(AudioFrame, LayoutAndValidity) {
    auto f = make_audio_frame(0x01020304u, "op");
    EXPECT_EQ(f, std::string("\x01\x01\x02\x03\x04op", 7));
    EXPECT_TRUE(is_audio_frame(f));
    EXPECT_FALSE(is_audio_frame(f.substr(0, 5))) << "header without payload";
    // Only the type byte changes, so the refusal below cannot come from the frame's length.
    f[0] = 2;
    EXPECT_FALSE(is_audio_frame(f)) << "unknown frame type";
    // One byte over the payload limit is enough to make a frame invalid.
    EXPECT_FALSE(is_audio_frame(make_audio_frame(1, std::string(kMaxOpusPacket + 1, 'x'))));
    // A monitored channel's frame: type 2, the channel, then the frame's sequence and payload.
    EXPECT_EQ(make_scan_frame(460500, make_audio_frame(0x01020304u, "op")),
              std::string("\x02\x00\x07\x06\xd4\x01\x02\x03\x04op", 11));
}

TEST(ServiceMessages, TunedCarriesEveryField) {
    auto j = nlohmann::json::parse(msg_tuned(460500, "PH1 COMM", false, true));
    // Both sides are compared as parsed JSON, so key order and spacing do not matter, but a
    // missing or extra field fails.
    EXPECT_EQ(j, nlohmann::json::parse(R"({"type":"tuned","data":{"freq":"460.500","freq_khz":460500,
        "label":"PH1 COMM","secure":false,"authorized":true}})"));
}

TEST(ChannelPlan, BuiltinHoldsThePresetsAndOneSecureChannel) {
    auto plan = ChannelPlan::builtin();
    struct Preset {
        int khz;
        const char* label;
    };
    for (auto p : {Preset{460500, "PH1 COMM"}, Preset{460125, "ODNR TAC"}, Preset{461125, "PH3 OSHP"},
                   Preset{462125, "PH4 FCSO"}}) {
        // find gives a null pointer for a channel not in the plan; the ASSERT stops the test
        // before the lines below dereference it.
        ASSERT_NE(plan.find(p.khz), nullptr);
        EXPECT_EQ(plan.find(p.khz)->label, p.label);
        EXPECT_FALSE(plan.find(p.khz)->secure);
    }
    int secure = 0;
    // The bool adds as 0 or 1, so the sum is the number of secure channels.
    for (const auto& c : plan.channels()) secure += c.secure;
    EXPECT_EQ(secure, 1);
}

TEST(ChannelPlan, RejectsBadFilesWithAReason) {
    using nlohmann::json;
    struct Case {
        const char* doc;
        // A fragment the error text must contain, so that a file is refused for the expected
        // reason and not some other.
        const char* says;
    };
    for (auto c : {Case{R"({"channels":[]})", "non-empty"}, Case{R"({"channels":[{"label":"X"}]})", "freq_khz"},
                   Case{R"({"channels":[{"freq_khz":1,"label":""}]})", "label"},
                   Case{R"({"channels":[{"freq_khz":1,"label":"A"},{"freq_khz":1,"label":"B"}]})", "twice"},
                   Case{R"({"channels":[{"freq_khz":1,"label":"A","authorized":"bob"}]})", "authorized"}}) {
        try {
            (void)ChannelPlan::from_json(json::parse(c.doc));
            // Reached only when from_json returns without throwing, which means a bad plan was
            // accepted.
            ADD_FAILURE() << "accepted " << c.doc;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // A plan may also be a bare array, without the "channels" object around it. The "*" entry in
    // authorized admits any callsign, even on a secure channel.
    auto ok =
        ChannelPlan::from_json(json::parse(R"([{"freq_khz":155340,"label":"EMS","secure":true,"authorized":["*"]}])"));
    EXPECT_TRUE(ok.find(155340)->admits("anyone"));
}
