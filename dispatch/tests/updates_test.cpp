// The update endpoints against a folder of packages signed with a throwaway
// minisign key, checked with minisign itself.
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client.hpp"
#include "service.hpp"

using namespace orvane::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
void write_file(const fs::path& p, const std::string& content) {
    // An ofstream does not create folders, so the target, architecture and version levels are made
    // first.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}
// Gives the raw result of std::system, which the tests compare with 0 only. Output is discarded,
// so a failing command shows up as nothing but a non-zero value.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
} // namespace

// One key pair serves the suite, while each test gets its own package folder and service. svc is
// declared after updates and is therefore destroyed first: the service has stopped before its
// folder is removed.
class Updates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys = std::make_unique<TempDir>();
        // -W writes the secret key without a password, so that signing does not wait at a prompt.
        ASSERT_EQ(sh("cd '" + keys->path().string() + "' && minisign -G -W -f -p test.pub -s test.sec"), 0)
            << "minisign is needed";
    }
    // Resetting here removes the key folder when the suite ends instead of leaving it to static
    // destruction.
    static void TearDownTestSuite() { keys.reset(); }

    // Publishes a package; signed unless told otherwise.
    void publish(const std::string& target, const std::string& arch, const std::string& version,
                 const std::string& name, bool sign = true, const std::string& notes = {}) {
        // The folder levels follow the same order as the segments of a /downloads path: target,
        // architecture, version, file name.
        fs::path dir = updates.path() / target / arch / version;
        write_file(dir / name, "package " + target + " " + version);
        if (!notes.empty()) write_file(dir / "notes.txt", notes);
        if (sign) {
            // minisign puts the signature next to the package, under the package's name plus
            // .minisig. ASSERT_EQ needs a function that returns void, which is why publish reports
            // nothing to its caller.
            ASSERT_EQ(
                sh("minisign -S -s '" + (keys->path() / "test.sec").string() + "' -m '" + (dir / name).string() + "'"),
                0);
        }
    }

    // 0.2.5 and 0.3.0 give the service a choice to make, 0.4.0 is higher but unsigned and has to
    // be passed over, and the macOS package shows that platforms are kept apart. All of them are
    // on disk before the service starts.
    void SetUp() override {
        publish("windows", "x86_64", "0.2.5", "orvane-radio_0.2.5_x64-setup.exe");
        publish("windows", "x86_64", "0.3.0", "orvane-radio_0.3.0_x64-setup.exe", true, "Clearer receive audio.");
        publish("windows", "x86_64", "0.4.0", "orvane-radio_0.4.0_x64-setup.exe", /*sign=*/false);
        publish("macos", "aarch64", "0.3.1", "orvane-radio_0.3.1.dmg");
        svc = std::make_unique<LiveService>([this](orvane::dispatch::ServerOptions& o) { o.updates = updates.path(); });
    }

    static inline std::unique_ptr<TempDir> keys;
    TempDir updates;
    std::unique_ptr<LiveService> svc;
};

TEST_F(Updates, OffersTheNewestSignedPackageWithAVerifiableSignature) {
    auto r = http(svc->port, "GET", "/updates/windows/x86_64/0.2.0");
    ASSERT_EQ(r.status, 200);
    auto m = r.json();
    EXPECT_EQ(m["version"], "0.3.0") << "0.4.0 has no signature and is never offered";
    EXPECT_EQ(m["notes"], "Clearer receive audio.");
    // regex_match has to cover the entire string, so a fraction of a second or an offset in place
    // of the Z fails.
    EXPECT_TRUE(std::regex_match(m["pub_date"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // The address in the manifest must be absolute and point back at this service. The prefix is
    // then cut off, because http() takes port and path separately.
    const std::string prefix = "http://127.0.0.1:" + std::to_string(svc->port);
    ASSERT_EQ(m["url"].get<std::string>().rfind(prefix, 0), 0u);

    auto pkg = http(svc->port, "GET", m["url"].get<std::string>().substr(prefix.size()));
    ASSERT_EQ(pkg.status, 200);
    TempDir check;
    // minisign -V looks for the signature under the package's name plus .minisig, hence the two
    // file names. The check passes only if the signature in the manifest belongs to the very bytes
    // that were downloaded.
    write_file(check.path() / "pkg", pkg.body);
    write_file(check.path() / "pkg.minisig", m["signature"].get<std::string>());
    EXPECT_EQ(sh("minisign -V -p '" + (keys->path() / "test.pub").string() + "' -m '" +
                 (check.path() / "pkg").string() + "'"),
              0);
}

TEST_F(Updates, AnswersNoContentWhenNothingNewerIsPublished) {
    // Five ways to have nothing newer: the same version, the same with a leading v, a higher one,
    // a system without packages and an architecture without packages.
    for (const std::string path :
         {"/updates/windows/x86_64/0.3.0", "/updates/windows/x86_64/v0.3.0", "/updates/windows/x86_64/1.0.0",
          "/updates/linux/x86_64/0.1.0", "/updates/windows/aarch64/0.1.0"}) {
        auto r = http(svc->port, "GET", path);
        EXPECT_EQ(r.status, 204) << path;
        EXPECT_TRUE(r.body.empty());
    }
    // The counterpart: 0.2.9 lies between the two signed versions and still gets an offer. Text
    // that is no version is answered with 400, which keeps it apart from the 204 for nothing
    // newer.
    EXPECT_EQ(http(svc->port, "GET", "/updates/windows/x86_64/0.2.9").json()["version"], "0.3.0");
    EXPECT_EQ(http(svc->port, "GET", "/updates/windows/x86_64/banana").status, 400);
}

TEST_F(Updates, LatestVersionPerPlatform) {
    auto r = http(svc->port, "GET", "/version/latest");
    ASSERT_EQ(r.status, 200);
    // Windows stays at 0.3.0 because the unsigned 0.4.0 does not count here either, and a system
    // without packages has no key at all.
    EXPECT_EQ(r.json(), json({{"macos", {{"version", "0.3.1"}}}, {"windows", {{"version", "0.3.0"}}}}));
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
}

TEST_F(Updates, DownloadsServeOnlyPublishedSignedPackages) {
    // In turn: a package without a signature, a notes file, a climb out of the folder with encoded
    // slashes, a signature file, and plain dot segments. Each has to look like a file that does
    // not exist.
    for (const std::string path :
         {"/downloads/windows/x86_64/0.4.0/orvane-radio_0.4.0_x64-setup.exe",
          "/downloads/windows/x86_64/0.3.0/notes.txt", "/downloads/windows/x86_64/0.3.0/..%2F..%2F..%2Fdispatch.db",
          "/downloads/windows/x86_64/0.3.0/orvane-radio_0.3.0_x64-setup.exe.minisig", "/downloads/../../etc/passwd/x"})
        EXPECT_EQ(http(svc->port, "GET", path).status, 404) << path;
}

// With no folder configured both endpoints still answer normally, with 204 and an empty object,
// not with an error.
TEST(UpdatesOff, WithoutAFolderNothingIsOffered) {
    LiveService svc;
    EXPECT_EQ(http(svc.port, "GET", "/updates/windows/x86_64/0.2.0").status, 204);
    EXPECT_EQ(http(svc.port, "GET", "/version/latest").json(), json::object());
}

// A large package through a reader that takes its time: the answer is streamed
// with an idle limit per chunk, not one deadline for the whole download. HEAD
// on the same connection first: its header only.
TEST_F(Updates, LargePackageReachesASlowReaderWhole) {
    // This test takes only the keys from the fixture; the package and the service with the short
    // idle limit are its own.
    TempDir big;
    const fs::path dir = big.path() / "windows" / "x86_64" / "0.5.0";
    const std::string name = "orvane-radio_0.5.0_x64-setup.exe";
    const std::size_t mib = 1 << 20, total = 100 * mib;
    fs::create_directories(dir);
    std::string block(mib, '\0');
    // 251 shares no factor with power-of-two chunk sizes, so a lost or swapped chunk shifts the
    // pattern and is noticed. Byte 65536, for example, holds 25 and not 0 again.
    for (std::size_t i = 0; i < mib; ++i) block[i] = static_cast<char>(i % 251);
    {
        std::ofstream out(dir / name, std::ios::binary);
        for (std::size_t i = 0; i < total / mib; ++i) out.write(block.data(), static_cast<std::streamsize>(mib));
    }
    ASSERT_EQ(sh("minisign -S -s '" + (keys->path() / "test.sec").string() + "' -m '" + (dir / name).string() + "'"),
              0);
    LiveService slow([&](orvane::dispatch::ServerOptions& o) {
        o.updates = big.path();
        o.http_idle_timeout_ms = 1000; // the whole download takes longer than this
    });

    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), slow.port});
    // A small receive buffer limits how much the kernel takes in ahead of the reader, so the
    // pauses below reach the server.
    sock.set_option(net::socket_base::receive_buffer_size(64 * 1024));
    const std::string target = "/downloads/windows/x86_64/0.5.0/" + name;
    // Both requests leave in one write, the GET queued behind the HEAD. A body sent after the HEAD
    // answer would be read as the start of the second header and fail the status check.
    const std::string reqs = "HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\nGET " + target +
                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    net::write(sock, net::buffer(reqs));

    net::streambuf in;
    for (const char* which : {"HEAD", "GET"}) {
        // read_until may fetch more than the header. Only the n bytes up to and including the
        // blank line are consumed; the rest stays in the buffer for the next pass or for the body
        // check.
        const std::size_t n = net::read_until(sock, in, "\r\n\r\n");
        std::string header(net::buffers_begin(in.data()), net::buffers_begin(in.data()) + static_cast<long>(n));
        in.consume(n);
        EXPECT_EQ(header.rfind("HTTP/1.1 200", 0), 0u) << which << " " << header;
        EXPECT_NE(header.find("Content-Length: " + std::to_string(total)), std::string::npos) << which;
    }
    std::size_t got = 0;
    bool same = true;
    auto check = [&](const char* p, std::size_t n) {
        // got keeps counting across calls, so the comparison goes on at the right place in the
        // pattern wherever a read happened to end.
        for (std::size_t i = 0; i < n; ++i, ++got)
            if (p[i] != block[got % mib]) same = false;
    };
    // Body bytes that arrived together with the GET header have to be counted before reading on
    // from the socket.
    std::string leftover(net::buffers_begin(in.data()), net::buffers_end(in.data()));
    check(leftover.data(), leftover.size());
    const auto start = std::chrono::steady_clock::now();
    std::vector<char> buf(256 * 1024);
    boost::system::error_code ec;
    std::size_t since_pause = 0;
    // Ends at the expected size without waiting for the close. An early close sets ec, whose text
    // then appears in the failure message.
    while (got < total) {
        std::size_t n = sock.read_some(net::buffer(buf), ec);
        if (ec) break;
        check(buf.data(), n);
        since_pause += n;
        if (since_pause >= mib) { // a slow link: about 60 MB/s at most
            since_pause = 0;
            std::this_thread::sleep_for(15ms);
        }
    }
    EXPECT_EQ(got, total) << ec.message();
    EXPECT_TRUE(same) << "bytes arrive unchanged";
    // A pause comes after less than 1.25 MiB (1 MiB plus one 256 KiB read), so 100 MiB take about
    // 80 pauses of 15 ms, or 1.2 s, which is more than the 1000 ms limit.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 1000ms) << "the reader was slower than one idle period";
}
