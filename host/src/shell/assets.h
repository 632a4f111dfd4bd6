#pragma once
// The embedded UI, served under the app's own secure scheme ("orvane://app/")
// with the security policy.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QWebEngineUrlSchemeHandler>

namespace orvane::shell {

// Registers the scheme with the web engine; must run before the application
// object exists.
void register_app_scheme();

// The entry page's URL, "orvane://app/index.html" (or the development
// server's address in a development build).
QString app_entry_url();

// True when the URL belongs to the app's own page origin.
bool is_app_origin(const QUrl& url);

// The embedded assets, as paths below the root ("index.html", "assets/…").
QStringList embedded_assets();

// The policy as a <meta http-equiv> element placed first in <head>, for web
// engines that cannot send it as a response header.
QByteArray inject_csp_meta(const QByteArray& html, const QString& policy);

QByteArray mime_type_for(const QString& path);

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    AssetSchemeHandler(QString policy, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    QString policy_;
};

} // namespace orvane::shell
