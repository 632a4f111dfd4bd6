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
#include "result.h"
#include "commands.h"
#include "config.h"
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

namespace orvane::update {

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
    // How a verified package is installed: by replacing `executable` (Linux),
    // or by running it with `installer_program` (Windows: an MSI and msiexec),
    // for at most installer_timeout_ms, from a folder of its own under
    // temp_dir (empty: the system's temporary folder).
    bool run_installer = config::updater_target() == "windows";
    QString installer_program = QStringLiteral("msiexec.exe");
    int installer_timeout_ms = 30 * 60 * 1000;
    QString temp_dir;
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
    Error relaunch();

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
    // The signature over the package and everything it vouches for.
    Error verify_package(const Pending& update, const QByteArray& package) const;
    void run_installer(const std::string& version, const QByteArray& package, const Done& done);
    // The key vouches for the manifest's trusted comment, and the comment for
    // a newer version of this platform's program under the manifest's file name.
    Error check_signature_of(const update::Manifest& manifest) const;
    std::string platform() const;

    UpdaterSettings settings_;
    QNetworkAccessManager* net_;
    std::map<std::string, Pending> pending_;
    int next_id_ = 1;
    bool busy_ = false;
    bool installed_ = false;
    Progress progress_;
};

} // namespace orvane::update
