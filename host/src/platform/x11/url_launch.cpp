#include "platform/url_launch.h"

#include <QProcess>
#include <QString>

namespace orvane::platform {

Error launch_url(const std::string& url) {
    // xdg-open from the PATH, with the URL as its single argument.
    QProcess process;
    process.setProgram(QStringLiteral("xdg-open"));
    process.setArguments({QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()))});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached()) return process.errorString().toStdString();
    return std::nullopt;
}

} // namespace orvane::platform
