// The update endpoints against a folder of packages signed with a throwaway
// minisign key, checked with minisign itself.
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "client.hpp"
#include "service.hpp"

using namespace orvane::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
} // namespace

class Updates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys = std::make_unique<TempDir>();
        ASSERT_EQ(sh("cd '" + keys->path().string() + "' && minisign -G -W -f -p test.pub -s test.sec"), 0)
            << "minisign is needed";
    }
    static void TearDownTestSuite() { keys.reset(); }

    // Publishes a package; signed unless told otherwise.
    void publish(const std::string& target, const std::string& arch, const std::string& version,
                 const std::string& name, bool sign = true, const std::string& notes = {}) {
        fs::path dir = updates.path() / target / arch / version;
        write_file(dir / name, "package " + target + " " + version);
        if (!notes.empty()) write_file(dir / "notes.txt", notes);
        if (sign) {
            ASSERT_EQ(sh("minisign -S -s '" + (keys->path() / "test.sec").string() + "' -m '" + (dir / name).string() + "'"), 0);
        }
    }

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
    EXPECT_TRUE(std::regex_match(m["pub_date"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    const std::string prefix = "http://127.0.0.1:" + std::to_string(svc->port);
    ASSERT_EQ(m["url"].get<std::string>().rfind(prefix, 0), 0u);

    auto pkg = http(svc->port, "GET", m["url"].get<std::string>().substr(prefix.size()));
    ASSERT_EQ(pkg.status, 200);
    TempDir check;
    write_file(check.path() / "pkg", pkg.body);
    write_file(check.path() / "pkg.minisig", m["signature"].get<std::string>());
    EXPECT_EQ(sh("minisign -V -p '" + (keys->path() / "test.pub").string() + "' -m '" + (check.path() / "pkg").string() + "'"), 0);
}

TEST_F(Updates, AnswersNoContentWhenNothingNewerIsPublished) {
    for (const std::string path : {"/updates/windows/x86_64/0.3.0", "/updates/windows/x86_64/v0.3.0",
                                   "/updates/windows/x86_64/1.0.0", "/updates/linux/x86_64/0.1.0",
                                   "/updates/windows/aarch64/0.1.0"}) {
        auto r = http(svc->port, "GET", path);
        EXPECT_EQ(r.status, 204) << path;
        EXPECT_TRUE(r.body.empty());
    }
    EXPECT_EQ(http(svc->port, "GET", "/updates/windows/x86_64/0.2.9").json()["version"], "0.3.0");
    EXPECT_EQ(http(svc->port, "GET", "/updates/windows/x86_64/banana").status, 400);
}

TEST_F(Updates, LatestVersionPerPlatform) {
    auto r = http(svc->port, "GET", "/version/latest");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), json({{"macos", {{"version", "0.3.1"}}}, {"windows", {{"version", "0.3.0"}}}}));
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
}

TEST_F(Updates, DownloadsServeOnlyPublishedSignedPackages) {
    for (const std::string path : {"/downloads/windows/x86_64/0.4.0/orvane-radio_0.4.0_x64-setup.exe",
                                   "/downloads/windows/x86_64/0.3.0/notes.txt",
                                   "/downloads/windows/x86_64/0.3.0/..%2F..%2F..%2Fdispatch.db",
                                   "/downloads/windows/x86_64/0.3.0/orvane-radio_0.3.0_x64-setup.exe.minisig",
                                   "/downloads/../../etc/passwd/x"})
        EXPECT_EQ(http(svc->port, "GET", path).status, 404) << path;
}

TEST(UpdatesOff, WithoutAFolderNothingIsOffered) {
    LiveService svc;
    EXPECT_EQ(http(svc.port, "GET", "/updates/windows/x86_64/0.2.0").status, 204);
    EXPECT_EQ(http(svc.port, "GET", "/version/latest").json(), json::object());
}
