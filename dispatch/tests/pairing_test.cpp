// Pairing state with an injected clock: code shape, approval, single claim,
// expiry at 300 s, and tokens never stored in the clear.
#include <fstream>
#include <set>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/pairing.hpp"
#include "service.hpp"

using namespace orvane::dispatch;
using orvane::testing::TempDir;

namespace {
// The members are rebuilt for every test, so no code, device or revocation carries over from one
// to the next. Tests move time with clock.advance instead of sleeping.
class PairingTest : public ::testing::Test {
protected:
    void SetUp() override {
        crypto_init();
        alice = store.add_account("alice", "pw", "ALPHA-1", clock.now_ms());
    }
    // Declaration order matters: members are built top to bottom and destroyed in reverse, so the
    // directory must come before the database opened inside it, and pairing must follow the store
    // and clock it is built from.
    TempDir dir;
    ManualClock clock;
    Store store{dir.path() / "p.db"};
    Pairing pairing{store, clock};
    Account alice;
};
} // namespace

TEST_F(PairingTest, CodesUseTheConsonantAlphabetAndLastFiveMinutes) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto s = pairing.start();
        // Twenty letters in eight places: no vowels, no Y and no digits.
        EXPECT_TRUE(std::regex_match(s.code, std::regex("[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}")))
            << s.code;
        EXPECT_EQ(s.expires_in, 300);
        seen.insert(s.code);
    }
    // There are 20^8, or 25.6 billion, possible codes, so a repeat among 50 random ones points to
    // a broken generator rather than bad luck.
    EXPECT_EQ(seen.size(), 50u);
}

TEST_F(PairingTest, NormalizesTheWaysPeopleTypeACode) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // Case, the dash and outer spaces are forgiven. Seven or nine letters, an empty string, or a
    // letter outside the alphabet (the A and E of ABCD-EFGH) give nullopt.
    for (const auto& c : {Case{"BCDF-GHJK", "BCDFGHJK"}, Case{"bcdfghjk", "BCDFGHJK"}, Case{" bcdf-ghjk ", "BCDFGHJK"},
                          Case{"BCDF-GHJ", std::nullopt}, Case{"ABCD-EFGH", std::nullopt},
                          Case{"BCDF-GHJKL", std::nullopt}, Case{"", std::nullopt}})
        EXPECT_EQ(Pairing::normalize(c.in), c.out) << c.in;
}

TEST_F(PairingTest, ApprovedCodeIsClaimedOnceThenGone) {
    auto s = pairing.start();
    EXPECT_EQ(pairing.poll(s.code).kind, PollAnswer::pending);
    EXPECT_EQ(pairing.decide(s.code, alice, true), CodeDecision::done);
    clock.advance(2000);
    auto claimed = pairing.poll(s.code);
    ASSERT_EQ(claimed.kind, PollAnswer::claimed);
    // Unpadded base64url carries 6 bits a character, so 256 bits need 43 characters.
    EXPECT_TRUE(std::regex_match(claimed.token, std::regex("[A-Za-z0-9_-]{43}"))) << "32 bytes, base64url";
    // Only 4 of the 300 seconds have passed by the next poll, so not_found there means the claim
    // used the code up, not that it expired.
    clock.advance(2000);
    EXPECT_EQ(pairing.poll(s.code).kind, PollAnswer::not_found);

    auto dev = store.device_by_token_digest(token_digest(claimed.token));
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->account.callsign, "ALPHA-1");
    // Only the digest is kept: the token's text is nowhere in the database files.
    for (auto name : {"p.db", "p.db-wal"}) {
        // Recent SQLite writes may still sit in the -wal file, so it is searched as well as the
        // main file.
        std::ifstream in(dir.path() / name, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str().find(claimed.token), std::string::npos) << name;
    }
}

TEST_F(PairingTest, CodesExpireAfterFiveMinutes) {
    auto s = pairing.start();
    // This is the last live millisecond; one more makes exactly 300,000 and the code is gone.
    clock.advance(299'999);
    EXPECT_EQ(pairing.poll(s.code).kind, PollAnswer::pending);
    clock.advance(1);
    EXPECT_EQ(pairing.poll(s.code).kind, PollAnswer::not_found);
    EXPECT_EQ(pairing.decide(s.code, alice, true), CodeDecision::unknown) << "expired codes are deleted on sight";

    auto late = pairing.start();
    clock.advance(300'000);
    // No poll came first this time, so decide itself meets the stale code and can still say
    // expired instead of unknown.
    EXPECT_EQ(pairing.decide(late.code, alice, true), CodeDecision::expired);
}

TEST_F(PairingTest, RefusedCodeEndsAndCannotBeApprovedLater) {
    auto s = pairing.start();
    EXPECT_EQ(pairing.decide(s.code, alice, false), CodeDecision::done);
    // A refusal counts as a decision, so a later approval cannot overturn it. The polling radio
    // just sees not_found.
    EXPECT_EQ(pairing.decide(s.code, alice, true), CodeDecision::already_decided);
    EXPECT_EQ(pairing.poll(s.code).kind, PollAnswer::not_found);
}

TEST_F(PairingTest, RevokeMarksEveryDeviceOfTheAccount) {
    for (int i = 0; i < 2; ++i) {
        auto s = pairing.start();
        ASSERT_EQ(pairing.decide(s.code, alice, true), CodeDecision::done);
        ASSERT_EQ(pairing.poll(s.code).kind, PollAnswer::claimed);
    }
    // The result counts devices newly revoked: two now, then none, because those already marked
    // are not counted again.
    EXPECT_EQ(store.revoke_account("alice", clock.now_ms()), 2);
    EXPECT_EQ(store.revoke_account("alice", clock.now_ms()), 0);
    for (const auto& d : store.devices()) EXPECT_TRUE(d.revoked_at);
}

TEST_F(PairingTest, PasswordsAreHashedAndChecked) {
    EXPECT_TRUE(store.check_password("alice", "pw"));
    EXPECT_FALSE(store.check_password("alice", "PW"));
    EXPECT_FALSE(store.check_password("nobody", "pw"));
    // Account names are unique: the second alice is refused even with another password and
    // callsign.
    EXPECT_THROW(store.add_account("alice", "x", "Y", 0), std::runtime_error);
}
