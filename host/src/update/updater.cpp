/*
 * Drives an update through three calls that share state: check() fetches the manifest and, when
 * every test passes, stores it in pending_ under a new id; download_and_install() takes that id,
 * collects the package in memory, verifies it and hands it to install(); relaunch() starts the
 * successor and then quits. The first two return before their network work ends and answer through
 * a Done callback run by the reply's finished handler. busy_ admits one download at a time,
 * installed_ blocks a second install, and staged_ tells relaunch() whether a waiter has to run
 * first.
 */
#include "update/updater.h"

#include "config.h"
#include "platform/process.h"
#include "platform/program_file.h"
#include "update/install.h"
#include "update/minisign.h"
#include "update/version_order.h"
#include "update/waiter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <iostream>
#include <memory>
#include <span>

namespace orvane::update {
namespace {

using commands::Json;
using commands::Reply;

std::string text(const QString& s) { return s.toStdString(); }

// Paths travel as UTF-16 from Qt and as UTF-8 in the waiter's command line;
// a narrow std::string would be the ANSI code page to Windows.
std::filesystem::path path_of(const QString& s) { return std::filesystem::path(s.toStdU16String()); }
// u8string() yields char8_t elements in C++20, so the bytes are copied into a plain std::string
// unchanged.
std::string utf8_of(const std::filesystem::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}
std::vector<std::string> utf8_list(const QStringList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.toStdString());
    return out;
}

// Shared by the manifest and package requests. The transfer timeout counts time without progress,
// not total time, so a slow but steady download is not cut off.
QNetworkRequest request_for(const std::string& url, int timeout_ms) {
    QNetworkRequest req{QUrl(QString::fromStdString(url))};
    // Every redirect is checked against the same address rules (see below).
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    // A cached answer could hide a new release, so the request always goes to the network and its
    // reply is not stored.
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setTransferTimeout(timeout_ms);
    req.setHeader(QNetworkRequest::UserAgentHeader,
                  QString::fromStdString(std::string(config::product_name) + "/" + std::string(config::version)));
    return req;
}

// Under the user-verified policy Qt holds each redirect until redirectAllowed is emitted. Without
// this connection a redirected request would not proceed, so call it right after get(). A refused
// target aborts the reply, which then reaches the finished handler as an ordinary error.
void guard_redirects(QNetworkReply* reply) {
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& to) {
        if (update::url_allowed(text(to.toString()))) emit reply->redirectAllowed();
        else reply->abort();
    });
}

// Gives 0 when no HTTP answer arrived, since the missing attribute converts to 0. Callers let 0
// pass their status test and report reply->error() instead.
int status_of(QNetworkReply* reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

} // namespace

UpdaterSettings default_updater_settings(const std::filesystem::path& data_dir) {
    UpdaterSettings s;
    // Only the first configured endpoint is used; front() requires the list not to be empty.
    s.endpoint = config::updater_endpoints().front();
    s.pubkey = std::string(config::updater_pubkey());
    s.current_version = std::string(config::version);
    s.target = std::string(config::updater_target());
    s.arch = std::string(config::updater_arch());
    s.install_mode = std::string(config::updater_install_mode);
    // Taken now: once the file is replaced, the running program's own path
    // no longer names it.
    s.executable = QCoreApplication::applicationFilePath();
    // The first entry is the program's own name, which relaunch() passes separately: {"radio",
    // "--x"} becomes {"--x"}.
    s.arguments = QCoreApplication::arguments().mid(1);
    // Depends on s.executable, so it has to come after the assignment above.
    s.path = choose_update_path(
        platform::inspect_program_install(path_of(s.executable), "/var/lib/dpkg/info", s.package_name));
    s.waiter = QFileInfo(s.executable)
                   .dir()
                   .filePath(QString::fromUtf8(waiter_file_name.data(), qsizetype(waiter_file_name.size())));
    // check() reads this file to skip versions that failed; relaunch() passes the same path to the
    // waiter and to the watch callback.
    s.memory = data_dir / "update-refused";
    s.waiter_log = data_dir / "update.log";
    return s;
}

Updater::Updater(UpdaterSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), net_(new QNetworkAccessManager(this)) {
    net_->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
}

Updater::~Updater() = default;

// Calls done at once if the address is refused, otherwise later from the finished handler. The
// tests there run in a fixed order, and a manifest becomes installable only by passing them all;
// null means there is nothing to install, a failure means the check itself went wrong.
void Updater::check(Done done) {
    const std::string url =
        config::fill_updater_endpoint(settings_.endpoint, settings_.target, settings_.arch, settings_.current_version);
    if (!update::url_allowed(url)) {
        done(Reply::fail("the update endpoint is not an https address (" + url + ")"));
        return;
    }
    QNetworkReply* reply = net_->get(request_for(url, settings_.transfer_timeout_ms));
    guard_redirects(reply);
    // Shared ownership, because the handlers below use these after check() has returned.
    auto body = std::make_shared<QByteArray>();
    auto too_large = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::readyRead, reply, [reply, body, too_large] {
        body->append(reply->readAll());
        // Tested per chunk, so an endless answer is stopped early. The flag is set before abort()
        // because abort() can run the finished handler before it returns.
        if (body->size() > qsizetype(update::max_manifest_bytes)) {
            *too_large = true;
            reply->abort();
        }
    });
    // With this as the context object, the handler is dropped if the updater is destroyed first,
    // and done is then not called.
    connect(reply, &QNetworkReply::finished, this, [this, reply, body, too_large, done = std::move(done)] {
        // Deletion is deferred because the reply is still emitting the signal being handled.
        reply->deleteLater();
        body->append(reply->readAll());
        // Comes before the error test: the abort would otherwise be reported as a cancelled
        // transfer, hiding the real reason.
        if (*too_large) return done(Reply::fail("the update manifest is too large"));
        // An HTTP answer other than these is reported by its status, before any transfer error.
        const int status = status_of(reply);
        if (status != 0 && status != 200 && status != 204)
            return done(Reply::fail("the update service answered (" + std::to_string(status) + ")"));
        if (reply->error() != QNetworkReply::NoError)
            return done(Reply::fail("the update check failed: " + text(reply->errorString())));
        // 204 is the service's way to say there is no update; it has no manifest to parse.
        if (status == 204) return done(Reply::ok(nullptr));
        auto parsed = update::parse_manifest(std::string_view(body->constData(), std::size_t(body->size())));
        if (!parsed) return done(Reply::fail(parsed.error));
        auto manifest = std::move(*parsed.value);
        // False for an equal version, and also when either string does not parse, so neither case
        // is ever offered.
        if (!update::is_newer_version(manifest.version, settings_.current_version)) {
            std::cerr << "[update] the service offers version " << manifest.version << ", not newer than "
                      << settings_.current_version << ": ignored\n";
            return done(Reply::ok(nullptr));
        }
        // Before any download: the signed trusted comment must vouch for this
        // version, file and platform, so a replayed older package is never fetched.
        if (auto err = check_signature_of(manifest)) {
            std::cerr << "[update] " << *err << '\n';
            return done(Reply::fail(*err));
        }
        // Answered with null like an up-to-date program, so the caller needs no special case. A
        // later release has a different version and passes.
        if (refused_version(settings_.memory) == manifest.version) {
            std::cerr << "[update] version " << manifest.version
                      << " failed here before (or was cancelled); it is not installed again by itself\n";
            return done(Reply::ok(nullptr));
        }
        // A copy that does not replace itself says what exists, and offers nothing to install.
        if (const auto notice = update_notice(settings_.path, manifest.version, settings_.package_name);
            !notice.empty()) {
            std::cerr << "[update] " << notice << '\n';
            // The callback is optional; calling an empty std::function would throw.
            if (settings_.announce) settings_.announce(notice);
            return done(Reply::ok(nullptr));
        }
        // Ids count up as update-1, update-2 and so on. Entries are not removed, so a handle from
        // an earlier check still works after a later one or after a failed download.
        const std::string id = "update-" + std::to_string(next_id_++);
        // The version is copied here because the next line moves the manifest away.
        Json value = {{"id", id}, {"version", manifest.version}};
        pending_[id] = Pending{std::move(manifest)};
        done(Reply::ok(std::move(value)));
    });
}

// Takes an id given out by check(). All refusals come before busy_ is set, so they leave the state
// and any running download untouched.
void Updater::download_and_install(const std::string& id, Done done) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return done(Reply::fail("no update is known as \"" + id + "\""));
    if (busy_) return done(Reply::fail("an update is already being downloaded"));
    if (installed_) return done(Reply::fail("an update is already installed; relaunch to use it"));
    const update::Manifest& m = it->second.manifest;
    // Checked again here: a handle must never install an older or equal version.
    if (!update::is_newer_version(m.version, settings_.current_version))
        return done(Reply::fail("refusing version " + m.version + ": not newer than " + settings_.current_version));
    if (!update::url_allowed(m.url))
        return done(Reply::fail("the update package is not at an https address (" + m.url + ")"));
    // install() treats whatever is not Installer as a file replacement, so other kinds of install
    // must be turned away here.
    if (settings_.path != UpdatePath::Installer && settings_.path != UpdatePath::ReplaceFile)
        return done(Reply::fail("this copy does not replace itself: " +
                                update_notice(settings_.path, m.version, settings_.package_name)));

    busy_ = true;
    progress_ = {};
    const qint64 limit = settings_.max_package_bytes;
    QNetworkReply* reply = net_->get(request_for(m.url, settings_.transfer_timeout_ms));
    guard_redirects(reply);
    auto body = std::make_shared<QByteArray>();
    auto too_large = std::make_shared<bool>(false);
    // Starts at -1 so that step 0 is reported too.
    auto reported = std::make_shared<int>(-1);
    // Copied for the progress handler, which outlives the reference m.
    const std::string version = m.version;
    // Used by both size tests. The flag goes first, since abort() can run the finished handler at
    // once and that handler reads it.
    auto over = [reply, too_large] {
        *too_large = true;
        reply->abort();
    };
    // A declared length above the limit ends the download before the body is collected. When the
    // header is missing, the count in the readyRead handler enforces the limit.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit, over] {
        const auto length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit) over();
    });
    connect(reply, &QNetworkReply::readyRead, reply, [this, reply, body, limit, over, reported, version] {
        body->append(reply->readAll());
        if (body->size() > limit) return over();
        const auto length = reply->header(QNetworkRequest::ContentLengthHeader);
        progress_ = {body->size(), length.isValid() ? length.toLongLong() : -1};
        // One line per tenth (or per MiB when the size is unknown).
        const int step =
            progress_.total > 0 ? int(progress_.received * 10 / progress_.total) : int(progress_.received >> 20);
        // With 12 of 50 MiB received the step is 12 * 10 / 50 = 2, and the next line is printed at
        // 15 MiB, step 3. With no known size, 5.5 MiB shifted right by 20 bits gives step 5.
        if (step != *reported) {
            *reported = step;
            std::cerr << "[update] downloading " << version << ": " << progress_.received << " of "
                      << (progress_.total >= 0 ? std::to_string(progress_.total) : std::string("?")) << " bytes";
            if (progress_.total > 0) std::cerr << " (" << progress_.received * 100 / progress_.total << "%)";
            std::cerr << '\n';
        }
    });
    // Runs once the transfer ends, whether complete, failed or aborted. Each test either answers
    // through done and stops or lets the next one run; only the last step writes anything.
    connect(reply, &QNetworkReply::finished, this, [this, reply, body, too_large, id, limit, done = std::move(done)] {
        reply->deleteLater();
        // Cleared before done can run, so every outcome, failures included, permits a new attempt,
        // even one started from inside the callback.
        busy_ = false;
        // The last bytes may arrive without a readyRead of their own, so the size is tested again
        // after they are added. An aborted reply is not read any more.
        if (!*too_large) body->append(reply->readAll());
        if (*too_large || body->size() > limit)
            return done(
                Reply::fail("the update package is larger than the limit (" + std::to_string(limit) + " bytes)"));
        // Stricter than in check(): 204 is a failure here because a package is expected.
        if (const int status = status_of(reply); status != 0 && status != 200)
            return done(Reply::fail("the update download answered (" + std::to_string(status) + ")"));
        if (reply->error() != QNetworkReply::NoError)
            return done(Reply::fail("the update could not be downloaded: " + text(reply->errorString())));
        const auto length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Names a short transfer as such; otherwise it would surface as a signature failure, which
        // is harder to understand.
        if (length.isValid() && length.toLongLong() != body->size())
            return done(Reply::fail("the update download was cut short"));
        auto p = pending_.find(id);
        if (p == pending_.end()) return done(Reply::fail("no update is known as \"" + id + "\""));
        // The bytes verified are the same buffer that install() receives next, so nothing is read
        // again in between.
        if (auto err = verify_package(p->second, *body)) return done(Reply::fail(*err));
        install(p->second.manifest.version, *body, done);
    });
}

// Joins the two settings with a hyphen, so "linux" and "x86_64" give "linux-x86_64", the form
// compared with the signed release.
std::string Updater::platform() const { return settings_.target + "-" + settings_.arch; }

// Needs only the manifest, so check() can run it before any download. The comment is parsed only
// after its signature holds, because its fields mean nothing until then. Returns an empty Error
// when everything agrees.
Error Updater::check_signature_of(const update::Manifest& manifest) const {
    auto key = update::parse_public_key(settings_.pubkey);
    if (!key) return "the updater's public key is unusable: " + key.error;
    if (auto err = update::verify_trusted_comment(*key, manifest.signature)) return "the update was refused: " + *err;
    auto release = update::parse_signed_release(manifest.signature.trusted_comment);
    if (!release) return "the update was refused: " + release.error;
    return update::check_signed_release(*release, manifest, settings_.current_version, platform());
}

// The signature over the bytes shows only that the key signed this package, not which release it
// is. The trusted comment supplies version, file and platform, so both tests are needed.
Error Updater::verify_package(const Pending& update, const QByteArray& package) const {
    auto key = update::parse_public_key(settings_.pubkey);
    if (!key) return "the updater's public key is unusable: " + key.error;
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(package.constData()),
                                             std::size_t(package.size()));
    if (auto err = update::verify(*key, update.manifest.signature, data)) return "the update was refused: " + *err;
    return check_signature_of(update.manifest);
}

// Only now, with the package verified, is anything written.
void Updater::install(const std::string& version, const QByteArray& package, const Done& done) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.constData()),
                                              std::size_t(package.size()));
    if (settings_.path == UpdatePath::Installer) {
        // Installed by the waiter once the radio has quit (relaunch): the
        // installer must not replace a running radio's files, and the radio's
        // quit must not end the installer.
        auto staged = platform::stage_update_package(bytes, path_of(settings_.temp_dir), installer_file_name);
        if (!staged) return done(Reply::fail(staged.error));
        // Held in the object until relaunch() passes it on; destroying the updater before that
        // gives the staged package up.
        staged_ = std::move(*staged);
        std::cerr << "[update] version " << version << " is ready; it is installed once the radio has quit\n";
    } else {
        if (auto err = platform::replace_program_file(path_of(settings_.executable), bytes))
            return done(Reply::fail(*err));
        std::cerr << "[update] installed version " << version << '\n';
    }
    // On the Installer path this is set although the package is only staged: it means that no
    // further download is accepted, not that the new files are in place.
    installed_ = true;
    installed_version_ = version;
    done(Reply::ok(nullptr));
}

// Returns an error without quitting if the successor cannot start, so the user keeps a running
// program. With a staged package the waiter is the successor; otherwise it is the program file
// itself, replaced or not.
Error Updater::relaunch() {
    const std::filesystem::path exe = path_of(settings_.executable);
    const std::filesystem::path cwd = path_of(QDir::currentPath());
    const std::vector<std::string> args = utf8_list(settings_.arguments);
    if (staged_) {
        // The waiter waits for this process to end before it installs.
        WaiterArgs w;
        w.package = utf8_of(staged_->file());
        w.version = installed_version_;
        w.install_mode = settings_.install_mode;
        w.program = utf8_of(exe);
        w.working_dir = utf8_of(cwd);
        w.memory = utf8_of(settings_.memory);
        w.log = utf8_of(settings_.waiter_log);
        w.program_arguments = args;
        // The two handle values are supplied through the callback, so the command line can only be
        // finished there. On failure staged_ stays set, and relaunch() can be tried again.
        if (auto err = platform::start_update_waiter(*staged_, path_of(settings_.waiter),
                                                     [&w](std::uint64_t radio, std::uint64_t package) {
                                                         w.radio_process = radio;
                                                         w.package_handle = package;
                                                         return waiter_command_line(w);
                                                     }))
            return err;
        staged_.reset(); // the handle closes; the waiter holds its own
        if (settings_.quit) settings_.quit();
        return std::nullopt;
    }
    // The new program starts now and waits for this one to let go of the
    // accelerator, the hooks and the web profile (the instance lock).
    if (settings_.leaving) settings_.leaving(true);
    auto started = platform::start_program(exe, args, cwd);
    if (!started) {
        // Takes back the announcement made before the start, since this program stays after all.
        if (settings_.leaving) settings_.leaving(false);
        std::string why = "the program could not be started again: " + started.error;
        // A plain relaunch has replaced nothing and so has nothing to restore. Once the old file
        // is back, installed_ is cleared and the update can be downloaded again; if restoring
        // fails it stays set and both reasons are returned.
        if (installed_ && settings_.path == UpdatePath::ReplaceFile) {
            // The new program did not start: the previous one goes back in place.
            if (auto err = platform::restore_previous_program(exe)) why += "; " + *err;
            else installed_ = false;
        }
        return why;
    }
    // Has to happen before quit(), while this program can still hand over the started process. The
    // previous file and the version go unwatched when nothing was replaced.
    if (installed_ && settings_.path == UpdatePath::ReplaceFile && settings_.watch) {
        settings_.watch(RelaunchWatch{std::move(*started), exe, args, cwd, installed_version_, settings_.memory});
    }
    if (settings_.quit) settings_.quit();
    return std::nullopt;
}

} // namespace orvane::update
