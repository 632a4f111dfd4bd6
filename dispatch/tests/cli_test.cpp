// The real binary as operators and other test suites use it: the listening
// line, accounts, approval and revocation from another process, demo mode.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "client.hpp"
#include "service.hpp"

using namespace orvane::testing;

namespace {

// Result of one finished command. `out` holds standard output only, and `status` stays -1 unless
// the shell that ran it exited normally.
struct Run {
    int status = -1;
    std::string out;
};

// Runs the binary to completion with `input` on standard input (a pipe, not a
// terminal); standard error is left to the test log. `shell` runs first (e.g. a umask).
Run run(const std::vector<std::string>& args, const std::string& input = {}, const std::string& shell = {}) {
    // A pipeline answers with the status of its last command, so the caller sees the binary's exit
    // code and not printf's. Input and arguments are wrapped in single quotes: spaces and newlines
    // pass through unchanged, but none of them may contain a single quote. Empty input still sends
    // one newline, which is how the empty password case is made. `shell` runs in the same shell
    // before the pipeline, so a umask set there is inherited by the binary.
    std::string cmd =
        (shell.empty() ? "" : shell + "; ") + "printf '%s\\n' '" + input + "' | '" + dispatch_binary() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    Run r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    // Called only after the loop has read to end of file: a child with much to print would
    // otherwise block on a full pipe while this waits for it to exit.
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// What to change in the child between fork and exec, so that the test process keeps its own
// limits, umask and standard error. A default-constructed value changes nothing.
struct ServeSetup {
    rlim_t max_files = 0;        // > 0 caps the child's descriptors (soft and hard)
    std::filesystem::path log;   // standard error goes here when set
    std::optional<mode_t> umask; // the child's umask when set
};

ServeSetup limited_files(rlim_t n) {
    ServeSetup s;
    s.max_files = n;
    return s;
}
ServeSetup logging_to(std::filesystem::path file) {
    ServeSetup s;
    s.log = std::move(file);
    return s;
}
// Zero is a real mask here, one that removes no permission bits, so the field is an optional
// instead of treating 0 as unset.
ServeSetup with_umask(mode_t mask) {
    ServeSetup s;
    s.umask = mask;
    return s;
}

// `serve` in a child process; reads the listening line from its standard output.
class ServeProcess {
public:
    // Returns once the service has printed its first line, so a test can connect straight away.
    // Throws when standard output ends before any line, which is also what a failed exec looks
    // like. A line of another shape does not throw: `port` stays 0 and `first_line` keeps the text
    // for the failure message.
    explicit ServeProcess(std::vector<std::string> args, ServeSetup setup = {}) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            if (setup.max_files) {
                rlimit lim{setup.max_files, setup.max_files};
                // Limits survive exec, so the service starts with the cap already in force. With
                // the hard limit lowered too, an unprivileged service cannot raise it again.
                setrlimit(RLIMIT_NOFILE, &lim);
            }
            if (setup.umask) ::umask(*setup.umask);
            if (!setup.log.empty()) {
                const int log = ::open(setup.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                dup2(log, STDERR_FILENO);
            }
            // The copy onto standard output comes before the closes. Afterwards standard output is
            // the child's one write end of the pipe, so the parent sees end of file when the
            // service goes away.
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<std::string> all = {dispatch_binary(), "serve"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            // These pointers lead into the strings of `all`, which must not be resized or
            // destroyed before execv has read them.
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
            // inherited from the test process, which would otherwise run or be written a second
            // time.
            _exit(127);
        }
        // While the parent held this write end open, fgets could never see end of file, and a
        // service that died early would hang the test instead of failing it.
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
        char line[256] = {};
        if (!std::fgets(line, sizeof line, out_)) throw std::runtime_error("serve printed nothing");
        first_line = line;
        std::smatch m;
        // Tests pass port 0 and let the system choose, so this line is how they learn the real
        // port. The pattern is anchored at both ends, newline included: extra text before or after
        // the address leaves `port` at 0.
        if (std::regex_search(first_line, m,
                              std::regex(R"(^orvane-dispatch listening on http://127\.0\.0\.1:(\d+)\n$)")))
            port = static_cast<unsigned short>(std::stoi(m[1]));
    }
    // Sends SIGTERM and answers the exit status.
    int stop() {
        // Makes a second call harmless: the destructor runs after tests that already stopped the
        // service, and then gets the remembered status without signalling a process id that may
        // since belong to another process.
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        int st = 0;
        // Waits without a time limit, so a service that ignores SIGTERM hangs the test here. Once
        // this returns, the child has released its database and log files, and a test may read
        // them or start another service on them.
        waitpid(pid_, &st, 0);
        pid_ = 0;
        // The read end stays open until the child has ended: a service writing to standard output
        // during shutdown would otherwise hit a broken pipe.
        fclose(out_);
        // Death by a signal gives -1, so a status of 0 shows that the service handled SIGTERM and
        // exited by itself, not that the signal killed it.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
    }
    ~ServeProcess() { stop(); }

    [[nodiscard]] pid_t pid() const { return pid_; }
    std::string first_line;
    unsigned short port = 0;

private:
    pid_t pid_ = 0;
    FILE* out_ = nullptr;
    int status_ = -1;
};

} // namespace

// GoogleTest builds a new fixture for each test, so each has its own directory and database path.
// The commands and the service are separate processes that meet only through that database file.
class Cli : public ::testing::Test {
protected:
    std::string db() const { return (dir.path() / "ops.db").string(); }
    TempDir dir;
};

// Walks the whole pairing: the radio gets a code over HTTP, a second process approves it in the
// database, and the radio's next poll must find it claimed. The poll also uses the code up, so
// approving it again has to fail.
TEST_F(Cli, ApprovesACodeOfARunningServiceFromAnotherProcess) {
    ASSERT_EQ(run({"add-account", "--db", db(), "--username", "bob", "--callsign", "BRAVO-2"}, "pw").status, 0);
    ServeProcess svc({"--db", db(), "--port", "0"});
    ASSERT_NE(svc.port, 0) << svc.first_line;

    const std::string code = http(svc.port, "POST", "/api/radio/pair/start").json()["code"];
    auto approved = run({"approve", "--db", db(), "--code", code, "--username", "bob"});
    EXPECT_EQ(approved.status, 0) << approved.out;
    auto claimed = http(svc.port, "GET", "/api/radio/pair/poll?code=" + code).json();
    ASSERT_EQ(claimed["status"], "claimed");

    EXPECT_NE(run({"approve", "--db", db(), "--code", code, "--username", "bob"}).status, 0) << "code already used";
    EXPECT_NE(run({"approve", "--db", db(), "--code", "BCDF-GHJK", "--username", "nobody"}).status, 0);

    // Devices list the pairing, never the token.
    auto list = run({"devices", "--db", db()});
    EXPECT_NE(list.out.find("BRAVO-2"), std::string::npos);
    EXPECT_EQ(list.out.find(claimed["token"].get<std::string>()), std::string::npos);
    EXPECT_EQ(svc.stop(), 0) << "SIGTERM is a clean shutdown";
}

// The socket is tuned before the revocation, which proves that it was admitted and live. The
// command only returns an exit status; the service must notice the change in the database and
// close the socket by itself.
TEST_F(Cli, RevokeClosesLiveSocketsWith4403WithinASecond) {
    ASSERT_EQ(run({"add-account", "--db", db(), "--username", "bob", "--callsign", "BRAVO-2"}, "pw").status, 0);
    ServeProcess svc({"--db", db(), "--port", "0"});
    const std::string code = http(svc.port, "POST", "/api/radio/pair/start").json()["code"];
    ASSERT_EQ(run({"approve", "--db", db(), "--code", code, "--username", "bob"}).status, 0);
    const std::string token = http(svc.port, "GET", "/api/radio/pair/poll?code=" + code).json()["token"];

    WsClient radio(svc.port, token);
    ASSERT_FALSE(tune(radio, "460500").is_null());
    auto revoked = run({"revoke", "--db", db(), "--username", "bob"});
    EXPECT_EQ(revoked.status, 0);
    // Started after the command has returned, so only the service's reaction is timed. The wait
    // below is longer than the limit: a close after 2.5 s still passes the checks of kind and
    // code, and fails only the time check.
    auto start = std::chrono::steady_clock::now();
    // No message of type "never" is expected; the event wanted is the close that ends the wait.
    auto closed = radio.next_of("never", 3000ms);
    EXPECT_EQ(closed.kind, WsEvent::closed);
    EXPECT_EQ(closed.close_code, 4403);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms) << "about a second";

    // A revoked device is still found by its token, so the session refuses it with 4403. An
    // unknown token would get 4401 instead.
    WsClient again(svc.port, token);
    EXPECT_EQ(again.next(3000ms).close_code, 4403);
}

// Neither add-account nor approve is run: the first poll must already be claimed. The granted
// floor then shows that the token belongs to a unit that can talk, not merely connect.
TEST_F(Cli, DemoModeApprovesEveryCodeForUnit7) {
    ServeProcess svc({"--db", db(), "--port", "0", "--demo"});
    const std::string code = http(svc.port, "POST", "/api/radio/pair/start").json()["code"];
    auto claimed = http(svc.port, "GET", "/api/radio/pair/poll?code=" + code).json();
    ASSERT_EQ(claimed["status"], "claimed");
    WsClient radio(svc.port, claimed["token"].get<std::string>());
    EXPECT_EQ(tune(radio, "460.500")["freq"], "460.500");
    radio.send_json({{"type", "tx_start"}, {"data", {{"emergency", false}}}});
    EXPECT_EQ(radio.next_of("tx_granted").kind, WsEvent::text);
}

TEST_F(Cli, BotSpeaksRealOpusFramesAtTwentyMillisecondPace) {
    ServeProcess svc({"--db", db(), "--port", "0", "--demo", "--bot", "freq=460125,every=1,callsign=BOT-9"});
    const std::string code = http(svc.port, "POST", "/api/radio/pair/start").json()["code"];
    WsClient radio(svc.port,
                   http(svc.port, "GET", "/api/radio/pair/poll?code=" + code).json()["token"].get<std::string>());
    ASSERT_FALSE(tune(radio, "460125").is_null());
    auto begin = radio.next_of("tx_begin", 8000ms);
    // Frames are collected only after tx_begin has arrived, so the first one read below should
    // carry sequence number 0.
    ASSERT_EQ(begin.kind, WsEvent::text);
    EXPECT_EQ(begin.json()["data"]["callsign"], "BOT-9");

    std::vector<std::string> frames;
    auto t0 = std::chrono::steady_clock::now();
    while (frames.size() < 25) {
        auto e = radio.next(2000ms);
        ASSERT_NE(e.kind, WsEvent::timeout);
        if (e.kind == WsEvent::binary) frames.push_back(e.data);
    }
    // At 20 ms a frame, the 24 gaps between 25 frames take 480 ms. The limits below leave about
    // half of that on the fast side and six times as much on the slow side.
    auto elapsed = std::chrono::steady_clock::now() - t0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // One type byte and four sequence bytes come first, so a frame with any audio in it is
        // longer than 5.
        ASSERT_GT(frames[i].size(), 5u);
        EXPECT_EQ(frames[i][0], 1);
        // The sequence number is big-endian. Each byte is made unsigned first, since a plain char
        // of 0x80 or more could be sign-extended and spoil the higher bits. Bytes 00 00 00 18 give
        // 24, the number of the last frame collected.
        std::uint32_t seq = (std::uint8_t(frames[i][1]) << 24) | (std::uint8_t(frames[i][2]) << 16) |
                            (std::uint8_t(frames[i][3]) << 8) | std::uint8_t(frames[i][4]);
        EXPECT_EQ(seq, i) << "sequence starts at 0 and rises by one";
    }
    // 24 intervals of 20 ms: paced, not dumped at once (bounds allow for a loaded machine).
    EXPECT_GT(elapsed, 250ms);
    EXPECT_LT(elapsed, 3000ms);
}

// The demo's two bots: BOT-2 on ODNR TAC after BOT-1 on PH1 COMM; a radio with A on one and
// B on the other hears both, B's as frame type 2 naming its channel.
TEST_F(Cli, SecondBotIsHeardOnRadioBBesideTheFirstOnRadioA) {
    ServeProcess svc({"--db", db(), "--port", "0", "--demo", "--bot", "freq=460500,every=1,callsign=BOT-1,offset=0",
                      "--bot", "freq=460125,every=1,callsign=BOT-2,offset=2"});
    const std::string code = http(svc.port, "POST", "/api/radio/pair/start").json()["code"];
    WsClient radio(svc.port,
                   http(svc.port, "GET", "/api/radio/pair/poll?code=" + code).json()["token"].get<std::string>());
    // The dual extension has to be asked for, and the test waits for the welcome before it tunes
    // radio B.
    radio.send_json({{"type", "hello"}, {"data", {{"extensions", {"dual"}}}}});
    ASSERT_EQ(radio.next_of("welcome").kind, WsEvent::text);
    ASSERT_FALSE(tune(radio, "460500").is_null());
    radio.send_json({{"type", "tune"}, {"data", {{"radio", "b"}, {"freq", "460125"}}}});
    std::vector<std::string> talkers;
    bool heard_a = false, heard_b = false;
    const auto until = std::chrono::steady_clock::now() + 15s;
    // Ends as soon as both talkers and both frame types were seen, or after 15 s. Running out of
    // time is not an error here: the checks after the loop then show which part was missing.
    while ((talkers.size() < 2 || !heard_a || !heard_b) && std::chrono::steady_clock::now() < until) {
        auto e = radio.next(2000ms);
        if (e.kind == WsEvent::binary && !e.data.empty()) {
            if (e.data[0] == 1) heard_a = true;
            // After the type byte come four big-endian bytes with the channel in kHz: 00 07 05 5d
            // is 7 * 65536 + 1373 = 460125. The literal needs its explicit length, because it
            // begins with a zero byte and would otherwise be read as an empty string.
            if (e.data[0] == 2 && e.data.substr(1, 4) == std::string("\x00\x07\x05\x5d", 4)) heard_b = true;
        } else if (e.kind == WsEvent::text && e.type() == "tx_begin") {
            const auto d = e.json()["data"];
            // The `radio` field is taken as the mark of radio B; a tx_begin without it counts as
            // radio A.
            const std::string who = d["callsign"].get<std::string>() + (d.contains("radio") ? " on B" : " on A");
            // The bots may speak several times before the loop ends. Keeping only the first
            // sighting of each makes the list show the order in which they started.
            if (std::ranges::find(talkers, who) == talkers.end()) talkers.push_back(who);
        }
    }
    EXPECT_EQ(talkers, (std::vector<std::string>{"BOT-1 on A", "BOT-2 on B"})) << "BOT-1 first, then BOT-2";
    EXPECT_TRUE(heard_a);
    EXPECT_TRUE(heard_b) << "type 2 frames of 460125 kHz";
}

// Silence is the expected answer to the hello, so the test listens for 500 ms and then tunes, to
// show that the socket is still in use and was not simply dropped.
TEST_F(Cli, NoDualAnswersNoHello) {
    ServeProcess svc({"--db", db(), "--port", "0", "--demo", "--no-dual"});
    const std::string code = http(svc.port, "POST", "/api/radio/pair/start").json()["code"];
    WsClient radio(svc.port,
                   http(svc.port, "GET", "/api/radio/pair/poll?code=" + code).json()["token"].get<std::string>());
    radio.send_json({{"type", "hello"}, {"data", {{"extensions", {"dual"}}}}});
    EXPECT_TRUE(radio.quiet_for(500ms));
    EXPECT_FALSE(tune(radio, "460500").is_null()) << "the base protocol still works";
}

// Fixes the exit codes that scripts rely on: 0 for success, 2 for a command line that is not
// accepted, 1 for a valid command that could not be carried out, such as adding the same username
// twice.
TEST_F(Cli, HelpAndBadArguments) {
    EXPECT_EQ(run({"serve", "--help"}).status, 0);
    EXPECT_NE(run({"serve", "--help"}).out.find("--db"), std::string::npos);
    EXPECT_EQ(run({"serve"}).status, 2) << "--db is required";
    EXPECT_EQ(run({"frobnicate"}).status, 2);
    EXPECT_EQ(run({"add-account", "--db", db(), "--username", "x", "--callsign", "X"}, "p").status, 0);
    EXPECT_EQ(run({"add-account", "--db", db(), "--username", "x", "--callsign", "X"}, "p").status, 1);
    EXPECT_EQ(run({"add-account", "--db", db(), "--username", "y", "--password", "p", "--callsign", "Y"}).status, 2)
        << "a password on the command line is visible to every user of the machine";
    EXPECT_EQ(run({"add-account", "--db", db(), "--username", "y", "--callsign", "Y"}, "").status, 1)
        << "empty password";
    EXPECT_EQ(run({"serve", "--db", db(), "--demo", "--listen", "0.0.0.0"}).status, 2)
        << "the demo account's password is known: loopback only";
}

namespace {
const std::map<std::string, std::string> kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

// Pairs one more device for the account through the running service and `approve`.
std::string pair_device(unsigned short port, const std::string& db, const std::string& user) {
    const std::string code = http(port, "POST", "/api/radio/pair/start").json()["code"];
    // EXPECT and not ASSERT: a fatal assertion returns from the function without a value, so
    // GoogleTest allows it only in functions returning void.
    EXPECT_EQ(run({"approve", "--db", db, "--code", code, "--username", user}).status, 0);
    return http(port, "GET", "/api/radio/pair/poll?code=" + code).json()["token"];
}

// The body is built without encoding, so callers pass form-encoded text: "pw+one" for the password
// "pw one", "%0A" for a newline. The tests read 303 as signed in and 401 as refused.
HttpReply sign_in(unsigned short port, const std::string& user, const std::string& password) {
    return http(port, "POST", "/radio/pair/login", "username=" + user + "&password=" + password, kForm);
}

// user + system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    // The second field of this file is the program name in parentheses, which may itself hold
    // spaces or parentheses. Cutting after the last ")" and the space behind it makes the
    // remaining text start at field 3.
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string f;
    unsigned long long ut = 0, st = 0;
    // Counts fields from 3 to match the numbering of proc(5), where 14 is user time and 15 is
    // system time, both in clock ticks. With 100 ticks a second, 250 and 50 ticks make 3.0
    // seconds.
    for (int i = 3; i <= 15 && rest >> f; ++i) {
        if (i == 14) ut = std::stoull(f);
        if (i == 15) st = std::stoull(f);
    }
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
} // namespace

TEST_F(Cli, AccountAndDeviceCommandsTakeEffectOnARunningService) {
    ASSERT_EQ(run({"add-account", "--db", db(), "--username", "bob", "--callsign", "BRAVO-2"}, "pw one").status, 0);
    ServeProcess svc({"--db", db(), "--port", "0"});
    // Device ids are assumed to follow the pairing order in a fresh database. The revoke-device
    // command below names id 1 and must hit this socket, so these two lines cannot change places.
    WsClient first(svc.port, pair_device(svc.port, db(), "bob"));  // device 1
    WsClient second(svc.port, pair_device(svc.port, db(), "bob")); // device 2
    ASSERT_FALSE(tune(first, "460500").is_null());
    ASSERT_FALSE(tune(second, "460500").is_null());
    auto login = sign_in(svc.port, "bob", "pw+one");
    ASSERT_EQ(login.status, 303);
    // Keeps the name=value part before the first semicolon, which is all a browser sends back; the
    // attributes after it are meant for the browser itself.
    const std::map<std::string, std::string> cookie = {
        {"Cookie", login.header("set-cookie").substr(0, login.header("set-cookie").find(';'))}};
    // Shows that the cookie works before the password changes. Without this, the 401 further down
    // could come from a cookie that was never valid.
    ASSERT_EQ(http(svc.port, "GET", "/api/me", {}, cookie).status, 200);

    ASSERT_EQ(run({"passwd", "--db", db(), "--username", "bob"}, "pw two").status, 0);
    EXPECT_EQ(http(svc.port, "GET", "/api/me", {}, cookie).status, 401) << "a password change signs browsers out";
    EXPECT_EQ(sign_in(svc.port, "bob", "pw+one").status, 401);
    EXPECT_EQ(sign_in(svc.port, "bob", "pw+two").status, 303);
    EXPECT_NE(run({"passwd", "--db", db(), "--username", "nobody"}, "x").status, 0);

    // One device: only its socket closes, within about a second.
    ASSERT_EQ(run({"revoke-device", "--db", db(), "--id", "1"}).status, 0);
    auto start = std::chrono::steady_clock::now();
    auto closed = first.next_of("never", 3000ms);
    EXPECT_EQ(closed.kind, WsEvent::closed);
    EXPECT_EQ(closed.close_code, 4403);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    // An answered tune proves that the second socket is still open after the first was closed. It
    // also has to stay open for the disable-account step, which expects to see it close.
    EXPECT_EQ(tune(second, "460125")["label"], "ODNR TAC") << "the account's other device stays";
    EXPECT_NE(run({"revoke-device", "--db", db(), "--id", "99"}).status, 0);
    EXPECT_NE(run({"devices", "--db", db()}).out.find("revoked"), std::string::npos);

    ASSERT_EQ(run({"disable-account", "--db", db(), "--username", "bob"}).status, 0);
    EXPECT_EQ(second.next_of("never", 3000ms).close_code, 4403);
    EXPECT_EQ(sign_in(svc.port, "bob", "pw+two").status, 401) << "a disabled account cannot sign in";
}

TEST_F(Cli, DemoAccountDoesNotOutliveTheDemo) {
    std::string token;
    {
        // The inner block matters: its end stops the demo service and waits for it, so the plain
        // service opens the database only after the demo has let go of it.
        ServeProcess demo({"--db", db(), "--port", "0", "--demo"});
        const std::string code = http(demo.port, "POST", "/api/radio/pair/start").json()["code"];
        token = http(demo.port, "GET", "/api/radio/pair/poll?code=" + code).json()["token"];
        ASSERT_FALSE(token.empty());
    }
    ServeProcess plain({"--db", db(), "--port", "0"});
    EXPECT_EQ(sign_in(plain.port, "demo", "demo").status, 401);
    WsClient radio(plain.port, token);
    // 4401 and not 4403: the token must no longer match any device, whereas one that was only
    // revoked would still be found and refused with 4403.
    EXPECT_EQ(radio.next(3000ms).close_code, 4401) << "the demo's devices went with it";
}

// Sixty connections against a cap of 40 descriptors leave the service with pending connections
// that it cannot accept. It must idle in that state and recover once descriptors are free.
TEST_F(Cli, OutOfDescriptorsTheServiceWaitsInsteadOfSpinning) {
    ServeProcess svc({"--db", db(), "--port", "0"}, limited_files(40));
    ASSERT_NE(svc.port, 0);
    namespace net = boost::asio;
    net::io_context ioc;
    std::vector<std::unique_ptr<net::ip::tcp::socket>> held;
    for (int i = 0; i < 60; ++i) {
        auto s = std::make_unique<net::ip::tcp::socket>(ioc);
        s->connect({net::ip::make_address("127.0.0.1"), svc.port}); // the backlog takes what accept cannot
        held.push_back(std::move(s));
    }
    std::this_thread::sleep_for(300ms);
    // Measured after a pause, so the burst of accepts is not counted. A loop retrying accept
    // without a wait would use close to a full CPU second in the next second, well above the 0.3
    // allowed.
    const double before = cpu_seconds(svc.pid());
    std::this_thread::sleep_for(1000ms);
    EXPECT_LT(cpu_seconds(svc.pid()) - before, 0.3) << "no busy accept loop";

    // Closing the client ends lets the service drop its own descriptors, which the health request
    // below needs before it can be accepted.
    held.clear();
    EXPECT_EQ(http(svc.port, "GET", "/healthz").status, 200) << "accepting again once descriptors are free";
    EXPECT_EQ(svc.stop(), 0);
}

namespace {
std::string read_all(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const std::filesystem::path& file) {
    struct stat st {};
    // A file that cannot be read gives 0, which never equals 0600, so a missing file fails the
    // comparison instead of passing unnoticed.
    return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Lines of a log that contain the text.
int lines_with(const std::string& log, const std::string& text) {
    int n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}
} // namespace

// A code approved before the operator acts must not bring a working radio after it.
TEST_F(Cli, DisablingRevokingOrChangingThePasswordVoidsCodesApprovedEarlier) {
    struct Case {
        std::string command;
        std::string input;
    };
    // Each command changes the whole account, so each gets its own database and service. The code
    // is approved but not polled before the command runs; the poll afterwards must treat it as
    // unknown and hand out no token.
    for (const auto& c : {Case{"disable-account", ""}, Case{"revoke", ""}, Case{"passwd", "new pw"}}) {
        TempDir d;
        const std::string file = (d.path() / "ops.db").string();
        ASSERT_EQ(run({"add-account", "--db", file, "--username", "bob", "--callsign", "BRAVO-2"}, "pw").status, 0);
        ServeProcess svc({"--db", file, "--port", "0"});
        const std::string code = http(svc.port, "POST", "/api/radio/pair/start").json()["code"];
        ASSERT_EQ(run({"approve", "--db", file, "--code", code, "--username", "bob"}).status, 0) << c.command;
        ASSERT_EQ(run({c.command, "--db", file, "--username", "bob"}, c.input).status, 0) << c.command;
        auto poll = http(svc.port, "GET", "/api/radio/pair/poll?code=" + code);
        EXPECT_EQ(poll.status, 404) << c.command << ": " << poll.body;
        EXPECT_EQ(poll.json().value("token", ""), "") << c.command;
    }
}

TEST_F(Cli, FilesAreOwnerOnlyWhateverTheUmask) {
    ASSERT_EQ(
        run({"add-account", "--db", db(), "--username", "bob", "--callsign", "BRAVO-2"}, "pw", "umask 022").status, 0);
    EXPECT_EQ(mode_of(db()), 0600) << "password hashes";

    const auto fresh = dir.path() / "fresh.db";
    // With a umask of 0 the system removes no permission bits, so a mode of 0600 can only come
    // from the service itself.
    ServeProcess svc({"--db", fresh.string(), "--port", "0"}, with_umask(0));
    ASSERT_NE(svc.port, 0);
    // Makes the service write to the database, so that SQLite's -wal and -shm files exist. They
    // are checked while the service runs, because SQLite normally removes them when the last
    // connection closes.
    ASSERT_EQ(http(svc.port, "POST", "/api/radio/pair/start").status, 200); // pairing codes
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path file = fresh.string() + suffix;
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_EQ(mode_of(file), 0600) << file;
    }
}

TEST_F(Cli, UsernamesReachTheLogEscapedAndBounded) {
    // An operator typo or a hostile form field must not forge log lines; a pass phrase
    // typed into the username field must not land in the log whole.
    ASSERT_EQ(
        run({"add-account", "--db", db(), "--username", "bob\n2026-01-01T00:00:00Z FORGED", "--callsign", "BRAVO-2"},
            "pw")
            .status,
        0);
    const auto log = dir.path() / "service.log";
    ServeProcess svc({"--db", db(), "--port", "0"}, logging_to(log));
    // The same username in form encoding, newline included. The 303 shows that the name reached
    // the account unchanged, so any escaping belongs to the log alone.
    EXPECT_EQ(sign_in(svc.port, "bob%0A2026-01-01T00%3A00%3A00Z+FORGED", "pw").status, 303);
    // Forty equal characters, then a newline and a tail. Neither the full run nor the tail may
    // appear in the log, so the part of a name that is logged has to be shorter than 40
    // characters.
    const std::string phrase(40, 'p');
    for (int i = 0; i < 12; ++i) sign_in(svc.port, phrase + "%0Aforged+secret+tail", "x");
    EXPECT_EQ(svc.stop(), 0);
    const std::string text = read_all(log);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        EXPECT_FALSE(line.starts_with("2026-01-01T00:00:00Z")) << "a forged line: " << line;
    // Guards the check above: without it, a service that never logged the name would pass as well.
    EXPECT_NE(text.find("FORGED"), std::string::npos) << "the name is logged, escaped: " << text;
    EXPECT_EQ(text.find("secret tail"), std::string::npos) << "bounded" << text;
    EXPECT_EQ(text.find(phrase), std::string::npos) << "bounded" << text;
}

TEST_F(Cli, RefusedConnectionsAreSummarisedNotLoggedOneByOne) {
    const auto log = dir.path() / "service.log";
    ServeProcess svc({"--db", db(), "--port", "0", "--max-connections-per-address", "4"}, logging_to(log));
    for (int i = 0; i < 30; ++i) {
        WsClient stranger(svc.port, "no-such-token-" + std::to_string(i));
        // Waiting for each close before the next attempt keeps these sockets from piling up
        // against the limit of 4 per address, so the refusals come from the token and not from the
        // limit.
        EXPECT_EQ(stranger.next(3000ms).close_code, 4401);
    }
    namespace net = boost::asio;
    net::io_context ioc;
    std::vector<std::unique_ptr<net::ip::tcp::socket>> held;
    for (int i = 0; i < 30; ++i) {
        held.push_back(std::make_unique<net::ip::tcp::socket>(ioc));
        held.back()->connect({net::ip::make_address("127.0.0.1"), svc.port}); // 26 over the cap
    }
    std::this_thread::sleep_for(300ms);
    // The log is read only after shutdown, so refusals still held back for a summary must have
    // been written by then for the total to be right.
    EXPECT_EQ(svc.stop(), 0);
    const std::string text = read_all(log);
    EXPECT_LE(lines_with(text, "refused 4401"), 4) << text;
    EXPECT_LE(lines_with(text, "connection limit"), 4) << text;
    // Every refusal is accounted for: a line of its own, or counted in a later one.
    int counted = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find("refused 4401") == std::string::npos) continue;
        std::smatch more;
        // A summary line adds the number it states, any other matching line adds 1. One plain line
        // and one saying "29 more in the last" therefore make 30.
        counted += std::regex_search(line, more, std::regex(R"(: (\d+) more in the last)")) ? std::stoi(more[1]) : 1;
    }
    EXPECT_EQ(counted, 30) << text;
}

TEST_F(Cli, OlderDatabasesAreMigratedWhoeverOpensThemFirst) {
    // The first release's accounts table, and one that a crash left half migrated. Each is
    // tried on several fresh files: the openers only collide now and then.
    for (int round = 0; round < 8; ++round)
        for (const char* extra : {"", ", demo INTEGER NOT NULL DEFAULT 0"}) {
            TempDir d;
            const std::string file = (d.path() / "old.db").string();
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
            // The second variant already has the `demo` column, as if a migration had stopped
            // right after adding it, so migrating must cope with a column that exists. The
            // inserted row gets one more value in that case to match.
            const std::string schema =
                std::string("CREATE TABLE accounts(id INTEGER PRIMARY KEY, username TEXT NOT NULL "
                            "UNIQUE, password_hash TEXT NOT NULL, callsign TEXT NOT NULL, "
                            "created_at INTEGER NOT NULL") +
                extra + "); INSERT INTO accounts VALUES(1, 'bob', 'x', 'BRAVO-2', 0" + (*extra ? ", 0" : "") + ")";
            ASSERT_EQ(sqlite3_exec(raw, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            // Closed before the commands start, so that they compete only with each other for the
            // file.
            sqlite3_close(raw);
            // The service and several commands start at once on the old file.
            const std::string many = "b='" + dispatch_binary() +
                                     "'; for i in 1 2 3 4 5 6 7 8; do \"$b\" devices --db '" + file +
                                     "' 2>&1 >/dev/null || echo failed & done; wait";
            // The shell starts eight commands in the background and waits for all of them. Their
            // normal output is dropped, while error text and the word "failed" reach this pipe, so
            // an empty string means that every one succeeded.
            FILE* p = popen(many.c_str(), "r");
            std::string failures;
            char buf[256];
            while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) failures.append(buf, n);
            pclose(p);
            EXPECT_EQ(failures, "") << "schema: " << extra << "; round " << round;
            // Writes to the row that was there before the migration, which shows that the old
            // account survived and that the new schema is usable, not just that opening the file
            // worked.
            auto disabled = run({"disable-account", "--db", file, "--username", "bob"});
            EXPECT_EQ(disabled.status, 0) << "schema: " << extra << "; " << disabled.out;
        }
}

// The radio's poll must not use up an approved code when its answer can no longer reach it.
TEST_F(Cli, PollAnsweredWhileTheServiceStopsEitherGivesTheTokenOrKeepsTheCode) {
    ASSERT_EQ(run({"add-account", "--db", db(), "--username", "bob", "--callsign", "BRAVO-2"}, "pw").status, 0);
    std::string code;
    // These and the poll are declared outside the block so that the client connections outlive the
    // service, and the poll's answer can still be read after it has stopped.
    std::vector<std::unique_ptr<PendingHttp>> busy;
    std::unique_ptr<PendingHttp> poll;
    {
        ServeProcess svc({"--db", db(), "--port", "0", "--workers", "1"});
        code = http(svc.port, "POST", "/api/radio/pair/start").json()["code"];
        ASSERT_EQ(run({"approve", "--db", db(), "--code", code, "--username", "bob"}).status, 0);
        // Password hashing in flight when the poll comes, then the operator stops the service.
        for (int i = 0; i < 10; ++i)
            busy.push_back(
                std::make_unique<PendingHttp>(svc.port,
                                              raw_request("POST", "/radio/pair/login", "username=bob&password=wrong",
                                                          {{"Content-Type", "application/x-www-form-urlencoded"}}),
                                              "127.0.2." + std::to_string(i + 1)));
        // Gives the sign-ins time to arrive before the poll is sent. The pause after the poll does
        // the same before SIGTERM. Both only make the overlap likely, which is why either outcome
        // is accepted below.
        std::this_thread::sleep_for(50ms);
        poll = std::make_unique<PendingHttp>(svc.port, raw_request("GET", "/api/radio/pair/poll?code=" + code));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(svc.stop(), 0);
    }
    const HttpReply first = poll->answer();
    if (first.status == 200 && first.json().value("status", "") == "claimed") {
        EXPECT_FALSE(first.json().value("token", "").empty());
        // The token reached the radio, so the code was rightly used up and there is nothing left
        // to claim.
        return;
    }
    // Any other first answer means that the radio got no token. A new service on the same database
    // must then still find the approved code and hand the token out.
    ServeProcess again({"--db", db(), "--port", "0"});
    auto second = http(again.port, "GET", "/api/radio/pair/poll?code=" + code);
    EXPECT_EQ(second.status, 200) << "first answer " << first.status << " " << first.body;
    EXPECT_EQ(second.json().value("status", ""), "claimed") << "the code was not used up unseen";
}
