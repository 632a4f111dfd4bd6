/*
 * Serves the UI embedded in the program's resources to the web engine and decides which URLs
 * belong to the app's own page. The scheme is registered once, before the application object
 * exists; after that, requestStarted() checks each request, reads the matching resource and
 * replies with its MIME type. The security policy travels as a response header from Qt 6.6 on, and
 * inside the HTML on older versions. The handler accepts the embedded origin only, while
 * is_app_origin() switches to the development server when one is configured.
 */
#include "shell/assets.h"

#include "config.h"

#include <QBuffer>
#include <QDirIterator>
#include <QFile>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QtGlobal>

namespace orvane::shell {
namespace {
// No trailing slash: request paths are appended with their own leading "/", and embedded_assets()
// skips one character more than this length.
const QString kResourceRoot = QStringLiteral(":/ui");

QString scheme() { return QString::fromUtf8(config::app_scheme.data(), int(config::app_scheme.size())); }
QString host() { return QString::fromUtf8(config::app_host.data(), int(config::app_host.size())); }
} // namespace

void register_app_scheme() {
    QWebEngineUrlScheme s(scheme().toUtf8());
    // Host syntax means an authority of a host alone, without port or user info, which is the form
    // is_embedded_origin() insists on.
    s.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure: the page is a secure context (microphone, AudioWorklet).
    // CorsEnabled: module scripts load from it. Never ContentSecurityPolicyIgnored.
    auto flags = QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled;
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    flags |= QWebEngineUrlScheme::FetchApiAllowed;
#endif
    s.setFlags(flags);
    QWebEngineUrlScheme::registerScheme(s);
}

QString app_entry_url() {
    if (config::dev_server_origin()) {
        return QString::fromUtf8(config::dev_server_url().data(), int(config::dev_server_url().size())).trimmed();
    }
    return scheme() + QStringLiteral("://") + host() + QStringLiteral("/") +
           QString::fromUtf8(config::main_window.url.data(), int(config::main_window.url.size()));
}

namespace {
bool is_embedded_origin(const QUrl& url) {
    return url.scheme() == scheme() && url.host() == host() && url.port() == -1 && url.userInfo().isEmpty();
}
} // namespace

bool is_app_origin(const QUrl& url) {
    static const auto dev = config::dev_server_origin();
    if (!dev) return is_embedded_origin(url);
    if (!url.userInfo().isEmpty()) return false;
    QString origin = url.scheme() + QStringLiteral("://") + url.host();
    if (url.host().contains(':')) origin = url.scheme() + QStringLiteral("://[") + url.host() + QStringLiteral("]");
    if (url.port() != -1) origin += QStringLiteral(":") + QString::number(url.port());
    return origin == QString::fromStdString(*dev);
}

QStringList embedded_assets() {
    QStringList out;
    QDirIterator it(kResourceRoot, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next().mid(kResourceRoot.size() + 1);
    // Directory iteration promises no order; sorting makes the list the same on each run.
    out.sort();
    return out;
}

QByteArray inject_csp_meta(const QByteArray& html, const QString& policy) {
    const QByteArray meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy.toHtmlEscaped().toUtf8() + "\">";
    // Lowercasing keeps the length, so an offset found in this copy is valid in the original html
    // too.
    const QByteArray lower = html.toLower();
    qsizetype at = -1;
    for (qsizetype from = 0; (from = lower.indexOf("<head", from)) >= 0; from += 5) {
        // The character after "<head" must end the tag name, otherwise "<header>" would match. For
        // "<html><head><title>" the match is at 6, the ">" at 11, and the element goes in at 12.
        const char next = from + 5 < lower.size() ? lower.at(from + 5) : '\0';
        if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
            const qsizetype close = lower.indexOf('>', from);
            if (close >= 0) at = close + 1;
            break;
        }
    }
    QByteArray out = html;
    if (at < 0) {
        // No <head>: the policy still comes before any script of the page.
        const qsizetype doctype = lower.startsWith("<!doctype") ? lower.indexOf('>') + 1 : 0;
        // Markup ahead of the doctype would put the page in quirks mode, so the element follows
        // it: "<!doctype html>" gives 15. Without a doctype the offset is 0.
        out.insert(doctype, meta);
        return out;
    }
    out.insert(at, meta);
    return out;
}

QByteArray mime_type_for(const QString& path) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},      {".wasm", "application/wasm"}, {".json", "application/json"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},         {".ico", "image/x-icon"},
        {".wav", "audio/wav"},     {".ogg", "audio/ogg"},         {".mp3", "audio/mpeg"},
        {".woff2", "font/woff2"},  {".woff", "font/woff"},        {".txt", "text/plain"},
        {".webp", "image/webp"},
    };
    // The order of the table does not matter, as no listed extension is a suffix of another:
    // "a.mjs" does not end in ".js".
    for (const auto& [ext, type] : types) {
        if (path.endsWith(QLatin1String(ext), Qt::CaseInsensitive)) return type;
    }
    return "application/octet-stream";
}

AssetSchemeHandler::AssetSchemeHandler(QString policy, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), policy_(std::move(policy)) {}

// Each path through here ends in exactly one fail() or reply(), and the checks on method, origin
// and path all come before the resource is opened.
void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    if (!is_embedded_origin(url)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // Decoded before the checks below, so that "%2e%2e" and "%5c" are seen as ".." and a
    // backslash.
    QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty() || path == QLatin1String("/")) path = QStringLiteral("/index.html");
    // Paths are resolved by the URL parser already; refuse what is left of
    // any attempt to step out of the bundle.
    if (!path.startsWith('/') || path.contains(QLatin1String("..")) || path.contains('\\')) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QFile file(kResourceRoot + path);
    if (!file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QByteArray data = file.readAll();
    const QByteArray type = mime_type_for(path);
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    QMultiMap<QByteArray, QByteArray> headers;
    headers.insert("Content-Security-Policy", policy_.toUtf8());
    job->setAdditionalResponseHeaders(headers);
#else
    if (type == "text/html") data = inject_csp_meta(data, policy_);
#endif
    // The engine reads the buffer after this function has returned, so it lives on the heap and is
    // owned by the job, which deletes it.
    auto* buffer = new QBuffer(job);
    buffer->setData(data);
    job->reply(type, buffer);
}

} // namespace orvane::shell
