// The scan extension over real sockets: the announcement, monitored channels'
// frames and transmissions, access, and what units that do not scan still see.
#include <gtest/gtest.h>

#include "client.hpp"
#include "core/protocol.hpp"
#include "service.hpp"

using namespace orvane::testing;
using nlohmann::json;
using orvane::dispatch::make_audio_frame;

namespace {
// A missing reply comes back as a null json. Indexing that with "channels" gives an element of
// size 0, so the callers' size checks fail instead of throwing.
json scan(WsClient& c, const json& channels) {
    c.send_json(msg("scan", {{"channels", channels}}));
    auto e = c.next_of("scan_set");
    return e.kind == WsEvent::text ? e.json()["data"] : json();
}
// Waits for the grant, so the frames a test sends next come from a unit that holds the floor. A
// failed ASSERT returns from this helper only; the calling test is marked failed but runs on.
void talk(WsClient& c) {
    c.send_json(msg("tx_start", {{"emergency", false}}));
    ASSERT_EQ(c.next_of("tx_granted").kind, WsEvent::text);
}
// Type 2, the channel in kHz, then the relayed frame's sequence and payload.
std::string scan_frame(std::uint32_t khz, const std::string& audio) {
    std::string f(1, '\x02');
    // High byte first: 460500 is 0x000706D4, so the bytes are 00 07 06 D4.
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((khz >> s) & 0xff));
    // Drops the audio frame's own type byte, so the result is four bytes longer than the input. An
    // empty input would make substr throw.
    return f + audio.substr(1);
}
} // namespace

class Scan : public ::testing::Test {
protected:
    // BRAVO-2 sits on a different channel from the talker, so whatever it hears of 460500 comes
    // through its scan list. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        alpha = std::make_unique<WsClient>(svc.port, svc.device_token("alice", "ALPHA-1"));
        bravo = std::make_unique<WsClient>(svc.port, svc.device_token("bob", "BRAVO-2"));
        old = std::make_unique<WsClient>(svc.port, svc.device_token("carol", "CHARLIE-3"));
        ASSERT_FALSE(tune(*alpha, "460500").is_null());
        ASSERT_FALSE(tune(*old, "460500").is_null());
        ASSERT_FALSE(tune(*bravo, "461125").is_null());
    }
    // Declared before the clients, so it is destroyed after them and outlives their connections.
    LiveService svc;
    // ALPHA-1 talks on PH1 COMM, where CHARLIE-3 (a radio that never scans) sits;
    // BRAVO-2 is at home on PH3 OSHP.
    std::unique_ptr<WsClient> alpha, bravo, old;
};

TEST_F(Scan, ServiceAnnouncesTheExtensionFirst) {
    auto hello = alpha->hello();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["data"]["extensions"], json::array({"scan"}));
    EXPECT_EQ((*hello)["data"]["scan_max"], 8);
}

TEST_F(Scan, ScannerHearsAMonitoredChannelNamedAndOthersHearItAsBefore) {
    // The list mixes both spellings of a frequency, with and without the point.
    auto set = scan(*bravo, {"460500", "462.125"});
    ASSERT_EQ(set["channels"].size(), 2u);
    EXPECT_EQ(set["channels"][0],
              json({{"freq", "460.500"}, {"freq_khz", 460500}, {"label", "PH1 COMM"}, {"secure", false}}));
    EXPECT_TRUE(set["refused"].empty());

    talk(*alpha);
    auto begin = bravo->next_of("tx_begin");
    // The whole object is compared here and for CHARLIE-3 below, so the channel fields must be
    // present for the scanner and absent for the unit at home.
    EXPECT_EQ(begin.json()["data"],
              json({{"callsign", "ALPHA-1"}, {"emergency", false}, {"freq", "460.500"}, {"freq_khz", 460500}}));
    EXPECT_EQ(old->next_of("tx_begin").json()["data"], json({{"callsign", "ALPHA-1"}, {"emergency", false}}));

    const auto frame = make_audio_frame(7, "opus-bytes");
    alpha->send_binary(frame);
    // Plain next() takes whatever arrives first, so any message ahead of the frame fails the test.
    auto heard = bravo->next();
    ASSERT_EQ(heard.kind, WsEvent::binary);
    EXPECT_EQ(heard.data, scan_frame(460500, frame));
    auto plain = old->next();
    ASSERT_EQ(plain.kind, WsEvent::binary);
    EXPECT_EQ(plain.data, frame) << "a unit that does not scan gets the frame unchanged";

    alpha->send_json(msg("tx_stop"));
    EXPECT_EQ(bravo->next_of("tx_end").json()["data"],
              json({{"reason", "stop"}, {"freq", "460.500"}, {"freq_khz", 460500}}));
    EXPECT_EQ(old->next_of("tx_end").json()["data"], json({{"reason", "stop"}}));
    EXPECT_TRUE(old->quiet_for(200ms));
}

TEST_F(Scan, RefusesWhatItCannotMonitorAndIgnoresLongLists) {
    // Five entries: three are refused, each for its own reason and in the order asked, and the
    // last two name one channel in two spellings, which leaves one monitored.
    auto set = scan(*bravo, {"463500", "999999", "46x500", "460500", "460.500"});
    EXPECT_EQ(set["channels"].size(), 1u) << "duplicates are monitored once";
    EXPECT_EQ(set["refused"], json::parse(R"([{"freq":"463500","reason":"NO ACCESS"},
        {"freq":"999999","reason":"NO CHANNEL"},{"freq":"46x500","reason":"BAD FREQ"}])"));

    // Nine entries but only five different channels, so the limit of eight applies to the list as
    // sent, before duplicates are merged. The silence means not even a scan_set comes back.
    bravo->send_json(msg("scan", {{"channels", json::array({"460500", "460125", "461125", "462125", "463500", "460500",
                                                            "460125", "461125", "462125"})}}));
    EXPECT_TRUE(bravo->quiet_for(300ms)) << "nine channels is a malformed message";
}

TEST_F(Scan, SecureChannelIsNeverMonitoredWithoutAccess) {
    WsClient cleared(svc.port, svc.device_token("demo", "UNIT-7"));
    // Shows that 463500 exists and can be tuned with access, so the refusal below depends on who
    // asks.
    ASSERT_FALSE(tune(cleared, "463500").is_null());
    auto set = scan(*bravo, {"463500", "460500"});
    EXPECT_EQ(set["refused"], json::parse(R"([{"freq":"463500","reason":"NO ACCESS"}])"));
    EXPECT_EQ(set["channels"].size(), 1u) << "the rest of the list still stands";

    // The grant proves the transmission really began, so the silence below can't come from a
    // talker who never got the floor.
    talk(cleared);
    cleared.send_binary(make_audio_frame(0, "secret"));
    cleared.send_json(msg("tx_stop"));
    EXPECT_TRUE(bravo->quiet_for(300ms)) << "no tx_begin, no frame, no tx_end";
}

TEST_F(Scan, ListChangesMidTransmissionBeginAndEndItForTheScanner) {
    // The floor is taken before the list is set, so the tx_begin below comes from the list change
    // and not from the start of the transmission.
    talk(*alpha);
    EXPECT_EQ(scan(*bravo, {"460500"})["channels"].size(), 1u);
    EXPECT_EQ(bravo->next_of("tx_begin").json()["data"]["freq_khz"], 460500) << "joins the talker it now hears";
    alpha->send_binary(make_audio_frame(1, "a"));
    EXPECT_EQ(bravo->next().kind, WsEvent::binary);

    // An empty list stops all monitoring. ALPHA-1 is still talking, so the tx_end carries the
    // reason "retune" rather than "stop", and it must arrive before the scan_set.
    bravo->send_json(msg("scan", {{"channels", json::array()}}));
    auto end = bravo->next();
    EXPECT_EQ(end.json()["data"], json({{"reason", "retune"}, {"freq", "460.500"}, {"freq_khz", 460500}}));
    EXPECT_EQ(bravo->next().type(), "scan_set");
    // Sent only after the scan_set was read, so the new list is already in force.
    alpha->send_binary(make_audio_frame(2, "b"));
    EXPECT_TRUE(bravo->quiet_for(300ms));
}

TEST_F(Scan, TuningToAMonitoredChannelHearsItOnceAsHome) {
    // The unit's own home channel may be on its list and counts as accepted.
    EXPECT_EQ(scan(*bravo, {"460500", "461125"})["channels"].size(), 2u);
    talk(*alpha);
    EXPECT_EQ(bravo->next_of("tx_begin").json()["data"]["freq_khz"], 460500);

    // Sent by hand instead of through tune(), so that each message around the "tuned" reply can be
    // checked in order: tx_end for the monitored form, tuned, then a tx_begin without channel
    // fields.
    bravo->send_json(msg("tune", {{"freq", "460500"}}));
    EXPECT_EQ(bravo->next().json()["data"]["freq_khz"], 460500) << "tx_end for the monitored form first";
    EXPECT_EQ(bravo->next().type(), "tuned");
    EXPECT_EQ(bravo->next().json()["data"], json({{"callsign", "ALPHA-1"}, {"emergency", false}}));
    const auto frame = make_audio_frame(3, "c");
    alpha->send_binary(frame);
    EXPECT_EQ(bravo->next().data, frame);
    EXPECT_TRUE(bravo->quiet_for(200ms)) << "not twice";

    // Its old home is on the list: once it leaves it, it monitors it.
    WsClient delta(svc.port, svc.device_token("dana", "DELTA-4"));
    // No new scan message was sent: the list from the start of the test survives the retune, and
    // 461125 becomes monitored because it is no longer home.
    ASSERT_FALSE(tune(delta, "461125").is_null());
    talk(delta);
    EXPECT_EQ(bravo->next_of("tx_begin").json()["data"]["freq_khz"], 461125);
}

TEST_F(Scan, HomeChannelLeftMidTransmissionIsHeardAtOnceWhenOnTheList) {
    EXPECT_EQ(scan(*bravo, {"460500", "461125"})["channels"].size(), 2u);
    // 460500 is now both home and on the list. Home wins, so the tx_begin below has no channel
    // fields.
    ASSERT_FALSE(tune(*bravo, "460500").is_null());
    talk(*alpha);
    EXPECT_EQ(bravo->next_of("tx_begin").json()["data"], json({{"callsign", "ALPHA-1"}, {"emergency", false}}));

    // The reverse move: 460500 stops being home while ALPHA-1 is talking, and the same
    // transmission begins again in its monitored form, after the tuned reply.
    bravo->send_json(msg("tune", {{"freq", "461125"}}));
    EXPECT_EQ(bravo->next_of("tuned").json()["data"]["freq_khz"], 461125);
    EXPECT_EQ(bravo->next_of("tx_begin").json()["data"]["freq_khz"], 460500) << "now monitored";
    const auto frame = make_audio_frame(4, "d");
    alpha->send_binary(frame);
    auto heard = bravo->next();
    ASSERT_EQ(heard.kind, WsEvent::binary) << "the transmission under way goes on for it";
    EXPECT_EQ(heard.data, scan_frame(460500, frame));
}

// Starts its own service because the option has to be set before any unit connects, which the
// fixture's default service doesn't allow for.
TEST(ScanOff, ServiceWithoutTheExtensionSaysNothingAndIgnoresScan) {
    LiveService svc([](orvane::dispatch::ServerOptions& o) { o.scan = false; });
    WsClient unit(svc.port, svc.device_token("alice", "ALPHA-1"));
    EXPECT_FALSE(unit.hello(300ms));
    unit.send_json(msg("scan", {{"channels", {"460500"}}}));
    // Neither a scan_set nor an error comes back.
    EXPECT_TRUE(unit.quiet_for(300ms));
}
