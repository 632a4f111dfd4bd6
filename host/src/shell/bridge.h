#pragma once
// The object the page reaches through QWebChannel ("shell"): the host's
// commands, the shell's own facilities and the token storage; and the signal
// that carries host events to the page. Slots answer JSON text
// {"ok":true,"value":…} or {"ok":false,"error":"…"}; the injected script turns
// that into a resolved or rejected promise.
#include "result.h"
#include "commands.h"
#include "platform/credentials.h"
#include "update/updater.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEnginePage>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::shell {

struct BridgeServices {
    commands::Context commands;
    std::function<void()> start_dragging;
    // Starts the program again and quits this one; an error text when it could not.
    std::function<Error()> relaunch;
    // Called after the stored tokens change, so the next page load sees them.
    std::function<void(const platform::TokenMap&)> tokens_changed;
    // The updater facility; none (or gone at shutdown): no update is offered.
    QPointer<update::Updater> updater;
};

class ShellBridge : public QObject {
    Q_OBJECT
public:
    ShellBridge(QWebEnginePage* page, BridgeServices services, std::unique_ptr<platform::TokenStore> tokens,
                QObject* parent = nullptr);

    const platform::TokenMap& tokens() const { return tokens_; }

    // Any thread: queued to the event-loop thread, then delivered to every
    // listener of the page.
    void emit_event(std::string_view name, const commands::Json& payload);

public slots:
    QString command(const QString& name, const QString& args_json);
    QString openUrl(const QString& url);
    QString appVersion();
    // Asynchronous: the answer comes later through answered(ticket, …).
    void checkUpdate(int ticket);
    void downloadAndInstall(const QString& id, int ticket);
    QString relaunch();
    void startDragging();
    void tokenSet(const QString& key, const QString& value);
    void tokenRemove(const QString& key);

signals:
    void hostEvent(const QString& name, const QString& payload_json);
    // The answer to an asynchronous call, in the same form as the slots' answers.
    void answered(int ticket, const QString& answer);

private:
    // The channel answers the app's own page and nothing else.
    bool caller_allowed() const;
    void answer_later(int ticket, const QString& answer);
    QPointer<QWebEnginePage> page_;
    BridgeServices services_;
    std::unique_ptr<platform::TokenStore> store_;
    platform::TokenMap tokens_;
};

// The script injected at document creation: qwebchannel.js and the code
// that builds window.__ORVANE_SHELL__, with the stored tokens put in.
QString bootstrap_script(const platform::TokenMap& tokens);

} // namespace orvane::shell
