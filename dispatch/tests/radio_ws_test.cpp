// The radio protocol over real sockets: tuning, floor control, relay, the
// transmit time-out (moved clock), emergencies, refused tokens, bad input.
#include <algorithm>
#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client.hpp"
#include "core/protocol.hpp"
#include "service.hpp"

using namespace orvane::testing;
using nlohmann::json;
using orvane::dispatch::make_audio_frame;

namespace {
// Sent with the flag off, so when a transmission started by this message is marked as an
// emergency, the mark comes from the unit's own emergency state.
const json kTxStart = msg("tx_start", {{"emergency", false}});
const json kTxStop = msg("tx_stop");
} // namespace

class Radio : public ::testing::Test {
protected:
    void SetUp() override {
        // ALPHA-1's token is kept because one test links a second socket with it, as the same
        // device.
        alpha_token = svc.device_token("alice", "ALPHA-1");
        alpha = std::make_unique<WsClient>(svc.port, alpha_token);
        bravo = std::make_unique<WsClient>(svc.port, svc.device_token("bob", "BRAVO-2"));
    }
    // Both units on PH1 COMM, ALPHA-1 holding the floor.
    void alpha_talks() {
        // Both units tune before ALPHA-1 keys, so BRAVO-2 is present for tx_begin. The grant and
        // the begin are read here, which lets callers use quiet_for and next without meeting
        // leftovers from this setup.
        ASSERT_FALSE(tune(*alpha, "460500").is_null());
        ASSERT_FALSE(tune(*bravo, "460500").is_null());
        alpha->send_json(kTxStart);
        ASSERT_EQ(alpha->next_of("tx_granted").kind, WsEvent::text);
        auto begin = bravo->next_of("tx_begin");
        ASSERT_EQ(begin.kind, WsEvent::text);
        EXPECT_EQ(begin.json()["data"], json({{"callsign", "ALPHA-1"}, {"emergency", false}}));
    }
    // Declared before the clients so that it is destroyed after them: their sockets close while
    // the service is still running.
    LiveService svc;
    std::string alpha_token;
    std::unique_ptr<WsClient> alpha, bravo;
};

TEST_F(Radio, TunesByTypedDigitsAndByTheTextItSent) {
    const json expected = {
        {"freq", "460.500"}, {"freq_khz", 460500}, {"label", "PH1 COMM"}, {"secure", false}, {"authorized", true}};
    EXPECT_EQ(tune(*alpha, "460500"), expected);
    EXPECT_EQ(tune(*alpha, expected["freq"].get<std::string>()), expected) << "the service accepts its own freq text";
    EXPECT_EQ(tune(*alpha, "462125")["label"], "PH4 FCSO");
}

TEST_F(Radio, UnknownOrMalformedFrequencyIsRejected) {
    struct Case {
        const char* freq;
        const char* reason;
    };
    // The first two are well-formed frequencies that match no channel; the last cannot be read as
    // a frequency at all. The reasons keep the two apart.
    for (auto c : {Case{"123456", "NO CHANNEL"}, Case{"460.501", "NO CHANNEL"}, Case{"abc", "BAD FREQ"}}) {
        alpha->send_json(msg("tune", {{"freq", c.freq}}));
        auto e = alpha->next_of("tune_rejected");
        ASSERT_EQ(e.kind, WsEvent::text) << c.freq;
        EXPECT_EQ(e.json()["data"]["reason"], c.reason);
    }
    // Rejected tunes leave the unit without a channel, so keying is refused for that reason rather
    // than with "busy" or "no_access".
    alpha->send_json(kTxStart);
    EXPECT_EQ(alpha->next_of("tx_denied").json()["data"]["reason"], "not_tuned");
}

TEST_F(Radio, FloorIsHeldByOneTalkerAndAudioGoesToOthersOnly) {
    alpha_talks();
    bravo->send_json(kTxStart);
    EXPECT_EQ(bravo->next_of("tx_denied").json()["data"]["reason"], "busy");

    // The payload is given its length, 7, so the whole frame is 12 bytes: type, four of sequence,
    // then payload.
    const std::string frame = make_audio_frame(7, std::string("\xfc\x01\x02opus", 7));
    alpha->send_binary(frame);
    auto heard = bravo->next(2000ms);
    ASSERT_EQ(heard.kind, WsEvent::binary);
    EXPECT_EQ(heard.data, frame) << "relayed unchanged";

    // Not a frame of ours, or not from the talker: dropped.
    alpha->send_binary(frame.substr(0, 5));
    std::string wrong_type = frame;
    // Type 2 marks the frames the service sends for monitored channels; a radio may not send it.
    wrong_type[0] = 2;
    alpha->send_binary(wrong_type);
    // This frame is valid, but its sender was denied the floor above.
    bravo->send_binary(frame);
    EXPECT_TRUE(bravo->quiet_for(300ms));
    EXPECT_TRUE(alpha->quiet_for(100ms)) << "the talker never hears itself";

    alpha->send_json(kTxStop);
    EXPECT_EQ(alpha->next_of("tx_end").json()["data"]["reason"], "stop") << "the talker gets tx_end too";
    EXPECT_EQ(bravo->next_of("tx_end").json()["data"]["reason"], "stop");
    // The tx_end has already been read, so this request cannot overtake the release of the floor.
    bravo->send_json(kTxStart);
    EXPECT_EQ(bravo->next_of("tx_granted").kind, WsEvent::text);
}

TEST_F(Radio, UnitsOnOtherChannelsHearNothing) {
    ASSERT_FALSE(tune(*alpha, "460500").is_null());
    ASSERT_FALSE(tune(*bravo, "460125").is_null());
    alpha->send_json(kTxStart);
    ASSERT_EQ(alpha->next_of("tx_granted").kind, WsEvent::text);
    alpha->send_binary(make_audio_frame(0, "x"));
    // One quiet check covers both the tx_begin and the audio frame from the other channel.
    EXPECT_TRUE(bravo->quiet_for(300ms));
    bravo->send_json(kTxStart);
    EXPECT_EQ(bravo->next_of("tx_granted").kind, WsEvent::text) << "each channel has its own floor";
}

TEST_F(Radio, TransmissionTimesOutAtFortyFiveSeconds) {
    alpha_talks();
    // 100 ms short of the limit. The 200 ms of quiet that follow are real time, enough for the
    // service to act if it ended the transmission too early, and they do not move the service's
    // clock.
    svc.clock.advance(44'900);
    EXPECT_TRUE(alpha->quiet_for(200ms));
    // This makes 44,900 + 100 = 45,000 ms, and the limit itself already counts as timed out.
    svc.clock.advance(100);
    EXPECT_EQ(alpha->next_of("tx_end").json()["data"]["reason"], "timeout");
    EXPECT_EQ(bravo->next_of("tx_end").json()["data"]["reason"], "timeout");
    alpha->send_binary(make_audio_frame(1, "late"));
    EXPECT_TRUE(bravo->quiet_for(200ms)) << "frames after the time-out are not relayed";
}

TEST_F(Radio, TalkerDisconnectEndsTheTransmissionForOthers) {
    alpha_talks();
    // Destroying the client drops its socket without a tx_stop, so the service has to end the
    // transmission by itself.
    alpha.reset();
    EXPECT_EQ(bravo->next_of("tx_end").json()["data"]["reason"], "disconnect");
    bravo->send_json(kTxStart);
    EXPECT_EQ(bravo->next_of("tx_granted").kind, WsEvent::text);
}

TEST_F(Radio, RetuningAwayEndsTheTransmission) {
    alpha_talks();
    // Leaving the channel gives up the floor. The talker is told as well as the listeners, with
    // "retune" as the reason.
    alpha->send_json(msg("tune", {{"freq", "461125"}}));
    EXPECT_EQ(alpha->next_of("tx_end").json()["data"]["reason"], "retune");
    EXPECT_EQ(bravo->next_of("tx_end").json()["data"]["reason"], "retune");
}

TEST_F(Radio, ListenerWhoRetunesMidTransmissionIsToldItEnded) {
    WsClient charlie(svc.port, svc.device_token("carol", "CHARLIE-3"));
    ASSERT_FALSE(tune(charlie, "460500").is_null());
    alpha_talks();
    // Read now so that the later quiet check on charlie starts with nothing waiting.
    ASSERT_EQ(charlie.next_of("tx_begin").kind, WsEvent::text);

    bravo->send_json(msg("tune", {{"freq", "461125"}}));
    // next takes whatever comes first. next_of passes over other messages, so it would hide a
    // tx_end that came after tuned.
    auto end = bravo->next();
    EXPECT_EQ(end.type(), "tx_end") << "the end of what it was hearing comes first";
    EXPECT_EQ(end.json()["data"]["reason"], "retune");
    EXPECT_EQ(bravo->next().type(), "tuned");

    // The transmission goes on for those who stay; the talker keeps the floor.
    EXPECT_TRUE(charlie.quiet_for(200ms));
    EXPECT_TRUE(alpha->quiet_for(100ms));
    alpha->send_binary(make_audio_frame(0, "still on air"));
    EXPECT_EQ(charlie.next().kind, WsEvent::binary);
    EXPECT_TRUE(bravo->quiet_for(200ms)) << "nothing more from the channel it left";
}

TEST_F(Radio, UnitWithoutAccessLeavingASecureChannelGetsNoTxEnd) {
    WsClient demo(svc.port, svc.device_token("demo", "UNIT-7"));
    ASSERT_EQ(tune(demo, "463500")["authorized"], true);
    // A unit without access may still tune to a secure channel; it is only marked as not
    // authorized.
    ASSERT_EQ(tune(*alpha, "463500")["authorized"], false);
    demo.send_json(kTxStart);
    ASSERT_EQ(demo.next_of("tx_granted").kind, WsEvent::text);
    alpha->send_json(msg("tune", {{"freq", "460500"}}));
    // Again next and not next_of: a tx_end ahead of tuned would show that a transmission exists on
    // a channel this unit may not hear.
    EXPECT_EQ(alpha->next().type(), "tuned") << "it never heard the transmission";
}

TEST_F(Radio, SameDeviceLinkingAgainReplacesItsOlderSocketAndFreesTheFloor) {
    alpha_talks();
    WsClient again(svc.port, alpha_token);

    // No message has this type, so next_of reads past whatever is still queued until the socket
    // closes.
    auto closed = alpha->next_of("never");
    EXPECT_EQ(closed.kind, WsEvent::closed);
    EXPECT_EQ(closed.close_code, 4409) << "not a code that makes the radio forget its token";
    // Listeners see the replaced socket as an ordinary disconnect, so their view of the channel is
    // cleared before the new link keys.
    EXPECT_EQ(bravo->next_of("tx_end").json()["data"]["reason"], "disconnect");

    ASSERT_FALSE(tune(again, "460500").is_null());
    again.send_json(kTxStart);
    EXPECT_EQ(again.next_of("tx_granted").kind, WsEvent::text) << "the floor was given back at once";
    EXPECT_EQ(bravo->next_of("tx_begin").json()["data"]["callsign"], "ALPHA-1");

    // Another device of the same account is a different radio: both stay.
    WsClient second_radio(svc.port, svc.device_token("alice", "ALPHA-1"));
    // device_token was called again for alice, which makes a separate device with its own token.
    // Replacement goes by device, not by account or callsign.
    EXPECT_FALSE(tune(second_radio, "460125").is_null());
    EXPECT_TRUE(again.quiet_for(300ms));
}

TEST_F(Radio, LateJoinerHearsWhoIsTalking) {
    ASSERT_FALSE(tune(*alpha, "460500").is_null());
    alpha->send_json(kTxStart);
    ASSERT_EQ(alpha->next_of("tx_granted").kind, WsEvent::text);
    // Sent by hand so that both answers can be read in order: first tuned, then the tx_begin of
    // the transmission already under way.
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
    // Access is enforced when the unit keys, not when it tunes. The channel is free at this point,
    // so the denial cannot be mistaken for "busy".
    EXPECT_EQ(alpha->next_of("tx_denied").json()["data"]["reason"], "no_access");
    demo.send_json(kTxStart);
    ASSERT_EQ(demo.next_of("tx_granted").kind, WsEvent::text);
    demo.send_binary(make_audio_frame(0, "secret"));
    EXPECT_TRUE(alpha->quiet_for(300ms)) << "no tx_begin, no audio for units without access";
}

TEST_F(Radio, EmergencyIsAcknowledgedEachTimeAndMarksTransmissions) {
    ASSERT_FALSE(tune(*alpha, "460500").is_null());
    ASSERT_FALSE(tune(*bravo, "460500").is_null());
    // The second round raises an emergency that is already active, and it must be acknowledged
    // like the first.
    for (int i = 0; i < 2; ++i) {
        alpha->send_json(msg("emergency", {{"active", true}}));
        auto ack = alpha->next_of("emergency_ack");
        ASSERT_EQ(ack.kind, WsEvent::text);
        EXPECT_EQ(ack.json()["data"]["cad"], true);
        EXPECT_TRUE(ack.json()["data"]["scope"].is_string());
    }
    alpha->send_json(kTxStart);
    // The tx_start itself said false; the mark comes from the emergency raised above.
    EXPECT_EQ(bravo->next_of("tx_begin").json()["data"]["emergency"], true);
    alpha->send_json(kTxStop);
    ASSERT_EQ(bravo->next_of("tx_end").kind, WsEvent::text);
    // Both units' tx_end are read before clearing, so the quiet check below cannot trip over one
    // left behind.
    ASSERT_EQ(alpha->next_of("tx_end").kind, WsEvent::text);

    alpha->send_json(msg("emergency", {{"active", false}}));
    EXPECT_TRUE(alpha->quiet_for(200ms)) << "clearing is not acknowledged";
    alpha->send_json(kTxStart);
    // The same tx_start as before, now unmarked: clearing really reset the unit's state.
    EXPECT_EQ(bravo->next_of("tx_begin").json()["data"]["emergency"], false);
    alpha->send_json(kTxStop);
    // A unit may also flag one transmission as an emergency itself.
    alpha->send_json(msg("tx_start", {{"emergency", true}}));
    // next_of passes over the tx_end of the previous transmission, which BRAVO-2 has not read yet.
    EXPECT_EQ(bravo->next_of("tx_begin").json()["data"]["emergency"], true);
}

TEST(RadioWithoutCad, AcknowledgesWithCadFalse) {
    // The callback changes the options of this one service. The fixture's service runs with cad
    // on, as the acknowledgements in the test above show.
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
    // The token is issued before the account is revoked, so it belongs to a known device. That is
    // what separates 4403 from 4401, which covers missing, unknown and badly escaped tokens.
    const std::string revoked = svc.device_token("carol", "CHARLIE-3");
    svc.store().revoke_account("carol", svc.clock.now_ms());
    for (const auto& c : {Case{"", 4401}, Case{"no-such-token", 4401}, Case{"%zz", 4401}, Case{revoked, 4403}}) {
        WsClient refused(svc.port, c.token);
        // The refusal comes as a close frame after the WebSocket upgrade, not as a failed HTTP
        // request, so the client can read the code.
        auto e = refused.next(3000ms);
        EXPECT_EQ(e.kind, WsEvent::closed) << c.token;
        EXPECT_EQ(e.close_code, c.code) << c.token;
    }
}

TEST_F(Radio, MalformedInputIsIgnoredAndTheSocketStaysOpen) {
    // The last string is given its length, 8, so that its zero bytes reach the service instead of
    // ending the text early.
    for (const std::string& bad :
         std::vector<std::string>{"not json", "[]", "null", "{}", R"({"type":5})", R"({"type":"launch","data":{}})",
                                  R"({"type":"tune"})", R"({"type":"tune","data":{"freq":null}})",
                                  R"({"type":"emergency","data":{"active":"yes"}})", std::string("{\"type\0", 8)})
        alpha->send_text(bad);
    alpha->send_text(std::string(200'000, '{')); // oversized
    alpha->send_binary(std::string(300'000, '\x01'));
    // An empty message has not even a type byte to look at.
    alpha->send_binary("");
    // Bad input gets no error reply; silence is the expected answer.
    EXPECT_TRUE(alpha->quiet_for(300ms));
    EXPECT_EQ(tune(*alpha, "460500")["label"], "PH1 COMM") << "still connected and served";
}

namespace {
// A radio whose network died after it keyed: the socket stays open on our side
// but nothing is read from it again, so no ping is ever answered. Or, reading later,
// a radio on a link too slow for what it is sent.
class HalfOpenRadio {
public:
    HalfOpenRadio(unsigned short port, const std::string& token, int receive_buffer = 0) : sock_(ioc_) {
        namespace net = boost::asio;
        sock_.open(net::ip::tcp::v4());
        // Set between open and connect because TCP settles its window scaling during the
        // handshake; a smaller buffer set later might not hold the sender back as firmly. Zero
        // keeps the system default.
        if (receive_buffer > 0) sock_.set_option(net::socket_base::receive_buffer_size(receive_buffer));
        sock_.connect({net::ip::make_address("127.0.0.1"), port});
        // The upgrade is written by hand. A fixed key will do, because the accept value in the
        // answer is not checked here.
        const std::string req = "GET /radio/ws?token=" + token +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        net::write(sock_, net::buffer(req));
        // read_until may take in more than the headers. Only the bytes up to and including the
        // blank line are consumed, so frames that arrived with them stay in the buffer for take.
        const std::size_t end = net::read_until(sock_, in_, "\r\n\r\n");
        in_.consume(end);
    }
    // One masked text frame (a zero mask leaves the payload as it is).
    void send_json(const json& m) {
        const std::string payload = m.dump();
        // 0x81 is a final text frame. The second byte holds the mask bit and a 7-bit length, so a
        // 40-byte payload gives 0xA8. Payloads must stay under 126 bytes, since 126 and 127
        // announce a longer length field. The four zeros are the mask, which WebSocket requires
        // from clients.
        std::string frame = {'\x81', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
        frame += payload;
        boost::asio::write(sock_, boost::asio::buffer(frame));
    }
    // Reads until a text message of this type; answers the sequence numbers of the
    // audio frames read on the way. A close fails the test.
    std::vector<std::uint32_t> frames_until(const std::string& type) {
        std::vector<std::uint32_t> seqs;
        for (;;) {
            const std::string head = take(2);
            std::size_t len = static_cast<unsigned char>(head[1]) & 0x7f;
            // 126 means the real length follows in two bytes and 127 in eight, high byte first. An
            // audio frame with 2000 bytes of payload is 2005 long and arrives as 126, 0x07, 0xD5:
            // 7 * 256 + 213 = 2005.
            if (len >= 126) {
                const std::string ext = take(len == 126 ? 2 : 8);
                len = 0;
                for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
            }
            const std::string payload = take(len);
            // The low four bits: 1 is text, 2 binary, 8 close. Anything else, pings included, is
            // read and passed over without an answer.
            const int opcode = head[0] & 0x0f;
            // Only type 1 frames with a payload count; their sequence number is in bytes 1 to 4.
            if (opcode == 2 && payload.size() > 5 && payload[0] == 1) {
                std::uint32_t seq = 0;
                for (int i = 1; i <= 4; ++i) seq = (seq << 8) | static_cast<unsigned char>(payload[i]);
                seqs.push_back(seq);
            } else if (opcode == 1 && json::parse(payload, nullptr, false).value("type", "") == type) {
                return seqs;
            } else if (opcode == 8) {
                ADD_FAILURE() << "closed while waiting for " << type;
                return seqs;
            }
        }
    }

private:
    std::string take(std::size_t n) {
        // Earlier reads may have left bytes in the buffer, so only the shortfall is read from the
        // socket. It blocks until those bytes arrive and throws if the connection ends first.
        if (in_.size() < n) boost::asio::read(sock_, in_, boost::asio::transfer_exactly(n - in_.size()));
        std::string out(static_cast<const char*>(in_.data().data()), n);
        in_.consume(n);
        return out;
    }
    // The socket is built on this context, so it must be declared first and destroyed last.
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket sock_;
    boost::asio::streambuf in_;
};
} // namespace

TEST(RadioKeepAlive, HalfOpenTalkerLosesTheFloorAndListenersGetTxEnd) {
    // The idle time-out runs in real time: this test does not move the service's clock, so the 45
    // s transmit limit cannot be what ends the transmission.
    LiveService svc([](orvane::dispatch::ServerOptions& o) { o.ws_idle_timeout_ms = 600; });
    WsClient listener(svc.port, svc.device_token("bob", "BRAVO-2"));
    ASSERT_FALSE(tune(listener, "460500").is_null());
    // After the upgrade this client reads nothing more, yet its socket stays open, so only the
    // unanswered ping can give it away.
    HalfOpenRadio dead(svc.port, svc.device_token("alice", "ALPHA-1"));
    dead.send_json(msg("tune", {{"freq", "460500"}}));
    dead.send_json(kTxStart);
    ASSERT_EQ(listener.next_of("tx_begin").json()["data"]["callsign"], "ALPHA-1");

    // Well over the 600 ms idle time, to leave room for a slow machine.
    auto end = listener.next_of("tx_end", 5000ms);
    ASSERT_EQ(end.kind, WsEvent::text) << "the dead socket was noticed";
    EXPECT_EQ(end.json()["data"]["reason"], "disconnect");
    listener.send_json(kTxStart);
    EXPECT_EQ(listener.next_of("tx_granted").kind, WsEvent::text);

    // A live client answers the pings (as browsers do) and keeps its link well past the idle time.
    EXPECT_TRUE(listener.quiet_for(2000ms));
    // The quiet 2000 ms were more than three idle periods, and the listener held the floor
    // throughout. A "stop" here shows that neither its link nor its transmission was cut in
    // between.
    listener.send_json(kTxStop);
    EXPECT_EQ(listener.next_of("tx_end").json()["data"]["reason"], "stop");
}

TEST(RadioSlowListener, LosesAudioNotItsLinkAndWhatItGetsStaysInOrder) {
    // CHARLIE-3's radio takes little at a time and reads nothing while ALPHA-1 talks:
    // its socket's queue fills, and the frames beyond it are dropped, not held without end.
    // (ALPHA-1 may send far faster than voice here, to fill the queue quickly.)
    LiveService svc([](orvane::dispatch::ServerOptions& o) { o.talker_frames = {1'000'000, 1}; });
    auto alpha = std::make_unique<WsClient>(svc.port, svc.device_token("alice", "ALPHA-1"));
    auto bravo = std::make_unique<WsClient>(svc.port, svc.device_token("bob", "BRAVO-2"));
    // The small receive buffer makes the sender's side back up sooner.
    HalfOpenRadio charlie(svc.port, svc.device_token("carol", "CHARLIE-3"), /*receive_buffer=*/4096);
    charlie.send_json(msg("tune", {{"freq", "460500"}}));
    // Waiting for tuned makes sure charlie is on the channel before ALPHA-1 keys. It then reads
    // nothing until the transmission is over.
    charlie.frames_until("tuned");
    ASSERT_FALSE(tune(*alpha, "460500").is_null());
    ASSERT_FALSE(tune(*bravo, "460500").is_null());
    alpha->send_json(kTxStart);
    ASSERT_EQ(alpha->next_of("tx_granted").kind, WsEvent::text);
    constexpr std::uint32_t kSent = 4000; // 8 MB: more than the kernel buffers on both ends (4 MB at most)
    const std::string opus(2000, '\x55');
    // The sequence number is the loop index, so the numbers charlie reads later tell exactly which
    // frames reached it.
    for (std::uint32_t seq = 0; seq < kSent; ++seq) alpha->send_binary(make_audio_frame(seq, opus));
    alpha->send_json(kTxStop);
    // BRAVO-2 having tx_end means the service has worked through everything ALPHA-1 sent. Only
    // then may charlie start reading; any sooner and its queue would drain and might drop nothing.
    // It also shows that one slow listener does not hold up another.
    ASSERT_EQ(bravo->next_of("tx_end", 10'000ms).kind, WsEvent::text);

    // Reaching tx_end at all shows that control messages get through even when audio was dropped.
    const auto heard = charlie.frames_until("tx_end");
    EXPECT_LT(heard.size(), kSent) << "a slow listener's frames are dropped beyond its queue";
    EXPECT_GE(heard.size(), 128U) << "a full queue's worth still arrives";
    // adjacent_find looks for a neighbour pair where the first is not smaller than the second;
    // finding none means the numbers strictly rise. Gaps are fine: 5, 9, 12 passes, while 5, 9, 9
    // or 9, 5 fails.
    EXPECT_EQ(std::adjacent_find(heard.begin(), heard.end(), std::greater_equal<>{}), heard.end())
        << "in the order sent, none twice";
    charlie.send_json(kTxStart);
    charlie.frames_until("tx_granted"); // its link and its control messages still work
}
