// The pairing API and approval page over real sockets, as a radio and a
// browser use them.
#include <regex>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "client.hpp"
#include "service.hpp"

using namespace orvane::testing;
using nlohmann::json;

namespace {
// Sent with the sign-in and decide posts, whose bodies are url-encoded fields. Tests that add a
// Cookie or an Origin copy this map first.
const std::map<std::string, std::string> kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// Starts a pairing and returns its code. EXPECT is used because gtest's ASSERT macros need a
// function returning void. An answer without a "code" string makes get() throw, which fails the
// test here and not at some later request.
std::string start_code(unsigned short port) {
    auto r = http(port, "POST", "/api/radio/pair/start");
    EXPECT_EQ(r.status, 200);
    return r.json()["code"].get<std::string>();
}

// "orvane_session=abc; Path=/; ..." -> "orvane_session=abc"
std::string cookie_pair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

// Returns the value of the first field called name, or an empty string if there is none. The
// pattern wants name and value side by side, in that order and in double quotes, so a change to
// the page's markup can make this come back empty. The name goes into the regex unescaped and must
// be a plain word.
std::string hidden(const std::string& html, const std::string& name) {
    std::smatch m;
    std::regex re("name=\"" + name + "\" value=\"([^\"]*)\"");
    return std::regex_search(html, m, re) ? m[1].str() : std::string();
}
} // namespace

// gtest builds a new fixture for each test, so pairings, sessions and used-up poll allowances do
// not carry over from one test to the next.
class HttpPairing : public ::testing::Test {
protected:
    // The space in the password makes the sign-in posts write it as correct+horse, so they also
    // cover form decoding.
    void SetUp() override { svc.store().add_account("alice", "correct horse", "ALPHA-1", svc.clock.now_ms()); }
    LiveService svc;
};

TEST_F(HttpPairing, BrowserApprovesThroughThePageAndTheRadioGetsItsToken) {
    const std::string code = start_code(svc.port);
    // The whole object is compared, so a pending answer may carry nothing besides its status.
    EXPECT_EQ(http(svc.port, "GET", "/api/radio/pair/poll?code=" + code).json(), json({{"status", "pending"}}));

    // Not signed in: the page asks for a sign-in and shows the code.
    auto page = http(svc.port, "GET", "/radio/pair?code=" + code);
    EXPECT_EQ(page.status, 200);
    // The password field is what marks the sign-in form here.
    EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
    EXPECT_NE(page.body.find(code), std::string::npos);

    auto wrong = http(svc.port, "POST", "/radio/pair/login", "username=alice&password=nope&code=" + code, kForm);
    EXPECT_EQ(wrong.status, 401);
    // A failed sign-in must leave no session behind.
    EXPECT_TRUE(wrong.header("set-cookie").empty());

    auto login =
        http(svc.port, "POST", "/radio/pair/login", "username=alice&password=correct+horse&code=" + code, kForm);
    // ASSERT, since everything after this needs the cookie from this answer.
    ASSERT_EQ(login.status, 303);
    // The redirect carries the code on, so the browser comes back to the same pairing once it is
    // signed in.
    EXPECT_EQ(login.header("location"), "/radio/pair?code=" + code);
    const std::string set_cookie = login.header("set-cookie");
    EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
    // A Cookie request header holds only name=value, so attributes such as Path and HttpOnly are
    // cut off first.
    const std::map<std::string, std::string> with_cookie = {{"Cookie", cookie_pair(set_cookie)}};

    auto me = http(svc.port, "GET", "/api/me", {}, with_cookie);
    EXPECT_EQ(me.json(), json({{"callsign", "ALPHA-1"}, {"username", "alice"}}));

    auto approve_page = http(svc.port, "GET", "/radio/pair?code=" + code, {}, with_cookie);
    ASSERT_EQ(approve_page.status, 200);
    // The csrf value is read from the form served to this session, as a browser would post it
    // back.
    const std::string csrf = hidden(approve_page.body, "csrf");
    ASSERT_FALSE(csrf.empty());

    auto headers = kForm;
    headers["Cookie"] = cookie_pair(set_cookie);
    // The cookie is valid and only the csrf value is wrong, so the 403 shows that a session alone
    // is not enough to decide.
    auto forged =
        http(svc.port, "POST", "/radio/pair/decide", "code=" + code + "&csrf=forged&decision=approve", headers);
    EXPECT_EQ(forged.status, 403);
    svc.clock.advance(1000);
    // The forged approval changed nothing: the code still waits for a decision.
    EXPECT_EQ(http(svc.port, "GET", "/api/radio/pair/poll?code=" + code).json()["status"], "pending");

    // Same cookie and code as the forged post. Only the csrf value differs, and it turns the 403
    // into a 200.
    auto ok =
        http(svc.port, "POST", "/radio/pair/decide", "code=" + code + "&csrf=" + csrf + "&decision=approve", headers);
    EXPECT_EQ(ok.status, 200);
    EXPECT_NE(ok.body.find("ALPHA-1"), std::string::npos);

    svc.clock.advance(2000);
    // The first poll after the approval hands over the token and uses up the code, so the token
    // has to be kept from this answer: the next poll gets 404.
    auto claimed = http(svc.port, "GET", "/api/radio/pair/poll?code=" + code);
    ASSERT_EQ(claimed.status, 200);
    EXPECT_EQ(claimed.json()["status"], "claimed");
    const std::string token = claimed.json()["token"];
    svc.clock.advance(2000);
    EXPECT_EQ(http(svc.port, "GET", "/api/radio/pair/poll?code=" + code).status, 404) << "a code is claimed once";

    // Shows that the token really links a radio: it opens the socket and gets a channel.
    WsClient radio(svc.port, token);
    EXPECT_EQ(tune(radio, "460500")["label"], "PH1 COMM");
}

TEST_F(HttpPairing, RefusingThroughThePageEndsTheCode) {
    const std::string code = start_code(svc.port);
    auto login =
        http(svc.port, "POST", "/radio/pair/login", "username=alice&password=correct+horse&code=" + code, kForm);
    auto headers = kForm;
    headers["Cookie"] = cookie_pair(login.header("set-cookie"));
    auto page = http(svc.port, "GET", "/radio/pair?code=" + code, {}, headers);
    // The csrf value comes from the page fetched with the same cookie, so this post differs from
    // an approval only in its decision.
    auto r = http(svc.port, "POST", "/radio/pair/decide",
                  "code=" + code + "&csrf=" + hidden(page.body, "csrf") + "&decision=refuse", headers);
    EXPECT_EQ(r.status, 200);
    // A refused code answers like an unknown one, at the very next poll.
    EXPECT_EQ(http(svc.port, "GET", "/api/radio/pair/poll?code=" + code).status, 404);
}

TEST_F(HttpPairing, DecidingWithoutASessionIsRefused) {
    const std::string code = start_code(svc.port);
    // Both the session and a proper csrf value are missing. The answer is 401, not the 403 given
    // for a bad csrf value within a session.
    auto r = http(svc.port, "POST", "/radio/pair/decide", "code=" + code + "&csrf=x&decision=approve", kForm);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(http(svc.port, "GET", "/api/me").status, 401);
}

TEST_F(HttpPairing, UnknownAndExpiredCodesAnswer404) {
    // A code that was not issued, text that is no code and no code at all get the same answer.
    EXPECT_EQ(http(svc.port, "GET", "/api/radio/pair/poll?code=BCDF-GHJK").status, 404);
    EXPECT_EQ(http(svc.port, "GET", "/api/radio/pair/poll?code=not-a-code").status, 404);
    EXPECT_EQ(http(svc.port, "GET", "/api/radio/pair/poll").status, 404);
    const std::string code = start_code(svc.port);
    // 300,000 ms is five minutes. The clock stands exactly that far past the start, so a code must
    // already be dead at the five-minute mark.
    svc.clock.advance(300'000);
    EXPECT_EQ(http(svc.port, "GET", "/api/radio/pair/poll?code=" + code).status, 404);
}

// Polls are paced per client address: a stranger polling someone else's code, or
// polling codes at random, is slowed down without slowing down the radio itself.
TEST_F(HttpPairing, PollsAreLimitedPerAddressNotPerCode) {
    const std::string code = start_code(svc.port);
    int stranger_answered = 0;
    // Nothing advances svc.clock in this loop, so the allowance runs out and a 429 ends it. The
    // ASSERT_LT stops the test at the hundredth answered poll if no limit applies.
    while (http_from("127.0.0.9", svc.port, "GET", "/api/radio/pair/poll?code=" + code).status != 429)
        ASSERT_LT(++stranger_answered, 100) << "polls from one address are limited";
    EXPECT_GE(stranger_answered, 2) << "a few polls at once are fine";
    auto radio = http(svc.port, "GET", "/api/radio/pair/poll?code=" + code);
    EXPECT_EQ(radio.status, 200) << "the stranger's polls do not slow the radio's own";
    EXPECT_EQ(radio.json()["status"], "pending");

    int guesses = 0;
    HttpReply r;
    // The last letter steps through twenty: guess 0 asks for BCDF-GHJB, guess 1 for BCDF-GHJC, and
    // guess 20 starts again at B. Polls for codes that do not exist must count towards the limit
    // as well.
    while ((r = http_from("127.0.0.10", svc.port, "GET",
                          "/api/radio/pair/poll?code=BCDF-GHJ" + std::string(1, "BCDFGHJKLMNPQRSTVWXZ"[guesses % 20])))
               .status != 429)
        ASSERT_LT(++guesses, 100) << "guessing codes from one address is limited";
    EXPECT_EQ(r.header("retry-after"), "1");
    svc.clock.advance(60'000);
    // A minute frees the address again. The real code is still pending, as 60,000 ms is well
    // within its five minutes.
    EXPECT_EQ(http_from("127.0.0.10", svc.port, "GET", "/api/radio/pair/poll?code=" + code).status, 200);
}

// Login CSRF: another site must not sign a visitor into an account of its choosing.
TEST_F(HttpPairing, SignInPostedFromAnotherSiteIsRefused) {
    // An origin is scheme, host and port, so the port the service happens to listen on belongs in
    // it.
    const std::string own = "http://127.0.0.1:" + std::to_string(svc.port);
    struct Case {
        std::map<std::string, std::string> headers;
        int status;
    };
    // Each case sends the right password, so the headers alone decide between 403 and 303.
    // Browsers send the origin "null" from opaque origins such as sandboxed frames, and it counts
    // as foreign. The third case has no Origin at all and is refused on Sec-Fetch-Site.
    for (const auto& c : {Case{{{"Origin", "https://evil.example"}}, 403}, Case{{{"Origin", "null"}}, 403},
                          Case{{{"Sec-Fetch-Site", "cross-site"}}, 403},
                          Case{{{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 303},
                          Case{{}, 303}}) { // not a browser: nothing to forge
        auto headers = kForm;
        headers.insert(c.headers.begin(), c.headers.end());
        auto r = http(svc.port, "POST", "/radio/pair/login", "username=alice&password=correct+horse", headers);
        EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "no origin" : c.headers.begin()->second);
        // Browsers store cookies from error answers too, so a 403 that set one would still sign
        // the visitor in.
        if (c.status != 303) {
            EXPECT_EQ(r.header("set-cookie"), "");
        }
    }
}

// A device that reached a disabled account (a code collected after disabling, with an
// older release) is refused by name everywhere, so the radio forgets its token.
TEST_F(HttpPairing, DeviceOfADisabledAccountIsRefusedEverywhere) {
    const std::string token = svc.device_token("bob", "BRAVO-2");
    WsClient before(svc.port, token);
    // The reply proves that the socket is linked before the account is disabled.
    ASSERT_FALSE(tune(before, "460500").is_null());
    // A second connection to the database file goes round svc.store(), so the service is not told
    // of the change through its own store object.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((svc.dir.path() / "dispatch.db").c_str(), &raw), SQLITE_OK);
    // Waits up to five seconds for a lock held by the service, where the update would otherwise
    // fail at once with SQLITE_BUSY.
    sqlite3_busy_timeout(raw, 5000);
    ASSERT_EQ(
        sqlite3_exec(raw, "UPDATE accounts SET disabled_at = 1 WHERE username = 'bob'", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(raw);

    // "never" is not a type the test expects to arrive, so this waits for the close itself.
    auto closed = before.next_of("never", 3000ms);
    EXPECT_EQ(closed.kind, WsEvent::closed) << "the open socket is closed";
    EXPECT_EQ(closed.close_code, 4403);
    // A new link with the same token gets the same close code as the one that was already open.
    WsClient after(svc.port, token);
    EXPECT_EQ(after.next(3000ms).close_code, 4403);
    auto me = http(svc.port, "GET", "/api/me", {}, {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(me.json()["error"], "revoked_device");
}

TEST_F(HttpPairing, RadioRequestsWorkFromAnotherOriginWithoutCookies) {
    auto r = http(svc.port, "POST", "/api/radio/pair/start", {},
                  {{"Origin", "orvane://app"}, {"Accept", "application/json"}});
    // Browsers do not accept "*" for requests sent with credentials, so this opens pairing to any
    // page, but only without cookies.
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    // The answer holds a fresh code, which no cache may keep.
    EXPECT_EQ(r.header("cache-control"), "no-store");
    // /api/me is readable with cookies only by the radio's own page and loopback pages.
    EXPECT_EQ(http(svc.port, "GET", "/api/me", {}, {{"Origin", "https://evil.example"}})
                  .header("access-control-allow-origin"),
              "");
    // This request carries no cookie or token, yet the headers must be there, or the page could
    // not read the answer.
    auto local = http(svc.port, "GET", "/api/me", {}, {{"Origin", "http://127.0.0.1:5173"}});
    EXPECT_EQ(local.header("access-control-allow-origin"), "http://127.0.0.1:5173");
    EXPECT_EQ(local.header("access-control-allow-credentials"), "true");
}

TEST_F(HttpPairing, HealthAndWrongMethods) {
    auto h = http(svc.port, "GET", "/healthz");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.json()["status"], "ok");
    // The path exists but takes POST, hence 405; a path that does not exist gets 404.
    EXPECT_EQ(http(svc.port, "GET", "/api/radio/pair/start").status, 405);
    EXPECT_EQ(http(svc.port, "GET", "/nothing/here").status, 404);
    // The body limit holds: a huge form is refused, not read into memory.
    EXPECT_EQ(http(svc.port, "POST", "/radio/pair/login", std::string(100'000, 'a'), kForm).status, 413);
}

TEST_F(HttpPairing, PageEscapesWhatItEchoes) {
    // The query decodes to <script>, which must not come back as markup in the error page.
    auto r = http(svc.port, "GET", "/radio/pair?code=%3Cscript%3E");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.header("content-security-policy").find("default-src 'none'"), std::string::npos);
}

// The radio's own page has no cookie of ours; it asks who it is with its device token.
TEST_F(HttpPairing, IdentityForTheDeviceToken) {
    const std::string token = svc.device_token("alice", "ALPHA-1");
    const std::string revoked = svc.device_token("carol", "CHARLIE-3");
    // The token was issued before this, so it belongs to a known device whose account has since
    // been revoked.
    svc.store().revoke_account("carol", svc.clock.now_ms());
    // The radio forgets its token only on the two named refusals, so nothing else may carry them.
    struct Case {
        std::string authorization;
        int status;
        std::string error;
    };
    // The scheme's case does not matter. An empty token, another scheme or a bare token count as
    // not signed in, even when the token itself is good. Only a bearer token that was looked up
    // gets one of the two named errors.
    for (const auto& c : {Case{"Bearer " + token, 200, ""}, Case{"bearer " + token, 200, ""},
                          Case{"Bearer " + revoked, 401, "revoked_device"},
                          Case{"Bearer not-a-token", 401, "unknown_device"}, Case{"Bearer ", 401, "not signed in"},
                          Case{"Basic " + token, 401, "not signed in"}, Case{token, 401, "not signed in"}}) {
        auto r = http(svc.port, "GET", "/api/me", {}, {{"Authorization", c.authorization}, {"Origin", "orvane://app"}});
        EXPECT_EQ(r.status, c.status) << c.authorization;
        if (c.status == 200) {
            EXPECT_EQ(r.json(), json({{"callsign", "ALPHA-1"}, {"username", "alice"}}));
        } else {
            EXPECT_EQ(r.json()["error"], c.error) << c.authorization;
        }
        // Checked for refusals as well as successes: without these headers the radio's page could
        // not read which error it got.
        EXPECT_EQ(r.header("access-control-allow-origin"), "orvane://app");
        EXPECT_EQ(r.header("access-control-allow-credentials"), "true");
    }
}

TEST_F(HttpPairing, PreflightForTheIdentityRequestAdmitsOnlyCredentialedOrigins) {
    // A browser sends this OPTIONS request by itself before a cross-origin GET with an
    // Authorization header, and sends the GET only if the answer allows it.
    auto radio = http(svc.port, "OPTIONS", "/api/me", {},
                      {{"Origin", "orvane://app"},
                       {"Access-Control-Request-Method", "GET"},
                       {"Access-Control-Request-Headers", "authorization"}});
    EXPECT_EQ(radio.status, 204);
    EXPECT_EQ(radio.header("access-control-allow-origin"), "orvane://app");
    EXPECT_EQ(radio.header("access-control-allow-credentials"), "true");
    EXPECT_EQ(radio.header("access-control-allow-headers"), "Authorization");
    EXPECT_EQ(radio.header("access-control-allow-methods"), "GET");
    // The answer depends on the Origin, so a cache must not reuse it for another one.
    EXPECT_EQ(radio.header("vary"), "Origin");

    // With neither header in the answer, the browser does not go on to the real request.
    auto evil = http(svc.port, "OPTIONS", "/api/me", {}, {{"Origin", "https://evil.example"}});
    EXPECT_EQ(evil.header("access-control-allow-origin"), "");
    EXPECT_EQ(evil.header("access-control-allow-credentials"), "");
}
