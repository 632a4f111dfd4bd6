#pragma once
// The application shell: start-up, setup, the tray, window events and quit.
#include "result.h"
#include "platform/instance.h"
#include "ptt/engine.h"
#include "shell/bridge.h"
#include "shell/overlay_window.h"
#include "shell/web_view.h"
#include "update/relaunch.h"
#include "window/manager.h"

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::shell {

// Everything assembled before the shell starts (on its own thread, see run()).
struct AppContext {
    std::string policy;
    QStringList assets;
    // A build for users: no developer switches (config::engine_setup).
    bool release = false;
};
AppContext assemble_context(bool release);

// The tray menu's items in order: {id, label}; an empty id is a separator.
struct TrayItem {
    const char* id;
    const char* label;
};
inline constexpr TrayItem TRAY_ITEMS[] = {
    {"show", "Show"}, {"hide", "Hide"}, {"reset", "Reset position"}, {"", ""}, {"quit", "Quit"}};
inline constexpr std::string_view TRAY_ID = "overlay-tray";

class Shell : public QObject {
    Q_OBJECT
public:
    explicit Shell(AppContext context, QObject* parent = nullptr);
    ~Shell() override;

    // Creates the profile, the page and the window "main", loads the entry
    // page and runs host_setup. Returns the error that stops the start.
    Error start();

    Error host_setup();
    void handle_tray_menu(std::string_view id);
    void handle_window_event(OverlayView* view, WindowEvent event);
    // Saves the position, stops the hook thread and asks the event loop to
    // end with status 0; from then on a start of the program waits for this
    // one to go, and a quit signal ends it at once. Safe from any thread.
    void quit_overlay();
    // The radio's hold on being the one radio of this user (none in tests).
    void set_instance(platform::SingleInstance* instance) { instance_ = instance; }
    // A relaunched new program to watch once this one has let go of everything.
    std::optional<update::RelaunchWatch> take_relaunch_watch() { return std::exchange(relaunch_watch_, std::nullopt); }
    // The end of every way out (the event loop ending, the session ending,
    // the shell going away): saves the position, then joins the worker
    // threads in a fixed order, each before what it uses goes: "ptt-hook",
    // "ptt-emit" (the page's channel), "overlay-cursor" (the window), the
    // hotkey listener (the shortcut facility); then the updater goes. Runs
    // once; event-loop thread.
    void shutdown();

    OverlayView* view() const { return view_; }
    QSystemTrayIcon* tray() const { return tray_; }
    QMenu* tray_menu() const { return menu_.get(); }
    ShellBridge* bridge() const { return bridge_; }
    ptt::Engine& engine() { return engine_; }
    window::WindowManager& windows() { return windows_; }

private:
    void install_bootstrap(const platform::TokenMap& tokens);

    AppContext context_;
    // The push-to-talk engine, the window "main" as the window manager sees
    // it, and the manager; their threads are joined in shutdown().
    ptt::Engine engine_;
    GuiThreadWindow main_window_;
    window::WindowManager windows_;
    QWebEngineProfile* profile_ = nullptr;
    OverlayPage* page_ = nullptr;
    OverlayView* view_ = nullptr;
    ShellBridge* bridge_ = nullptr;
    QWebChannel* channel_ = nullptr;
    update::Updater* updater_ = nullptr;
    std::unique_ptr<window::ShortcutFacility> shortcuts_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr;
    platform::SingleInstance* instance_ = nullptr;
    std::optional<update::RelaunchWatch> relaunch_watch_;
    bool shut_down_ = false;
};

// What must happen before the application object exists: the web engine's
// flags and environment, the app's scheme, shared GL contexts.
void prepare_process(bool release);

// The entry point: takes no arguments of its own and returns the exit status.
// `release`: a build for users; it also hands the engine none of the command
// line (Qt WebEngine reads engine switches from it).
int run(int argc, char** argv, bool release);

} // namespace orvane::shell
