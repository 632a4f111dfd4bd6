#pragma once
// The updater facility: asks the update service whether a newer version
// exists, downloads it within a size limit, checks its minisign signature
// against the compiled-in key before anything is written where it would run,
// installs it, and relaunches the program as it was started.
//
// Linux: the package is the program file itself; it replaces the running
// executable by a rename, and the old file is kept until the new program has
// started. Windows: the package is an installer, run in the configured install
// mode; it replaces the program itself.
#include "commands.h"
#include "update/manifest.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;

namespace orvane::shell {

struct UpdaterSettings {
    // With {{target}}, {{arch}} and {{current_version}} still in it.
    std::string endpoint;
    // A minisign public key (any form parse_public_key reads).
    std::string pubkey;
    std::string current_version;
    std::string target;
    std::string arch;
    std::string install_mode; // "passive", "basicUi" or "quiet" (Windows installers)
    // The file an update replaces, and how to start the program again.
    QString executable;
    QStringList arguments;
    qint64 max_package_bytes = 256 * 1024 * 1024;
    int transfer_timeout_ms = 60000;
    // Ends this program (quit_overlay in the host).
    std::function<void()> quit;
};

// The settings of this build for the running program.
UpdaterSettings default_updater_settings(std::function<void()> quit);

class Updater : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(commands::Reply)>;

    explicit Updater(UpdaterSettings settings, QObject* parent = nullptr);
    ~Updater() override;

    // Replies null (no update) or {"id": …, "version": …}.
    void check(Done done);
    // Replies with no value once the update is downloaded, verified and installed.
    void download_and_install(const std::string& id, Done done);
    // Starts the program again the way this one was started, then quits this
    // one. An error (and no quit) when the new program cannot be started; an
    // installed update's old program is then put back.
    std::optional<std::string> relaunch();

    // Bytes received and expected (-1: unknown) by the download in progress.
    struct Progress {
        qint64 received = 0;
        qint64 total = -1;
    };
    Progress progress() const { return progress_; }

private:
    struct Pending {
        update::Manifest manifest;
    };
    void finish_download(QNetworkReply* reply, const std::string& id, const Done& done);
    std::optional<std::string> install(const Pending& update, const QByteArray& package);

    UpdaterSettings settings_;
    QNetworkAccessManager* net_;
    std::map<std::string, Pending> pending_;
    int next_id_ = 1;
    bool busy_ = false;
    bool installed_ = false;
    Progress progress_;
};

} // namespace orvane::shell
