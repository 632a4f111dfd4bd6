#pragma once
// The updater facility: asks the update service whether a newer version
// exists, downloads it within a size limit, checks its minisign signature
// against the compiled-in key before anything is written where it would run,
// installs it the way this copy of the program is installed, and relaunches
// the program as it was started.
//
// Linux, a per-user install: the package is the program file itself; it
// replaces the running executable by a rename, and the previous file stays
// until the new program has started (update/relaunch.h). Linux, a packaged
// install (or another user's): nothing is written; the user is told that the
// version exists and how to get it. Windows: the package is an MSI; it is held
// unchangeable and installed by the waiter once the radio has quit
// (update/waiter.h), which then starts the radio again.
#include "result.h"
#include "commands.h"
#include "config.h"
#include "platform/installer.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/relaunch.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
    // How this copy takes updates (choose_update_path of its install).
    UpdatePath path = UpdatePath::NotReplaceable;
    // The package that installs it, for the package manager's command.
    std::string package_name = "orvane-radio";
    // Windows: the waiter beside the program, and the folder the package is
    // saved under (empty: the user's temporary folder).
    QString waiter;
    QString temp_dir;
    // The versions that failed here (refused_version), and the waiter's account.
    std::filesystem::path memory;
    std::filesystem::path waiter_log;
    qint64 max_package_bytes = 256 * 1024 * 1024;
    int transfer_timeout_ms = 60000;
    // Ends this program (quit_overlay in the host).
    std::function<void()> quit;
    // The radio is (true) or is no longer (false) on its way out: a new start waits for it.
    std::function<void(bool)> leaving;
    // Tells the user of a copy that does not update itself what exists and how to get it.
    std::function<void(const std::string&)> announce;
    // Takes the started new program, to be watched once this one has let go of everything.
    std::function<void(RelaunchWatch)> watch;
};

// The settings of this build for the running program; `data_dir` is the
// user's folder of the program.
UpdaterSettings default_updater_settings(const std::filesystem::path& data_dir);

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
    // Starts the program again the way this one was started (Windows, with
    // an update: the waiter, which installs it first), then quits this one.
    // An error (and no quit) when that cannot start; a replaced program file
    // is then put back.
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
    void install(const std::string& version, const QByteArray& package, const Done& done);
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
    std::string installed_version_;
    // Windows: the verified package, held until the waiter has it.
    std::unique_ptr<platform::StagedPackage> staged_;
    Progress progress_;
};

} // namespace orvane::update
