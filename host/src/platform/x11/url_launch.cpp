/*
 * Hands an address that web_address_for_opener accepts to a detached xdg-open and reports only
 * whether that started, not whether a page opened.
 */
#include "platform/url_launch.h"

#include <QProcess>
#include <QString>

namespace orvane::platform {

Error launch_url(const std::string& url) {
    const auto address = web_address_for_opener(url);
    if (!address) return std::string("not a web address");
    // xdg-open from the PATH, with the address as its single argument.
    QProcess process;
    process.setProgram(QStringLiteral("xdg-open"));
    process.setArguments({QString::fromStdString(*address)});
    // The opener may outlive this process, so it shares none of its standard streams.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached()) return process.errorString().toStdString();
    return std::nullopt;
}

} // namespace orvane::platform
