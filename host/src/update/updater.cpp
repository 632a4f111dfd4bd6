#include "update/updater.h"

#include "config.h"
#include "update/install.h"
#include "update/minisign.h"
#include "update/version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <iostream>
#include <memory>
#include <span>

namespace orvane::update {
namespace {

using commands::Json;
using commands::Reply;

std::string text(const QString& s) { return s.toStdString(); }

QNetworkRequest request_for(const std::string& url, int timeout_ms) {
    QNetworkRequest req{QUrl(QString::fromStdString(url))};
    // Every redirect is checked against the same address rules (see below).
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    req.setTransferTimeout(timeout_ms);
    req.setHeader(QNetworkRequest::UserAgentHeader,
                  QString::fromStdString(std::string(config::product_name) + "/" + std::string(config::version)));
    return req;
}

void guard_redirects(QNetworkReply* reply) {
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& to) {
        if (update::url_allowed(text(to.toString()))) emit reply->redirectAllowed();
        else reply->abort();
    });
}

int status_of(QNetworkReply* reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

} // namespace

UpdaterSettings default_updater_settings(std::function<void()> quit) {
    UpdaterSettings s;
    s.endpoint = config::updater_endpoints().front();
    s.pubkey = std::string(config::updater_pubkey());
    s.current_version = std::string(config::version);
    s.target = std::string(config::updater_target());
    s.arch = std::string(config::updater_arch());
    s.install_mode = std::string(config::updater_install_mode);
    // Taken now: once the file is replaced, the running program's own path
    // no longer names it.
    s.executable = QCoreApplication::applicationFilePath();
    s.arguments = QCoreApplication::arguments().mid(1);
    s.quit = std::move(quit);
    return s;
}

Updater::Updater(UpdaterSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), net_(new QNetworkAccessManager(this)) {
    net_->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
}

Updater::~Updater() = default;

void Updater::check(Done done) {
    const std::string url =
        config::fill_updater_endpoint(settings_.endpoint, settings_.target, settings_.arch, settings_.current_version);
    if (!update::url_allowed(url)) {
        done(Reply::fail("the update endpoint is not an https address (" + url + ")"));
        return;
    }
    QNetworkReply* reply = net_->get(request_for(url, settings_.transfer_timeout_ms));
    guard_redirects(reply);
    auto body = std::make_shared<QByteArray>();
    auto too_large = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::readyRead, reply, [reply, body, too_large] {
        body->append(reply->readAll());
        if (body->size() > qsizetype(update::max_manifest_bytes)) {
            *too_large = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, body, too_large, done = std::move(done)] {
        reply->deleteLater();
        body->append(reply->readAll());
        if (*too_large) return done(Reply::fail("the update manifest is too large"));
        // An HTTP answer other than these is reported by its status, before any transfer error.
        const int status = status_of(reply);
        if (status != 0 && status != 200 && status != 204)
            return done(Reply::fail("the update service answered (" + std::to_string(status) + ")"));
        if (reply->error() != QNetworkReply::NoError)
            return done(Reply::fail("the update check failed: " + text(reply->errorString())));
        if (status == 204) return done(Reply::ok(nullptr));
        auto parsed = update::parse_manifest(std::string_view(body->constData(), std::size_t(body->size())));
        if (!parsed) return done(Reply::fail(parsed.error));
        auto manifest = std::move(*parsed.value);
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
        const std::string id = "update-" + std::to_string(next_id_++);
        Json value = {{"id", id}, {"version", manifest.version}};
        pending_[id] = Pending{std::move(manifest)};
        done(Reply::ok(std::move(value)));
    });
}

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

    busy_ = true;
    progress_ = {};
    const qint64 limit = settings_.max_package_bytes;
    QNetworkReply* reply = net_->get(request_for(m.url, settings_.transfer_timeout_ms));
    guard_redirects(reply);
    auto body = std::make_shared<QByteArray>();
    auto too_large = std::make_shared<bool>(false);
    auto reported = std::make_shared<int>(-1);
    const std::string version = m.version;
    auto over = [reply, too_large] {
        *too_large = true;
        reply->abort();
    };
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
        if (step != *reported) {
            *reported = step;
            std::cerr << "[update] downloading " << version << ": " << progress_.received << " of "
                      << (progress_.total >= 0 ? std::to_string(progress_.total) : std::string("?")) << " bytes";
            if (progress_.total > 0) std::cerr << " (" << progress_.received * 100 / progress_.total << "%)";
            std::cerr << '\n';
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, body, too_large, id, limit, done = std::move(done)] {
        reply->deleteLater();
        busy_ = false;
        if (!*too_large) body->append(reply->readAll());
        if (*too_large || body->size() > limit)
            return done(
                Reply::fail("the update package is larger than the limit (" + std::to_string(limit) + " bytes)"));
        if (const int status = status_of(reply); status != 0 && status != 200)
            return done(Reply::fail("the update download answered (" + std::to_string(status) + ")"));
        if (reply->error() != QNetworkReply::NoError)
            return done(Reply::fail("the update could not be downloaded: " + text(reply->errorString())));
        const auto length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() != body->size())
            return done(Reply::fail("the update download was cut short"));
        auto p = pending_.find(id);
        if (p == pending_.end()) return done(Reply::fail("no update is known as \"" + id + "\""));
        if (auto err = verify_package(p->second, *body)) return done(Reply::fail(*err));
        if (settings_.run_installer) return run_installer(p->second.manifest.version, *body, done);
        if (auto err = update::install_file(
                settings_.executable.toStdString(),
                {reinterpret_cast<const std::uint8_t*>(body->constData()), std::size_t(body->size())}))
            return done(Reply::fail(*err));
        installed_ = true;
        std::cerr << "[update] installed version " << p->second.manifest.version << '\n';
        done(Reply::ok(nullptr));
    });
}

std::string Updater::platform() const { return settings_.target + "-" + settings_.arch; }

Error Updater::check_signature_of(const update::Manifest& manifest) const {
    auto key = update::parse_public_key(settings_.pubkey);
    if (!key) return "the updater's public key is unusable: " + key.error;
    if (auto err = update::verify_trusted_comment(*key, manifest.signature)) return "the update was refused: " + *err;
    auto release = update::parse_signed_release(manifest.signature.trusted_comment);
    if (!release) return "the update was refused: " + release.error;
    return update::check_signed_release(*release, manifest, settings_.current_version, platform());
}

Error Updater::verify_package(const Pending& update, const QByteArray& package) const {
    auto key = update::parse_public_key(settings_.pubkey);
    if (!key) return "the updater's public key is unusable: " + key.error;
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(package.constData()),
                                             std::size_t(package.size()));
    if (auto err = update::verify(*key, update.manifest.signature, data)) return "the update was refused: " + *err;
    return check_signature_of(update.manifest);
}

// The installer runs while the event loop goes on; its end (or the time limit)
// answers the call. Its file lives in a private folder that goes with it.
void Updater::run_installer(const std::string& version, const QByteArray& package, const Done& done) {
    const QString base = settings_.temp_dir.isEmpty() ? QDir::tempPath() : settings_.temp_dir;
    auto dir = std::make_shared<QTemporaryDir>(QDir(base).filePath(QStringLiteral("orvane-radio-update-XXXXXX")));
    if (!dir->isValid()) return done(Reply::fail("the installer cannot be saved: " + text(dir->errorString())));
    const QString file = dir->filePath(
        QString::fromUtf8(update::installer_file_name.data(), qsizetype(update::installer_file_name.size())));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly) || out.write(package) != package.size() || !out.flush()) {
        return done(Reply::fail("the installer cannot be saved: " + text(out.errorString())));
    }
    out.close();

    QStringList args;
    for (const auto& a :
         update::installer_arguments(settings_.install_mode, QDir::toNativeSeparators(file).toStdString()))
        args << QString::fromStdString(a);
    auto* proc = new QProcess(this);
    auto* limit = new QTimer(proc);
    limit->setSingleShot(true);
    busy_ = true;
    // Answers once, whichever comes first: the exit, a failed start, the time limit.
    auto answered = std::make_shared<bool>(false);
    auto answer = [this, proc, dir, done, answered](const update::InstallerVerdict& verdict) {
        if (*answered) return;
        *answered = true;
        busy_ = false;
        proc->disconnect(this);
        if (proc->state() == QProcess::NotRunning) {
            proc->deleteLater();
        } else {
            // Stopped, not waited for: an installer that hangs must not hold the radio.
            connect(proc, &QProcess::finished, proc, &QObject::deleteLater);
            proc->kill();
        }
        dir->remove();
        std::cerr << "[update] " << verdict.message << '\n';
        if (!verdict.installed()) return done(Reply::fail(verdict.message));
        installed_ = true;
        done(Reply::ok(nullptr));
    };
    connect(proc, &QProcess::finished, this, [answer, version](int code, QProcess::ExitStatus status) {
        answer(update::read_installer_exit(status == QProcess::NormalExit, code, version));
    });
    connect(proc, &QProcess::errorOccurred, this, [answer, proc](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        answer({update::InstallerOutcome::Failed, "the installer could not be started: " + text(proc->errorString())});
    });
    connect(limit, &QTimer::timeout, this, [answer, version] {
        answer({update::InstallerOutcome::Failed, "the installer of version " + version + " did not finish in time"});
    });
    limit->start(settings_.installer_timeout_ms);
    proc->start(settings_.installer_program, args);
}

Error Updater::relaunch() {
    const std::filesystem::path exe = settings_.executable.toStdString();
    if (!QProcess::startDetached(settings_.executable, settings_.arguments, QDir::currentPath())) {
        std::string why = "the program could not be started again";
        if (installed_) {
            // The new program did not start: the old one goes back in place.
            if (auto err = update::restore_backup(exe)) why += "; " + *err;
            else installed_ = false;
        }
        return why;
    }
    if (installed_) update::discard_backup(exe);
    if (settings_.quit) settings_.quit();
    return std::nullopt;
}

} // namespace orvane::update
