/*
 * Carries calls from the page to the host's services and host events back to the page. Each slot
 * first checks that the page is still on the app's own origin, and several also ask
 * config::ui_may() for the particular action. Quick calls return their JSON answer directly; the
 * updater calls take a ticket and answer later through the answered signal. Tokens are held in
 * memory, written to the store when there is one, and announced after a change so that
 * bootstrap_script() can be built again from the new map.
 */
#include "shell/bridge.h"

#include "config.h"
#include "shell/assets.h"
#include "update/updater.h"

#include <QFile>
#include <QMetaObject>

#include <iostream>

namespace orvane::shell {
namespace {

using commands::Json;

// Invalid UTF-8 in a value or error text is replaced rather than thrown on, so a bad byte in, say,
// a system error message still yields an answer.
QString answer(const commands::Reply& r) {
    Json j;
    j["ok"] = bool(r);
    if (r) j["value"] = *r;
    else j["error"] = r.error;
    return QString::fromStdString(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString refused() { return answer(commands::Reply::fail("refusing a call from outside the app's own page")); }

// These limits bound what the page can make the host store. Key and value sizes are compared with
// QString::size(), which counts UTF-16 units, not bytes.
constexpr qsizetype kMaxTokenKey = 256;
constexpr qsizetype kMaxTokenValue = 16 * 1024;
constexpr std::size_t kMaxTokenKeys = 32;

QString read_resource(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

} // namespace

// The store may be null; the tokens then last only as long as this object.
ShellBridge::ShellBridge(QWebEnginePage* page, BridgeServices services, std::unique_ptr<platform::TokenStore> tokens,
                         QObject* parent)
    : QObject(parent), page_(page), services_(std::move(services)), store_(std::move(tokens)) {
    if (store_) tokens_ = store_->load();
}

// Evaluated at each call from the page's current URL, so a page that has navigated elsewhere loses
// access at once. The pointer turns null when the page is destroyed, which also refuses.
bool ShellBridge::caller_allowed() const { return page_ && is_app_origin(page_->url()); }

// The name and payload are turned into strings on the calling thread, so neither argument has to
// outlive the call. Strings in the payload must be valid UTF-8, because dump() throws on anything
// else.
void ShellBridge::emit_event(std::string_view name, const Json& payload) {
    const QString n = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    const QString p = QString::fromStdString(payload.dump());
    QMetaObject::invokeMethod(
        this, [this, n, p] { emit hostEvent(n, p); }, Qt::QueuedConnection);
}

QString ShellBridge::command(const QString& name, const QString& args_json) {
    if (!caller_allowed()) return refused();
    Json args = Json::parse(args_json.toStdString(), nullptr, false);
    // Text that is not JSON becomes an empty object, so the command runs as if called without
    // arguments. Valid JSON of another kind, such as "[1]", is passed on unchanged.
    if (args.is_discarded()) args = Json::object();
    return answer(commands::dispatch(services_.commands, name.toStdString(), args));
}

QString ShellBridge::openUrl(const QString& url) {
    if (!caller_allowed() || !config::ui_may("opener", "open-url")) return refused();
    const std::string u = url.toStdString();
    // The URL is tested before the launcher is looked at, so an unsuitable one gets the same error
    // whether or not a launcher is set.
    if (!commands::is_openable_url(u)) return answer(commands::Reply::fail(std::string(commands::NON_HTTP_URL)));
    if (!services_.commands.launch_url) return answer(commands::Reply::fail("no URL handler is available"));
    if (auto err = services_.commands.launch_url(u)) return answer(commands::Reply::fail(*err));
    return answer(commands::Reply::ok(nullptr));
}

QString ShellBridge::appVersion() {
    if (!caller_allowed()) return refused();
    return answer(commands::Reply::ok(std::string(config::version)));
}

void ShellBridge::answer_later(int ticket, const QString& text) {
    // Never inside the call itself: the page's callback for the call comes first.
    QMetaObject::invokeMethod(
        this, [this, ticket, text] { emit answered(ticket, text); }, Qt::QueuedConnection);
}

void ShellBridge::checkUpdate(int ticket) {
    if (!caller_allowed() || !config::ui_may("updater", "check")) return answer_later(ticket, refused());
    // With no updater the check succeeds with null, whereas downloadAndInstall() reports an error
    // in the same situation.
    if (!services_.updater) return answer_later(ticket, answer(commands::Reply::ok(nullptr)));
    // The updater may call back after the bridge is gone; the guarded pointer is then null and the
    // answer is dropped.
    QPointer<ShellBridge> self(this);
    services_.updater->check([self, ticket](commands::Reply r) {
        if (!self) return;
        if (!bool(r)) std::cerr << "[update] " << r.error << '\n';
        self->answer_later(ticket, answer(r));
    });
}

void ShellBridge::downloadAndInstall(const QString& id, int ticket) {
    if (!caller_allowed() || !config::ui_may("updater", "download-and-install")) return answer_later(ticket, refused());
    if (!services_.updater) return answer_later(ticket, answer(commands::Reply::fail("no update is available")));
    QPointer<ShellBridge> self(this);
    services_.updater->download_and_install(id.toStdString(), [self, ticket](commands::Reply r) {
        if (!self) return;
        if (!bool(r)) std::cerr << "[update] the update was not installed: " << r.error << '\n';
        self->answer_later(ticket, answer(r));
    });
}

QString ShellBridge::relaunch() {
    if (!caller_allowed() || !config::ui_may("process", "restart")) return refused();
    if (!services_.relaunch) return answer(commands::Reply::fail("relaunching is not available"));
    // The callback returns an error text on failure and nothing on success, hence the test that
    // reads as inverted.
    if (auto err = services_.relaunch()) {
        std::cerr << "[update] relaunch failed: " << *err << '\n';
        return answer(commands::Reply::fail(*err));
    }
    return answer(commands::Reply::ok(nullptr));
}

void ShellBridge::startDragging() {
    if (!caller_allowed() || !config::ui_may("window", "start-dragging")) return;
    if (services_.start_dragging) services_.start_dragging();
}

void ShellBridge::tokenSet(const QString& key, const QString& value) {
    if (!caller_allowed() || key.isEmpty() || key.size() > kMaxTokenKey || value.size() > kMaxTokenValue) return;
    const std::string k = key.toStdString();
    // The cap applies to new keys only: with 32 stored, a 33rd is dropped, but an existing one can
    // still be given a new value.
    if (tokens_.size() >= kMaxTokenKeys && !tokens_.count(k)) return;
    tokens_[k] = value.toStdString();
    // A failed save is only logged. The new value stays in memory and is still announced, so it
    // holds for this run.
    if (store_ && !store_->save(tokens_)) std::cerr << "[setup] the device token could not be stored\n";
    if (services_.tokens_changed) services_.tokens_changed(tokens_);
}

void ShellBridge::tokenRemove(const QString& key) {
    if (!caller_allowed()) return;
    // Removing an unknown key neither rewrites the store nor announces a change.
    if (tokens_.erase(key.toStdString()) == 0) return;
    if (store_ && !store_->save(tokens_)) std::cerr << "[setup] the device token could not be removed\n";
    if (services_.tokens_changed) services_.tokens_changed(tokens_);
}

QString bootstrap_script(const platform::TokenMap& tokens) {
    // Both scripts are read once and kept; the tokens are filled into a fresh copy on each call,
    // which leaves the cached placeholders intact.
    static const QString channel = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    static const QString shell = read_resource(QStringLiteral(":/orvane/shell-bootstrap.js"));
    // JSON is a JavaScript expression; "</" cannot occur outside strings, and
    // this never sits inside HTML.
    QString code = shell;
    // The placeholder is replaced by a complete JSON object, so quotes and backslashes inside a
    // token arrive escaped.
    code.replace(QStringLiteral("__ORVANE_TOKENS__"), QString::fromStdString(nlohmann::json(tokens).dump()));
    code.replace(QStringLiteral("__ORVANE_ORIGIN__"),
                 QString::fromStdString(nlohmann::json(config::page_origin()).dump()));
    // The channel library goes first because the shell code builds on what it defines.
    return channel + QStringLiteral("\n") + code;
}

} // namespace orvane::shell
