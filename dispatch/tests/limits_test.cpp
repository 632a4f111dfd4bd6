// What one client may cost the service, over real sockets: rate limits on
// sign-in and pairing, connection caps, the per-unit control-message limit,
// voice flowing during a sign-in flood, and the order of one unit's messages
// with several I/O threads. Also HEAD answers and the public origin.
#include <atomic>
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "client.hpp"
#include "core/protocol.hpp"
#include "service.hpp"

using namespace orvane::testing;
using nlohmann::json;
using orvane::dispatch::make_audio_frame;
using orvane::dispatch::ServerOptions;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
const std::map<std::string, std::string> kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// Both values go into the body as they are, without url-encoding, so callers must pass plain
// letters and digits.
HttpReply sign_in(unsigned short port, const std::string& user, const std::string& password) {
    return http(port, "POST", "/radio/pair/login", "username=" + user + "&password=" + password, kForm);
}

} // namespace

TEST(RateLimits, SignInIsLimitedPerAddressAndPerAccount) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing. Inside
        // this struct the name hides the tune() helper.
        void (*tune)(ServerOptions&);
        std::vector<std::string> usernames; // tried in turn, wrong password each time
        int allowed;                        // attempts answered before the first 429
    };
    // Per address: different accounts from one address share a budget.
    // Per account: one account is limited though the address has budget left,
    // and another account is still served.
    for (const auto& c : {Case{"per address",
                               [](ServerOptions& o) {
                                   // Three tries in 60,000 ms: a, b and c are answered with 401
                                   // and d gets the 429, so answered ends at 3.
                                   o.sign_in.per_address = {3, 60'000};
                               },
                               {"a", "b", "c", "d", "e"},
                               3},
                          Case{"per account",
                               [](ServerOptions& o) {
                                   // Two tries in 60,000 ms: alice's third attempt gets the 429,
                                   // so answered ends at 2.
                                   o.sign_in.per_account = {2, 60'000};
                               },
                               {"alice", "alice", "alice", "alice"},
                               2}}) {
        // A new service for each case, so one case does not start with the other's used-up budget.
        LiveService svc(c.tune);
        svc.store().add_account("alice", "right", "ALPHA-1", svc.clock.now_ms());
        int answered = 0;
        HttpReply refused;
        for (const auto& u : c.usernames) {
            auto r = sign_in(svc.port, u, "wrong");
            if (r.status == 429) {
                refused = r;
                break;
            }
            // Accounts that do not exist get the same 401 as alice with a wrong password.
            EXPECT_EQ(r.status, 401) << c.name;
            ++answered;
        }
        EXPECT_EQ(answered, c.allowed) << c.name;
        ASSERT_EQ(refused.status, 429) << c.name;
        // stoi throws if the header is missing, which fails the test too.
        EXPECT_GE(std::stoi(refused.header("retry-after")), 1) << c.name;
        // The slow answer is real waiting, so it is measured with steady_clock and not with the
        // service's clock, which the test moves by hand.
        const auto asked = std::chrono::steady_clock::now();
        // Were the right password let through here, someone guessing could go on trying during the
        // wait and still find it.
        EXPECT_EQ(sign_in(svc.port, "alice", "right").status, 429) << c.name << ": the right password waits too";
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms) << c.name << ": a refused client is answered slowly";
        svc.clock.advance(60'000);
        EXPECT_EQ(sign_in(svc.port, "alice", "right").status, 303) << c.name << ": allowed again after the wait";
    }
}

TEST(RateLimits, PairingStartIsLimitedPerAddress) {
    LiveService svc([](ServerOptions& o) { o.pair_start_per_address = {2, 10'000}; });
    EXPECT_EQ(http(svc.port, "POST", "/api/radio/pair/start").status, 200);
    EXPECT_EQ(http(svc.port, "POST", "/api/radio/pair/start").status, 200);
    auto r = http(svc.port, "POST", "/api/radio/pair/start");
    EXPECT_EQ(r.status, 429);
    // Retry-After is in seconds. No time has passed on the service's clock, so the wait is the
    // whole 10,000 ms, that is 10.
    EXPECT_EQ(r.header("retry-after"), "10");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << "the radio's page can read the answer";
    svc.clock.advance(10'000);
    EXPECT_EQ(http(svc.port, "POST", "/api/radio/pair/start").status, 200);
}

TEST(ConnectionCaps, PerAddressCapClosesTheExtraConnectionAtOnce) {
    LiveService svc([](ServerOptions& o) { o.max_connections_per_address = 3; });
    net::io_context ioc;
    // These sockets stay open without sending a byte: a connection counts towards the cap from the
    // start, not from its first request.
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<tcp::socket>(ioc));
        held.back()->connect({net::ip::make_address("127.0.0.1"), svc.port});
    }
    tcp::socket extra(ioc);
    // The connect itself succeeds, as the system completes it before the service decides. The
    // refusal shows only in the read below.
    extra.connect({net::ip::make_address("127.0.0.1"), svc.port});
    char byte = 0;
    boost::system::error_code ec;
    // Blocks until the service closes. An eof here means that not even an error answer was sent.
    net::read(extra, net::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, net::error::eof) << "closed without being read";

    // Destroying the socket closes it, which leaves two held and room for one more.
    held.pop_back();
    // The slot is freed once the service sees the close.
    int status = 0;
    // While the slot is still taken, the request's connection is closed and http throws. The loop
    // then waits 20 ms and tries again, up to 50 times, or about a second of waiting.
    for (int i = 0; i < 50 && status != 200; ++i) {
        try {
            status = http(svc.port, "GET", "/healthz").status;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_EQ(status, 200);
}

TEST(ControlLimit, UnitSendingControlMessagesTooFastIsClosed) {
    LiveService svc([](ServerOptions& o) { o.control_messages = {10, 1'000}; });
    WsClient unit(svc.port, svc.device_token("alice", "ALPHA-1"));
    // Uses up the ten messages exactly. Each tune waits for its reply, so all ten have been
    // handled before the next one goes out.
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(tune(unit, i % 2 ? "460500" : "460125").is_null()) << i;
    // The eleventh message, with no time advanced on the service's clock. It is sent without
    // tune(), as the expected outcome is a close and not a reply.
    unit.send_json(msg("tune", {{"freq", "460500"}}));
    auto closed = unit.next_of("never");
    EXPECT_EQ(closed.kind, WsEvent::closed);
    // Not 4403, the code for a revoked device.
    EXPECT_EQ(closed.close_code, 4429) << "a code after which the radio links again";
}

TEST(Flood, VoiceKeepsFlowingWhileSignInsAreHammered) {
    LiveService svc;
    // An account that exists, so half of the flood is checked against a real password and the
    // other half, for "nobody", against none.
    svc.store().add_account("victim", "right", "VICTIM-1", svc.clock.now_ms());
    WsClient alpha(svc.port, svc.device_token("alice", "ALPHA-1"));
    WsClient bravo(svc.port, svc.device_token("bob", "BRAVO-2"));
    ASSERT_FALSE(tune(alpha, "460500").is_null());
    ASSERT_FALSE(tune(bravo, "460500").is_null());
    alpha.send_json(msg("tx_start", {{"emergency", false}}));
    // Frames may be sent only once the talker has been granted the channel. Waiting for tx_begin
    // also takes the listener past its earlier messages, so the loop below can expect nothing but
    // audio.
    ASSERT_EQ(alpha.next_of("tx_granted").kind, WsEvent::text);
    ASSERT_EQ(bravo.next_of("tx_begin").kind, WsEvent::text);

    // Shared between the four flood threads and the test's own thread, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t)
        flood.emplace_back([&, t] {
            // Odd threads try the existing account and even ones an unknown one. Each round also
            // starts a pairing, so both limited endpoints are under load.
            while (!stop) {
                sign_in(svc.port, t % 2 ? "victim" : "nobody", "wrong");
                http(svc.port, "POST", "/api/radio/pair/start");
                ++answers;
            }
        });
    // 100 frames at the talker's pace; each must reach the listener well within a second.
    std::chrono::milliseconds worst{0};
    int heard = 0;
    for (std::uint32_t seq = 0; seq < 100; ++seq) {
        const auto sent = std::chrono::steady_clock::now();
        alpha.send_binary(make_audio_frame(seq, "voice"));
        auto e = bravo.next(2000ms);
        // Ends the loop on a timeout or any other message, which leaves heard below 100. An ASSERT
        // here would return while the flood threads are still joinable, and destroying those ends
        // the whole program.
        if (e.kind != WsEvent::binary) break;
        ++heard;
        worst = std::max(
            worst, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
        // Counts from the time of sending, so the wait for the listener is part of the 20 ms. That
        // keeps the pace at 50 frames a second, and the 100 frames take about two seconds.
        std::this_thread::sleep_until(sent + 20ms);
    }
    // The threads use svc.port and the two atomics by reference, so they are joined before any of
    // these goes away.
    stop = true;
    for (auto& t : flood) t.join();
    EXPECT_EQ(heard, 100);
    EXPECT_LT(worst, 1000ms) << "password hashing must not hold up the relay";
    EXPECT_GT(answers.load(), 4) << "the flood was answered";
}

TEST(Ordering, OneUnitsBurstTakesEffectInOrderWithManyThreads) {
    LiveService svc([](ServerOptions& o) {
        // With several I/O threads, messages from one socket could be handled at the same time
        // unless the service keeps them in order.
        o.threads = 4;
        // The burst is 40 rounds of three messages, 120 in all. A limit of 1,000 keeps the control
        // limit from closing the unit.
        o.control_messages = {1'000, 1};
    });
    WsClient unit(svc.port, svc.device_token("alice", "ALPHA-1"));
    WsClient other(svc.port, svc.device_token("bob", "BRAVO-2"));
    // This unit stays on 460125 throughout, so it can hear only the rounds held there.
    ASSERT_FALSE(tune(other, "460125").is_null());
    const char* freqs[] = {"460500", "460125"};
    const int rounds = 40;
    // Nothing waits for an answer in this loop, so the service can have many messages from one
    // unit at hand at once.
    for (int i = 0; i < rounds; ++i) {
        unit.send_json(msg("tune", {{"freq", freqs[i % 2]}}));
        unit.send_json(msg("tx_start", {{"emergency", false}}));
        unit.send_json(msg("tx_stop"));
    }
    // Each round: tuned to the right channel, granted there, ended there.
    for (int i = 0; i < rounds; ++i) {
        // next() and not next_of(): a message that is extra, missing or out of place must fail the
        // test, not be passed over.
        auto tuned = unit.next();
        ASSERT_EQ(tuned.type(), "tuned") << i;
        // Even rounds are on 460500 and odd ones on 460125. The answer gives the frequency as a
        // number, though the request sent it as a string.
        EXPECT_EQ(tuned.json()["data"]["freq_khz"], std::stoi(freqs[i % 2])) << i;
        EXPECT_EQ(unit.next().type(), "tx_granted") << i;
        auto end = unit.next();
        EXPECT_EQ(end.type(), "tx_end") << i;
        EXPECT_EQ(end.json()["data"]["reason"], "stop") << i;
    }
    // The unit on 460125 heard every second round begin and end, in order.
    for (int i = 1; i < rounds; i += 2) {
        // Odd rounds only, 20 of the 40. A tx_begin leaking over from a 460500 round would upset
        // the pairs here.
        EXPECT_EQ(other.next().type(), "tx_begin") << i;
        EXPECT_EQ(other.next().type(), "tx_end") << i;
    }
}

TEST(HttpCorrectness, HeadAnswerHasNoBodyAndTheConnectionGoesOn) {
    LiveService svc;
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), svc.port});
    // Both requests go out in one write. HTTP/1.1 keeps the connection open after the first, and
    // the second asks for a close, which is what ends the read loop below.
    const std::string two =
        "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    net::write(sock, net::buffer(two));
    std::string all;
    // Takes the end of the stream as an error code, so read_some returns 0 and ends the loop where
    // it would otherwise throw.
    boost::system::error_code ec;
    char buf[4096];
    while (std::size_t n = sock.read_some(net::buffer(buf), ec)) all.append(buf, n);
    // The search starts at 1 to skip the first answer's own status line at 0.
    const auto second = all.find("HTTP/1.1", 1);
    ASSERT_NE(second, std::string::npos) << all;
    const std::string head = all.substr(0, second);
    EXPECT_NE(head.find("Content-Length: "), std::string::npos) << "the GET answer's length";
    // Skips the four characters of the blank line that ends the headers. Anything left before the
    // next status line would be a body, which a client would take for the start of the second
    // answer.
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << "and no body";
    EXPECT_EQ(all.substr(second, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(all.find("\"status\":\"ok\"", second), std::string::npos);
}

TEST(PublicOrigin, HttpsOriginMakesTheCookieSecureAndLinksAbsolute) {
    // The test still connects over plain http on loopback. The configured origin, not the
    // connection, decides about Secure and the links.
    LiveService svc([](ServerOptions& o) { o.public_origin = "https://dispatch.example.org"; });
    svc.store().add_account("alice", "right", "ALPHA-1", svc.clock.now_ms());
    auto r = http(svc.port, "POST", "/radio/pair/login", "username=alice&password=right&code=BCDF-GHJK", kForm);
    ASSERT_EQ(r.status, 303);
    EXPECT_NE(r.header("set-cookie").find("; Secure"), std::string::npos);
    // The code was not issued by this service, yet the redirect passes it on; signing in does not
    // depend on it.
    EXPECT_EQ(r.header("location"), "https://dispatch.example.org/radio/pair?code=BCDF-GHJK");

    // A second service with default options, for the contrast.
    LiveService plain;
    plain.store().add_account("alice", "right", "ALPHA-1", plain.clock.now_ms());
    auto p = http(plain.port, "POST", "/radio/pair/login", "username=alice&password=right", kForm);
    ASSERT_EQ(p.status, 303);
    EXPECT_EQ(p.header("set-cookie").find("Secure"), std::string::npos) << "plain http on loopback";
    EXPECT_EQ(p.header("location"), "/radio/pair") << "relative: the page may have been opened by another name";
}

TEST(RateLimits, BehindATrustedProxyTheForwardedClientIsLimited) {
    struct Case {
        const char* name;
        bool trust;
        int second_client_status; // another client behind the same proxy
    };
    for (auto c : {Case{"trusted proxy", true, 401}, Case{"anyone else: the header is ignored", false, 429}}) {
        LiveService svc([&](ServerOptions& o) {
            o.sign_in.per_address = {2, 60'000};
            if (c.trust) o.trusted_proxies = {"127.0.0.1"};
        });
        auto from = [&](const std::string& xff) {
            return http(svc.port, "POST", "/radio/pair/login", "username=a&password=b",
                        {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-For", xff}})
                .status;
        };
        EXPECT_EQ(from("198.51.100.1, 203.0.113.5"), 401) << c.name;
        EXPECT_EQ(from("203.0.113.5"), 401) << c.name;
        EXPECT_EQ(from("10.0.0.1, 203.0.113.5"), 429) << c.name << ": the proxy's own entry is the client";
        EXPECT_EQ(from("203.0.113.6"), c.second_client_status) << c.name;
    }
}

namespace {
// Builds the request as raw text. The headers are a list of pairs and not a map, so that a name
// can occur twice, as the X-Forwarded-For test below needs.
std::string sign_in_request(const std::string& user, const std::string& password,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return raw_request("POST", "/radio/pair/login", "username=" + user + "&password=" + password, headers);
}
} // namespace

// Radio handshakes, pairing polls and the like never wait behind password hashing,
// and a full sign-in lane refuses sign-ins only.
TEST(SignInLane, RadioWorkIsNotQueuedBehindPasswordHashing) {
    // One worker and a queue of eight, which the 20 sign-ins below are meant to overrun.
    LiveService svc([](ServerOptions& o) {
        o.workers = 1;
        o.worker_queue = 8;
    });
    // The token and the code are fetched before the flood, so that only linking and polling are
    // tried under load.
    const std::string token = svc.device_token("alice", "ALPHA-1");
    const std::string code = http(svc.port, "POST", "/api/radio/pair/start").json()["code"];
    std::vector<std::unique_ptr<PendingHttp>> flood;
    for (int i = 0; i < 20; ++i)
        flood.push_back(std::make_unique<PendingHttp>(svc.port, sign_in_request("nobody" + std::to_string(i), "wrong"),
                                                      "127.0.1." + std::to_string(i + 1)));
    // Gives the service time to take up the posts, so the radio arrives while they are being
    // worked on.
    std::this_thread::sleep_for(100ms);

    WsClient radio(svc.port, token);
    EXPECT_FALSE(tune(radio, "460500").is_null()) << "the radio links while sign-ins hash";
    EXPECT_EQ(http(svc.port, "GET", "/api/radio/pair/poll?code=" + code).status, 200);
    // Each sign-in must still get an answer: 401 if it was checked, 429 if it was turned away.
    for (auto& f : flood) {
        const int status = f->answer().status;
        EXPECT_TRUE(status == 401 || status == 429) << status;
    }
}

TEST(RateLimits, IPv6ClientsAreLimitedByTheirSlash64) {
    LiveService svc([](ServerOptions& o) {
        o.sign_in.per_address = {2, 60'000};
        // The IPv6 addresses come in through the forwarded header, so the test needs no IPv6
        // network.
        o.trusted_proxies = {"127.0.0.1"};
    });
    auto from = [&](const std::string& client) {
        return http(svc.port, "POST", "/radio/pair/login", "username=a&password=b",
                    {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-For", client}})
            .status;
    };
    EXPECT_EQ(from("2001:db8:1:2::1"), 401);
    // A /64 is the first four groups, here 2001:db8:1:2. The other four may be anything, since one
    // client can usually pick freely among them.
    EXPECT_EQ(from("2001:db8:1:2:ffff:ffff:ffff:fffe"), 401);
    EXPECT_EQ(from("2001:db8:1:2::3"), 429) << "one /64 is one client";
    EXPECT_EQ(from("2001:db8:1:3::1"), 401) << "the next /64 is another";
}

// Wrong tries at an account, from one address or several, must not keep its owner out.
TEST(RateLimits, StrangerGuessingAnAccountDoesNotLockItsOwnerOut) {
    // The test runs into several refusals, and the usual slow answer would make it wait in real
    // time for each of them.
    LiveService svc([](ServerOptions& o) { o.limited_answer_delay_ms = 0; });
    svc.store().add_account("alice", "right", "ALPHA-1", svc.clock.now_ms());
    auto try_from = [&](const std::string& address, const std::string& password) {
        return http_from(address, svc.port, "POST", "/radio/pair/login", "username=alice&password=" + password, kForm)
            .status;
    };
    // One wrong try every 6 s from one address.
    for (int i = 0; i < 15; ++i) {
        // The result is ignored, as some of the 15 tries may be refused. Together they cover 90
        // seconds on the service's clock.
        try_from("127.0.0.1", "wrong");
        svc.clock.advance(6'000);
    }
    // The account has had many wrong tries by now, but none from this address.
    EXPECT_EQ(try_from("127.0.0.2", "right"), 303) << "the owner, from another address";
    EXPECT_EQ(try_from("127.0.0.1", "wrong"), 429) << "the stranger's address is held";

    // Strangers at several addresses use up the account's allowance...
    int refused = 0;
    // Four new addresses with three wrong tries each, 12 in all, with no time passing between
    // them. The comparison adds 1 for each 429.
    for (int a = 11; a <= 14; ++a)
        for (int i = 0; i < 3; ++i) refused += try_from("127.0.0." + std::to_string(a), "wrong") == 429;
    EXPECT_GE(refused, 1) << "guessing from many addresses is slowed down";
    // ...and still the owner signs in, from an address with no failures at the account.
    EXPECT_EQ(try_from("127.0.0.2", "right"), 303);
    // A new address gets one try at the account, then it is held too.
    EXPECT_EQ(try_from("127.0.0.3", "wrong"), 401);
    // Held after a single failure, because the account's own allowance is already used up.
    EXPECT_EQ(try_from("127.0.0.3", "wrong"), 429);
}

// Behind a proxy that adds its own header line, the client is the last entry of the last line.
TEST(RateLimits, ForwardedClientIsTheLastEntryOfAllHeaderLines) {
    LiveService svc([](ServerOptions& o) {
        // A single try per address, so the second request shows at once whether it was taken for
        // the same client.
        o.sign_in.per_address = {1, 60'000};
        o.trusted_proxies = {"127.0.0.1"};
    });
    // Sends two X-Forwarded-For lines: an invented one first, then the one the proxy would add,
    // which ends in 203.0.113.5.
    auto from = [&](const std::string& invented) {
        PendingHttp r(svc.port,
                      sign_in_request(
                          "a", "b", {{"X-Forwarded-For", invented}, {"X-Forwarded-For", "198.51.100.1, 203.0.113.5"}}));
        return r.answer().status;
    };
    EXPECT_EQ(from("10.0.0.1"), 401);
    EXPECT_EQ(from("10.0.0.2"), 429) << "an invented first line does not make another client";
}

// A paired unit that sends valid frames flat out must not fan each one out to everyone.
TEST(AudioLimit, TalkerSendingFlatOutIsHeldToTheVoiceRate) {
    LiveService svc;
    WsClient alpha(svc.port, svc.device_token("alice", "ALPHA-1"));
    WsClient bravo(svc.port, svc.device_token("bob", "BRAVO-2"));
    ASSERT_FALSE(tune(alpha, "460500").is_null());
    ASSERT_FALSE(tune(bravo, "460500").is_null());
    alpha.send_json(msg("tx_start", {{"emergency", false}}));
    ASSERT_EQ(alpha.next_of("tx_granted").kind, WsEvent::text);
    ASSERT_EQ(bravo.next_of("tx_begin").kind, WsEvent::text);
    const auto start = std::chrono::steady_clock::now();
    // Sends 400 frames with no pause between them, where a talker at the voice rate would need
    // eight seconds.
    for (std::uint32_t seq = 0; seq < 400; ++seq) alpha.send_binary(make_audio_frame(seq, "voice"));
    // The extra half second allows for frames that are still being relayed after the last send.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() + 0.5;
    int heard = 0;
    // Counts frames until none has come for 500 ms or something other than audio arrives.
    for (WsEvent e; (e = bravo.next(500ms)).kind == WsEvent::binary;) ++heard;
    EXPECT_GE(heard, 20) << "speech at the voice rate still goes through";
    // The bound follows the time measured. If sending took 0.1 s, seconds is 0.6 and at most 60 +
    // 30 = 90 of the 400 frames may arrive.
    EXPECT_LE(heard, 60 + static_cast<int>(50 * seconds)) << "one second's worth at once, then 50 a second";
}

// A radio whose token is checked just before its device is revoked is closed too.
TEST(Revocation, SocketStillInItsHandshakeIsClosed) {
    LiveService svc;
    const std::string token = svc.device_token("alice", "ALPHA-1");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((svc.dir.path() / "dispatch.db").c_str(), &raw), SQLITE_OK);
    // Without it, a moment's lock held by the service would make BEGIN IMMEDIATE fail at once.
    sqlite3_busy_timeout(raw, 5000);
    // Hold the database: the token check reads the device, then waits to note when it was seen.
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Links on another thread, as the handshake may not finish until the lock is released below by
    // this one.
    auto linking = std::async(std::launch::async, [&] { return std::make_unique<WsClient>(svc.port, token); });
    // Real time for the handshake to get as far as its wait on the database. Revoking sooner would
    // only test a token that was already revoked when first read.
    std::this_thread::sleep_for(300ms);
    // The revocation and the end of the lock come in one commit, so the waiting check cannot go on
    // before the device is revoked. There is no WHERE, as the test has just the one device.
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE devices SET revoked_at = 1; COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    // Hands over the linked client, or rethrows here whatever went wrong on the other thread.
    auto radio = linking.get();
    auto e = radio->next_of("never", 3000ms);
    EXPECT_EQ(e.kind, WsEvent::closed);
    // The same close code as for a device revoked while its socket was open.
    EXPECT_EQ(e.close_code, 4403);
}
