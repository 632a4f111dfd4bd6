// The updater facility end to end: the reference service publishes packages
// from a folder, the updater checks, downloads, verifies, installs and
// relaunches a stand-in program, and the old process watches the new one
// start (or puts the old one back). Every refusal must leave the installed
// program as it was; a packaged copy never touches its file. Cases the
// service cannot produce (a cut-off download, a malformed or stale manifest)
// come from a small local HTTP server.
#include "update/updater.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
using orvane::commands::Reply;
using orvane::update::RelaunchEnd;
using orvane::update::RelaunchWatch;
using orvane::update::UpdatePath;
using orvane::update::Updater;
using orvane::update::UpdaterSettings;

namespace {

const QString kTestDir = QStringLiteral(ORVANE_UPDATE_TEST_DIR);
const QString kOld = QStringLiteral(STANDIN_OLD);
const QString kNew = QStringLiteral(STANDIN_NEW);

// A file that cannot be opened reads as empty bytes instead of failing, which lets wait_for_report
// poll for a report that does not exist yet.
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates missing parent folders and replaces the whole content. The QFile closes on return, so
// another process such as minisign can read the complete data straight afterwards. A failed ASSERT
// leaves only this helper, and the calling test runs on.
void write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// The trusted comment a release is signed with (host/README.md, "Signing a release").
QString release_comment(const QString& version, const QString& file, const QString& platform = "linux-x86_64") {
    // The fields are separated by tabs. The updater compares the version, file and platform with
    // what it was offered, so the cases in BadPackagesFromTheServiceAreRefusedAndChangeNothing
    // change one of them at a time.
    return "timestamp:1765792800\tversion:" + version + "\tfile:" + file + "\tplatform:" + platform;
}

// Signs with the real minisign tool, as a release is signed.
void sign(const QString& file, const QString& secret_key, const QString& out, const QString& comment) {
    QProcess p;
    // -S signs the file given by -m with the key given by -s, -x names the signature file, and -t
    // sets the trusted comment, which the signature also covers.
    p.start(QStringLiteral(MINISIGN_BIN), {"-S", "-s", secret_key, "-m", file, "-x", out, "-t", comment});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

// The public half of this key is what settings() hands the updater, so only packages signed with
// it can pass. The other key makes signatures that are well formed but belong to a different key.
QString dev_secret() { return kTestDir + "/dev-update-key.secret.do-not-ship"; }
QString other_secret() { return kTestDir + "/other-key.secret.do-not-ship"; }

// A non-empty ORVANE_DISPATCH_BIN wins. Otherwise the folders directly under the repository root
// are searched, and an empty string means nothing was found, which Service turns into a test
// failure.
std::string dispatch_bin() {
    if (const char* env = std::getenv("ORVANE_DISPATCH_BIN"); env && *env) return env;
    // The newest of the repository's build folders.
    const fs::path root = fs::path(ORVANE_REPO_ROOT);
    fs::path best;
    std::error_code ec;
    // With the error_code overload, a root that cannot be read gives an empty range instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(root, ec)) {
        for (const fs::path& c : {e.path() / "dispatch" / "orvane-dispatch", e.path() / "orvane-dispatch"}) {
            // Only folders whose name starts with "build" count. best.empty() is tested first so
            // that no write time is asked of an empty path; after that a candidate must be
            // strictly newer to replace the best one.
            if (e.path().filename().string().starts_with("build") && fs::is_regular_file(c, ec) &&
                (best.empty() || fs::last_write_time(c, ec) > fs::last_write_time(best, ec)))
                best = c;
        }
    }
    return best.string();
}

// The reference service on a free port, publishing from `updates`.
class Service {
public:
    // Blocks until the service has printed its address. On failure it records a non-fatal error
    // and leaves origin_ empty, because a constructor cannot use the ASSERT macros; a caller that
    // must stop there has to test origin() itself.
    Service(const QString& dir, const QString& updates) {
        const QString bin = QString::fromStdString(dispatch_bin());
        if (bin.isEmpty()) {
            ADD_FAILURE() << "no orvane-dispatch binary (build it, or set ORVANE_DISPATCH_BIN)";
            return;
        }
        // Standard error goes straight to the test's own output, while standard output stays
        // readable here for the address line.
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Port 0 lets the system pick a free port, so the real one is known only from the line the
        // service prints.
        proc_.start(bin, {"serve", "--port", "0", "--db", dir + "/dispatch.sqlite", "--updates", updates, "--no-cad"});
        QElapsedTimer t;
        t.start();
        static const QRegularExpression ready(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
        QByteArray out;
        while (t.elapsed() < 20000 && proc_.state() != QProcess::NotRunning) {
            proc_.waitForReadyRead(200);
            out += proc_.readAllStandardOutput();
            if (auto m = ready.match(QString::fromUtf8(out)); m.hasMatch()) {
                origin_ = m.captured(1);
                return;
            }
        }
        ADD_FAILURE() << "orvane-dispatch did not start: " << out.toStdString();
    }
    // Asks the process to end, kills it after 5 s, and waits again so that it is reaped before
    // proc_ is destroyed. A Service local to a test ends before the fixture's temporary folder,
    // which holds its database, is removed.
    ~Service() {
        proc_.terminate();
        if (!proc_.waitForFinished(5000)) proc_.kill();
        proc_.waitForFinished(2000);
    }
    QString origin() const { return origin_; }

private:
    QProcess proc_;
    QString origin_;
};

// Answers each path with fixed raw bytes (status line, headers and body as
// given, so a response can promise more than it sends), then closes.
class RawServer {
public:
    // The server lives on the test's own thread and answers only while an event loop runs, which
    // is what await_reply provides.
    RawServer() {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (auto* sock = server_.nextPendingConnection()) {
                QObject::connect(sock, &QTcpSocket::readyRead, sock, [this, sock] {
                    // A request can come in several pieces, so nothing is answered before the
                    // blank line that ends the headers. The buffer is shared by all connections,
                    // so requests must come one after another and not overlap.
                    request_ += sock->readAll();
                    const auto end = request_.indexOf("\r\n\r\n");
                    if (end < 0) return;
                    // "GET /a HTTP/1.1" splits into three parts, of which the second is the path.
                    // value() gives an empty string for a malformed line, which then falls through
                    // to the 404.
                    const auto line = request_.left(request_.indexOf("\r\n")).split(' ');
                    request_.clear();
                    const auto it = routes_.find(line.value(1).toStdString());
                    sock->write(it != routes_.end()
                                    ? it->second
                                    : QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
                    sock->flush();
                    // Pending bytes are still sent before the socket closes. Closing here is also
                    // what ends a body that has no Content-Length, or cuts off one that promised
                    // more than was sent.
                    sock->disconnectFromHost();
                });
                // The socket is deleted later, from the event loop, because it is still emitting
                // its signal at this point.
                QObject::connect(sock, &QTcpSocket::disconnected, sock, &QObject::deleteLater);
            }
        });
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
    void route(const std::string& path, const QByteArray& raw) { routes_[path] = raw; }
    // A negative claimed_length means the true body size. Passing a larger number than the body
    // has makes a download that stops early.
    static QByteArray ok(const QByteArray& body, qsizetype claimed_length = -1) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: " +
               QByteArray::number(claimed_length < 0 ? body.size() : claimed_length) + "\r\n\r\n" + body;
    }

private:
    QTcpServer server_;
    QByteArray request_;
    std::map<std::string, QByteArray> routes_;
};

// Turns a callback-style call into a blocking one. The callback may run before start() returns, so
// the loop is entered only if no reply has come yet; quitting a loop that is not running would
// have no effect and the wait would then last the full time.
Reply await_reply(const std::function<void(Updater::Done)>& start) {
    QEventLoop loop;
    std::optional<Reply> got;
    // The callback refers to locals of this function, so it must not be called after the 30 s
    // limit has let the function return.
    start([&](Reply r) {
        got = std::move(r);
        loop.quit();
    });
    if (!got) {
        // The timer is tied to the loop object, so it cannot fire into a loop that has already
        // gone when the reply came first.
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!got) return Reply::fail("no answer within 30 s");
    return *got;
}

// Each test gets a fresh fixture: a temporary folder with an installed copy of the old program, an
// empty publishing folder and a report path. The callbacks from settings() record into the members
// below and hold a pointer to the fixture, so an Updater must not outlive it.
class UpdateFlow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        install_dir_ = tmp_.filePath("install");
        exe_ = install_dir_ + "/orvane-radio";
        updates_ = tmp_.filePath("updates");
        report_ = tmp_.filePath("report.txt");
        QDir().mkpath(install_dir_);
        QDir().mkpath(updates_);
        ASSERT_TRUE(QFile::copy(kOld, exe_));
        // The relaunch tests really start this copy, so its execute permission is set explicitly
        // instead of being left to the source file's mode.
        QFile(exe_).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                   QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        old_bytes_ = read(exe_);
    }

    UpdaterSettings settings(const QString& origin) {
        UpdaterSettings s;
        // The updater fills in the placeholders. With the values below the path becomes
        // /updates/linux/x86_64/0.2.0, the route that RawServer has to answer.
        s.endpoint = (origin + "/updates/{{target}}/{{arch}}/{{current_version}}").toStdString();
        s.pubkey = read(kTestDir + "/dev-update-key.pub").toStdString();
        // The fixed point for every version comparison here: 0.1.9 and 0.2.0 are not newer, 0.3.0
        // is.
        s.current_version = "0.2.0";
        s.target = "linux";
        s.arch = "x86_64";
        s.install_mode = "passive";
        s.executable = exe_;
        s.arguments = {"--report", report_, "--second", "two words"};
        s.path = UpdatePath::ReplaceFile;
        // Two Updaters in one test share this path, which is how the second one knows that a
        // version failed under the first.
        s.memory = tmp_.filePath("data/update-refused").toStdString();
        // Counts the request instead of ending the process, so the test can go on and play the
        // part of the old program after it has quit.
        s.quit = [this] { ++quits_; };
        s.leaving = [this](bool leaving) { leaving_.push_back(leaving); };
        s.announce = [this](const std::string& notice) { notices_.push_back(notice); };
        // Only stores the watch. The test calls watch_relaunched itself, as the old process would
        // once it had stopped.
        s.watch = [this](RelaunchWatch w) { watch_ = std::move(w); };
        s.transfer_timeout_ms = 10000;
        return s;
    }

    // Publishes `package` as version `version`; the signature is made over
    // `signed_bytes` (default: the package) with `secret`, its trusted comment
    // `comment` (default: this release's version, file and platform).
    QString publish(const QString& version, const QByteArray& package, const QString& secret = dev_secret(),
                    std::optional<QByteArray> signed_bytes = std::nullopt,
                    std::optional<QString> comment = std::nullopt) {
        const QString dir = updates_ + "/linux/x86_64/" + version;
        const QString name = "orvane-radio_" + version + "_x86_64";
        const QString file = dir + "/" + name;
        // The order matters: the bytes to be signed are written first, signed under the release's
        // own file name, and then overwritten by the package. With different signed_bytes the
        // result is a valid signature lying beside a package it does not belong to.
        write(file, signed_bytes.value_or(package));
        sign(file, secret, file + ".minisig", comment.value_or(release_comment(version, name)));
        write(file, package);
        return file;
    }

    // The installed program is exactly as before, with nothing left beside it.
    void expect_unchanged() {
        EXPECT_EQ(read(exe_), old_bytes_) << "the installed program changed";
        // Hidden files are listed too, so a partial download or a kept .old copy left in the
        // folder fails the check.
        EXPECT_EQ(QDir(install_dir_).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"orvane-radio"});
        EXPECT_EQ(quits_, 0);
    }

    QTemporaryDir tmp_;
    QString install_dir_, exe_, updates_, report_;
    QByteArray old_bytes_;
    int quits_ = 0;
    std::vector<bool> leaving_;
    std::vector<std::string> notices_;
    std::optional<RelaunchWatch> watch_;
};

// Compares with the complete expected text, so a half-written report is not taken for the answer.
// After 10 s it returns whatever is there, and the caller's EXPECT_EQ shows the difference.
QByteArray wait_for_report(const QString& file, const QByteArray& expected) {
    QElapsedTimer t;
    t.start();
    while (read(file) != expected && t.elapsed() < 10000) QThread::msleep(20);
    return read(file);
}

} // namespace

TEST_F(UpdateFlow, ANewerSignedPackageIsInstalledAndRelaunchedAsTheNewVersion) {
    const QByteArray new_bytes = read(kNew);
    // A release older than the running 0.2.0 is published beside the new one, so the check has to
    // come back with 0.3.0 from a folder that holds both.
    publish("0.1.9", read(kOld));
    publish("0.3.0", new_bytes);
    Service service(tmp_.path(), updates_);
    ASSERT_FALSE(service.origin().isEmpty());
    Updater updater(settings(service.origin()));

    const Reply found = await_reply([&](auto done) { updater.check(done); });
    ASSERT_TRUE(bool(found)) << found.error;
    ASSERT_TRUE(found->is_object()) << found.value.value_or(nullptr).dump();
    EXPECT_EQ((*found)["version"], "0.3.0");
    // The install takes the id from the check's answer, not a version, so a check must come first
    // on the same Updater.
    const std::string id = (*found)["id"];

    const Reply installed = await_reply([&](auto done) { updater.download_and_install(id, done); });
    ASSERT_TRUE(bool(installed)) << installed.error;
    EXPECT_EQ(read(exe_), new_bytes);
    EXPECT_EQ(read(exe_ + ".old"), old_bytes_) << "the old program is kept until the new one has started";
    EXPECT_EQ(updater.progress().received, new_bytes.size());
    EXPECT_EQ(updater.progress().total, new_bytes.size());
    EXPECT_FALSE(await_reply([&](auto done) { updater.download_and_install(id, done); }).value.has_value())
        << "a second install before the relaunch is refused";

    // The new program starts at once and waits for this one (which says it
    // is leaving); this one quits and, once gone, watches the new one start.
    EXPECT_EQ(updater.relaunch(), std::nullopt);
    EXPECT_EQ(quits_, 1);
    EXPECT_EQ(leaving_, std::vector<bool>{true});
    ASSERT_TRUE(watch_.has_value());
    std::ostringstream err;
    EXPECT_EQ(orvane::update::watch_relaunched(*watch_, 20000, err), RelaunchEnd::Started) << err.str();
    EXPECT_FALSE(QFile::exists(exe_ + ".old")) << "the new program discarded it once it ran";
    // The report is the program's version followed by its arguments joined with spaces, so it
    // shows both that the new program ran and that its arguments were passed on.
    EXPECT_EQ(wait_for_report(report_, "0.3.0 --report " + report_.toUtf8() + " --second two words\n"),
              "0.3.0 --report " + report_.toUtf8() + " --second two words\n");
}

// The new program dies at start: the old one is put back and started again,
// and the same version is not installed again by itself.
TEST_F(UpdateFlow, ANewProgramThatDiesAtStartIsRolledBackAndNotInstalledAgain) {
    const QByteArray new_bytes = read(kNew);
    publish("0.3.0", new_bytes);
    Service service(tmp_.path(), updates_);
    Updater updater(settings(service.origin()));
    const Reply found = await_reply([&](auto done) { updater.check(done); });
    ASSERT_TRUE(bool(found) && found->is_object()) << found.error;
    ASSERT_TRUE(await_reply([&](auto done) { updater.download_and_install((*found)["id"], done); }).value.has_value());
    // A child process copies the environment when it starts. The variable is set just for
    // relaunch() and removed right after, so the new program dies but the old one, started again
    // later by watch_relaunched, does not inherit it.
    qputenv("STANDIN_DIE_AT_START", "1");
    EXPECT_EQ(updater.relaunch(), std::nullopt);
    qunsetenv("STANDIN_DIE_AT_START");
    ASSERT_TRUE(watch_.has_value());
    std::ostringstream err;
    EXPECT_EQ(orvane::update::watch_relaunched(*watch_, 20000, err), RelaunchEnd::RolledBack);
    EXPECT_EQ(err.str(), "[update] version 0.3.0 ended before it had started; the previous version is back\n");
    EXPECT_EQ(read(exe_), old_bytes_) << "the previous program is back";
    EXPECT_FALSE(QFile::exists(exe_ + ".old"));
    // Started again: the old version reports (it discards nothing, there is nothing).
    EXPECT_EQ(wait_for_report(report_, "0.2.0 --report " + report_.toUtf8() + " --second two words\n"),
              "0.2.0 --report " + report_.toUtf8() + " --second two words\n");

    // A new Updater stands for the next run of the program. It shares only the settings with the
    // first, so the refusal must come from the file named by memory, not from the object's state.
    Updater next(settings(service.origin()));
    const Reply again = await_reply([&](auto done) { next.check(done); });
    ASSERT_TRUE(bool(again)) << again.error;
    EXPECT_TRUE(again->is_null()) << "0.3.0 failed here: not offered by itself again";
}

// Installed by the package manager (or someone else's copy): the check says
// the version exists and how to get it, offers nothing, and nothing is written.
TEST_F(UpdateFlow, APackagedCopySaysAnUpdateExistsAndHowAndNeverRewritesItself) {
    publish("0.3.0", read(kNew));
    Service service(tmp_.path(), updates_);
    for (const auto path : {UpdatePath::PackageManager, UpdatePath::NotReplaceable}) {
        // Notices add up in the fixture, so they are cleared for each path to make the count of
        // exactly one below meaningful.
        notices_.clear();
        auto s = settings(service.origin());
        s.path = path;
        Updater updater(s);
        const Reply r = await_reply([&](auto done) { updater.check(done); });
        ASSERT_TRUE(bool(r)) << r.error;
        EXPECT_TRUE(r->is_null()) << r.value.value_or(nullptr).dump();
        ASSERT_EQ(notices_.size(), 1u);
        EXPECT_EQ(notices_[0], orvane::update::update_notice(path, "0.3.0", "orvane-radio"));
        // The check answered null and gave no id, so a made-up one is tried; it must be refused as
        // well.
        EXPECT_FALSE(await_reply([&](auto done) { updater.download_and_install("update-1", done); }).value)
            << "nothing to install";
        expect_unchanged();
    }
    // A bad signature is refused before anything is said.
    QDir(updates_).removeRecursively();
    // publish() creates the removed folders again. The release now differs from the one above only
    // in its key, and the empty notice list shows that the signature is checked before the user is
    // told of a version.
    publish("0.3.0", read(kNew), other_secret());
    Service other(tmp_.path(), updates_);
    notices_.clear();
    auto s = settings(other.origin());
    s.path = UpdatePath::PackageManager;
    Updater updater(s);
    EXPECT_FALSE(bool(await_reply([&](auto done) { updater.check(done); })));
    EXPECT_TRUE(notices_.empty());
}

TEST_F(UpdateFlow, NothingNewerMeansNoUpdate) {
    // Both releases hold the new program's bytes, so "no update" can only come from comparing
    // versions, not contents. 0.2.0 covers the equal version and 0.1.0 an older one.
    publish("0.2.0", read(kNew));
    publish("0.1.0", read(kNew));
    Service service(tmp_.path(), updates_);
    Updater updater(settings(service.origin()));
    const Reply r = await_reply([&](auto done) { updater.check(done); });
    ASSERT_TRUE(bool(r)) << r.error;
    EXPECT_TRUE(r->is_null()) << r.value.value_or(nullptr).dump();
    expect_unchanged();
}

TEST_F(UpdateFlow, BadPackagesFromTheServiceAreRefusedAndChangeNothing) {
    const QByteArray new_bytes = read(kNew);
    QByteArray tampered = new_bytes;
    // Flips one bit in the middle and keeps the size, so a length check alone would not notice it.
    tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 0x20);
    const QString name = "orvane-radio_0.3.0_x86_64";
    struct Case {
        const char* name;
        QByteArray package;
        QString secret;
        QByteArray signed_bytes;
        // Zero keeps the updater's own limit.
        qint64 limit;
        QString comment;
        const char* check_error;   // the check refuses it with this, before any download
        const char* install_error; // else the install does
    };
    // The stage depends on what is wrong. The key and the trusted comment come with the signature,
    // so those faults stop the check. The package bytes are needed to find a mismatch or an excess
    // size, so those faults appear at install. The limit of size - 1 makes the package exactly one
    // byte too large, and the replayed releases sit in the 0.3.0 folder while their signed comment
    // says 0.1.9 or 0.2.0.
    const Case cases[] = {
        {"wrong signature (of another file)", new_bytes, dev_secret(), read(kOld), 0, release_comment("0.3.0", name),
         nullptr, "does not verify"},
        {"signed by another key", new_bytes, other_secret(), new_bytes, 0, release_comment("0.3.0", name),
         "another key", nullptr},
        {"tampered package", tampered, dev_secret(), new_bytes, 0, release_comment("0.3.0", name), nullptr,
         "does not verify"},
        {"over the size limit", new_bytes, dev_secret(), new_bytes, new_bytes.size() - 1,
         release_comment("0.3.0", name), nullptr, "larger than the limit"},
        // An old release's package and signature, published again as a newer version.
        {"older signed version replayed", read(kOld), dev_secret(), read(kOld), 0, release_comment("0.1.9", name),
         "signed version 0.1.9 is not newer than 0.2.0", nullptr},
        {"the running version replayed", read(kOld), dev_secret(), read(kOld), 0, release_comment("0.2.0", name),
         "signed version 0.2.0 is not newer than 0.2.0", nullptr},
        {"signed for another file name", new_bytes, dev_secret(), new_bytes, 0,
         release_comment("0.3.0", "orvane-radio_0.3.0_aarch64"), "signed for the file orvane-radio_0.3.0_aarch64",
         nullptr},
        {"signed for another platform", new_bytes, dev_secret(), new_bytes, 0,
         release_comment("0.3.0", name, "windows-x86_64"), "signed for windows-x86_64, not linux-x86_64", nullptr},
        {"minisign's default comment (no version)", new_bytes, dev_secret(), new_bytes, 0,
         "timestamp:1765792800\tfile:" + name + "\thashed", "does not name the release's version", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the release of the previous case would still be on offer.
        QDir(updates_).removeRecursively();
        publish("0.3.0", c.package, c.secret, c.signed_bytes, c.comment);
        Service service(tmp_.path(), updates_);
        auto s = settings(service.origin());
        if (c.limit) s.max_package_bytes = c.limit;
        Updater updater(s);
        const Reply found = await_reply([&](auto done) { updater.check(done); });
        // Exactly one of check_error and install_error is set in each case. After a refused check
        // there is no id to install, so the case ends here.
        if (c.check_error) {
            EXPECT_FALSE(bool(found)) << found.value.value_or(nullptr).dump();
            EXPECT_NE(found.error.find(c.check_error), std::string::npos) << found.error;
            expect_unchanged();
            continue;
        }
        ASSERT_TRUE(bool(found) && found->is_object()) << found.error;
        const Reply r = await_reply([&](auto done) { updater.download_and_install((*found)["id"], done); });
        EXPECT_FALSE(bool(r));
        EXPECT_NE(r.error.find(c.install_error), std::string::npos) << r.error;
        expect_unchanged();
    }
}

TEST_F(UpdateFlow, MalformedStaleOrCutOffAnswersAreRefusedAndChangeNothing) {
    const QByteArray new_bytes = read(kNew);
    const QString pkg = publish("0.3.0", new_bytes);
    const QByteArray sig = read(pkg + ".minisig");
    RawServer server;
    // Builds a complete, well-formed manifest, so a case that uses it differs from a good answer
    // only in the values it passes.
    auto manifest = [&](const QString& version, const QString& url, const QByteArray& signature) {
        QJsonObject o{{"version", version},
                      {"url", url},
                      {"signature", QString::fromUtf8(signature)},
                      {"notes", ""},
                      {"pub_date", "2026-12-15T10:00:00Z"}};
        return RawServer::ok(QJsonDocument(o).toJson(QJsonDocument::Compact));
    };
    // Named as signed: the signature vouches for the file name too.
    const std::string pkg_path = "/downloads/orvane-radio_0.3.0_x86_64";
    // The port is chosen when the server starts listening, so the URL can be built only after
    // that.
    const QString pkg_url = server.origin() + QString::fromStdString(pkg_path);
    struct Case {
        const char* name;
        QByteArray manifest_response;
        // Left empty where the package must never be asked for.
        QByteArray package_response;
        const char* check_error;   // the check fails with this
        bool no_update;            // the check answers "no update"
        const char* install_error; // else the install fails with this
    };
    // The cut-off download sends half the bytes but claims the full length. The last case sends
    // the package twice with no Content-Length, so the limit can only be enforced by counting
    // bytes as they arrive. "v0.1.9" also shows that a leading v is accepted in a manifest's
    // version.
    const Case cases[] = {
        {"manifest not JSON", RawServer::ok("{\"version\": \"0.3.0\", "), {}, "not a JSON object", false, nullptr},
        {"manifest without a signature",
         RawServer::ok("{\"version\":\"0.3.0\",\"url\":\"https://x/y\"}"),
         {},
         "signature",
         false,
         nullptr},
        {"manifest with a broken signature",
         manifest("0.3.0", pkg_url, "untrusted comment: x\nRWQ\n"),
         {},
         "signature",
         false,
         nullptr},
        {"manifest version not a version", manifest("0.3.x", pkg_url, sig), {}, "version", false, nullptr},
        {"service error",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
         {},
         "(500)",
         false,
         nullptr},
        {"equal version", manifest("0.2.0", pkg_url, sig), RawServer::ok(new_bytes), nullptr, true, nullptr},
        {"older version", manifest("v0.1.9", pkg_url, sig), RawServer::ok(new_bytes), nullptr, true, nullptr},
        {"package over plain http elsewhere",
         manifest("0.3.0", "http://updates.example/orvane-radio_0.3.0_x86_64", sig),
         {},
         nullptr,
         false,
         "https"},
        {"download cut short", manifest("0.3.0", pkg_url, sig),
         RawServer::ok(new_bytes.left(new_bytes.size() / 2), new_bytes.size()), nullptr, false, "download"},
        {"download status 404", manifest("0.3.0", pkg_url, sig), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         nullptr, false, "(404)"},
        {"size limit without a length", manifest("0.3.0", pkg_url, sig),
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + new_bytes + new_bytes, nullptr, false, "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server serves all cases; setting a route again replaces the previous case's answer.
        server.route("/updates/linux/x86_64/0.2.0", c.manifest_response);
        server.route(pkg_path, c.package_response);
        auto s = settings(server.origin());
        // Leaves 16 bytes of room, so the real package fits and the other cases do not fail on
        // size, while the doubled body goes over.
        s.max_package_bytes = new_bytes.size() + 16;
        Updater updater(s);
        const Reply found = await_reply([&](auto done) { updater.check(done); });
        if (c.check_error) {
            EXPECT_FALSE(bool(found));
            EXPECT_NE(found.error.find(c.check_error), std::string::npos) << found.error;
        } else if (c.no_update) {
            EXPECT_TRUE(bool(found) && found->is_null()) << found.error << found.value.value_or(nullptr).dump();
        } else {
            ASSERT_TRUE(bool(found) && found->is_object()) << found.error;
            const Reply r = await_reply([&](auto done) { updater.download_and_install((*found)["id"], done); });
            EXPECT_FALSE(bool(r));
            EXPECT_NE(r.error.find(c.install_error), std::string::npos) << r.error;
        }
        expect_unchanged();
    }
}

TEST_F(UpdateFlow, AnEndpointOverPlainHttpElsewhereIsNeverAsked) {
    // Plain HTTP is accepted for the local servers in the other tests but not for another host.
    // The error must mention https, so a mere failure to resolve or reach the host would not pass.
    Updater updater(settings(QStringLiteral("http://updates.example")));
    const Reply r = await_reply([&](auto done) { updater.check(done); });
    EXPECT_FALSE(bool(r));
    EXPECT_NE(r.error.find("https"), std::string::npos) << r.error;
}

TEST_F(UpdateFlow, AFailedRelaunchPutsTheOldProgramBack) {
    const QByteArray new_bytes = read(kNew);
    publish("0.3.0", new_bytes);
    Service service(tmp_.path(), updates_);
    auto s = settings(service.origin());
    s.executable = exe_;
    Updater updater(s);
    const Reply found = await_reply([&](auto done) { updater.check(done); });
    ASSERT_TRUE(bool(found) && found->is_object()) << found.error;
    ASSERT_TRUE(await_reply([&](auto done) { updater.download_and_install((*found)["id"], done); }).value.has_value());
    // The new program cannot start: its file lost its execute permission.
    QFile(exe_).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_NE(updater.relaunch(), std::nullopt);
    EXPECT_EQ(leaving_, (std::vector<bool>{true, false})) << "the radio stays, and says so";
    // Nothing was started, so there is nothing to watch, and expect_unchanged() below also
    // requires that no quit was requested.
    EXPECT_FALSE(watch_.has_value());
    QFile(exe_).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    expect_unchanged();
}

int main(int argc, char** argv) {
    // The application object must exist before the event loops, timers and sockets the tests use,
    // and it stays alive until all tests have run.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
