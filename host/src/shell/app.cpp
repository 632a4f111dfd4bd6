#include "shell/app.h"

#include "config.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/program_file.h"
#include "platform/ptt_hook.h"
#include "platform/session_end.h"
#include "platform/url_launch.h"
#include "ptt/engine.h"
#include "shell/assets.h"
#include "shell/native_display.h"
#include "shell/overlay_window.h"
#include "update/relaunch.h"
#include "update/updater.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QSocketNotifier>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace orvane::shell {
namespace {

QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The user's folder of the program: the web profile, the instance lock, the
// update's notes. Resolved without an application object (the instance is
// claimed before there is one).
QString data_dir() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(base).filePath(qstr(config::app_identifier()));
}

std::filesystem::path fs_path(const QString& s) { return std::filesystem::path(s.toStdU16String()); }

QIcon default_icon() {
    const auto& px = config::default_window_icon();
    QImage image(px.data(), config::icon_size, config::icon_size, config::icon_size * 4, QImage::Format_RGBA8888);
    return QIcon(QPixmap::fromImage(image.copy()));
}

const QString kBootstrapName = QStringLiteral("orvane-shell-bootstrap");

} // namespace

AppContext assemble_context(bool release) {
    AppContext c;
    c.release = release;
    c.policy = config::content_security_policy();
    c.assets = embedded_assets();
    (void)config::permissions();
    (void)config::default_window_icon();
    return c;
}

Shell::Shell(AppContext context, QObject* parent)
    : QObject(parent), context_(std::move(context)),
      // The cursor watch's decisions reach the window on the event loop, and
      // none is left over once the shell is gone.
      windows_([this](std::function<void()> job) {
          QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
      }) {}

Shell::~Shell() {
    shutdown();
    windows_.detach_main_window(&main_window_);
    windows_.attach_cursor_source(nullptr);
    main_window_.set_view(nullptr);
    windows_.attach_shortcut_facility(nullptr);
    shortcuts_.reset();
    delete tray_;
    // The page must go before its profile.
    delete view_;
    delete page_;
    delete profile_;
}

void Shell::install_bootstrap(const platform::TokenMap& tokens) {
    auto& scripts = page_->scripts();
    for (const auto& s : scripts.find(kBootstrapName)) scripts.remove(s);
    QWebEngineScript script;
    script.setName(kBootstrapName);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(bootstrap_script(tokens));
    scripts.insert(script);
}

Error Shell::start() {
    // 1. Facilities, in order: global shortcut, URL opener, updater, process control.
    shortcuts_ = std::make_unique<HotkeyShortcuts>();
    windows_.attach_shortcut_facility(shortcuts_.get());
    commands::Context ctx{platform::launch_url, [this] { quit_overlay(); }, &engine_, &windows_};

    // A named profile persists local storage across runs.
    const QString dir = data_dir();
    profile_ = new QWebEngineProfile(QStringLiteral("orvane-radio"));
    profile_->setPersistentStoragePath(QDir(dir).filePath(QStringLiteral("webengine")));
    profile_->setCachePath(QDir(dir).filePath(QStringLiteral("webengine-cache")));
    profile_->installUrlSchemeHandler(qstr(config::app_scheme).toUtf8(),
                                      new AssetSchemeHandler(QString::fromStdString(context_.policy), profile_));
    connect(profile_, &QWebEngineProfile::downloadRequested, this,
            [](QWebEngineDownloadRequest* download) { download->cancel(); });
    auto* s = profile_->settings();
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    s->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);

    view_ = new OverlayView([this](OverlayView* v, WindowEvent e) { handle_window_event(v, e); });
    // The engine's menu offers reload, view source and the like: nothing for a user.
    if (context_.release) view_->setContextMenuPolicy(Qt::NoContextMenu);
    page_ = new OverlayPage(profile_, platform::launch_url);

    auto tokens = platform::open_token_store(config::app_identifier(), dir.toStdString());
    // The updater relaunches with the path and arguments this program started with.
    auto settings = update::default_updater_settings(fs_path(dir));
    settings.quit = [this] { quit_overlay(); };
    settings.leaving = [this](bool leaving) {
        if (instance_) instance_->set_leaving(leaving);
    };
    settings.announce = [this](const std::string& notice) {
        if (tray_) tray_->showMessage(qstr(config::product_name), QString::fromStdString(notice));
    };
    settings.watch = [this](update::RelaunchWatch watch) { relaunch_watch_ = std::move(watch); };
    updater_ = new update::Updater(std::move(settings), this);
    BridgeServices services{ctx, [this] { view_->start_dragging(); },
                            [this]() -> Error {
                                if (!updater_) return std::string("the program is ending");
                                return updater_->relaunch();
                            },
                            [this](const platform::TokenMap& t) { install_bootstrap(t); }, updater_};
    bridge_ = new ShellBridge(page_, std::move(services), std::move(tokens), page_);
    channel_ = new QWebChannel(page_);
    channel_->registerObject(QStringLiteral("shell"), bridge_);
    page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
    install_bootstrap(bridge_->tokens());

    view_->setPage(page_);
    view_->connect_manager(&main_window_, &windows_);
    main_window_.set_view(view_);
    windows_.attach_cursor_source(&main_window_);
    windows_.attach_main_window(&main_window_);
    page_->load(QUrl(app_entry_url()));

    // Setup places the window before it is first mapped, so it appears where
    // it belongs instead of jumping there (and window managers respect a
    // position set before mapping).
    auto err = host_setup();
    if (!err && config::main_window.visible) view_->QWebEngineView::show();
    return err;
}

Error Shell::host_setup() {
    // 1. The menu.
    menu_ = std::make_unique<QMenu>();
    for (const auto& item : TRAY_ITEMS) {
        if (!*item.id) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(QString::fromUtf8(item.label));
        if (!action) return "could not create the tray menu item '" + std::string(item.id) + "'";
        action->setObjectName(QString::fromUtf8(item.id));
        const std::string id = item.id;
        connect(action, &QAction::triggered, this, [this, id] { handle_tray_menu(id); });
    }
    // 2. The tray icon.
    tray_ = new QSystemTrayIcon(this);
    tray_->setObjectName(qstr(TRAY_ID));
    tray_->setToolTip(qstr(config::product_name));
    tray_->setIcon(default_icon());
    tray_->setContextMenu(menu_.get());
    tray_->show();
    // 3. The toggle accelerator.
    if (auto err = windows_.register_toggle_shortcut(window::DEFAULT_TOGGLE_SHORTCUT)) {
        std::cerr << "[setup] default toggle shortcut unavailable: " << *err << '\n';
    }
    // 4, 5. Placement and always-on-top.
    if (windows_.main_window()) windows_.restore_window_position();
    windows_.ensure_always_on_top();
    // 6. The click-through watch.
    windows_.start_cursor_watch();
    // 7. Push-to-talk: events go to the page through the channel.
    QPointer<ShellBridge> bridge = bridge_;
    engine_.start(
        [bridge](std::string_view name, const ptt::Json& payload) -> Error {
            if (!bridge) return "the page's channel is gone";
            bridge->emit_event(name, payload);
            return std::nullopt;
        },
        platform::create_input_hook());
    return std::nullopt;
}

void Shell::handle_tray_menu(std::string_view id) {
    if (id == "show") {
        if (auto err = windows_.set_overlay_visible(true)) std::cerr << "[tray] show failed: " << *err << '\n';
    } else if (id == "hide") {
        if (auto err = windows_.set_overlay_visible(false)) std::cerr << "[tray] hide failed: " << *err << '\n';
    } else if (id == "reset") {
        if (auto path = window::position_file_path()) {
            std::error_code ec;
            std::filesystem::remove(*path, ec);
        }
        windows_.place_bottom_right();
        windows_.ensure_always_on_top();
        if (auto err = windows_.set_overlay_visible(true)) {
            std::cerr << "[tray] show after reset failed: " << *err << '\n';
        }
    } else if (id == "quit") {
        quit_overlay();
    }
}

void Shell::handle_window_event(OverlayView* view, WindowEvent event) {
    const bool is_main = view && view->label() == qstr(window::MAIN_WINDOW_LABEL);
    switch (event) {
    case WindowEvent::Moved:
        if (is_main) windows_.on_main_window_moved();
        break;
    case WindowEvent::CloseRequested:
        if (view) {
            if (auto err = view->hide()) std::cerr << "[window] hide on close request failed: " << *err << '\n';
        }
        break;
    case WindowEvent::FocusChanged:
        if (is_main) windows_.ensure_always_on_top();
        break;
    }
}

void Shell::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    if (instance_) instance_->set_leaving(true);
    // First, while everything still works: nothing later may cost the position.
    windows_.save_window_position();
    engine_.stop();
    windows_.stop_cursor_watch();
    windows_.attach_shortcut_facility(nullptr);
    shortcuts_.reset();
    // Its downloads end with it, and a staged package nobody took goes (a
    // started waiter holds its own); the page's bridge no longer reaches it.
    delete updater_;
    updater_ = nullptr;
}

void Shell::quit_overlay() {
    platform::note_quitting();
    if (instance_) instance_->set_leaving(true);
    windows_.save_window_position();
    engine_.stop_hook();
    auto* app = QCoreApplication::instance();
    if (!app || !QMetaObject::invokeMethod(
                    app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection)) {
        std::exit(0);
    }
}

namespace {

constexpr const char* kFatal = "error while running the Orvane radio overlay";

// Browser arguments go to the web engine through its own variable.
void prepare_web_engine(bool release) {
    const bool as_root = platform::running_as_root();
    const auto setup = config::engine_setup(release, as_root, qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString());
    if (as_root) std::cerr << "[setup] running as root: the web engine's sandbox is off (--no-sandbox)\n";
    for (const auto& name : setup.unset_variables) qunsetenv(name.c_str());
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(setup.chromium_flags));
}

} // namespace

void prepare_process(bool release) {
    // The web engine's start-up report is noise on standard error.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    choose_window_system();
    prepare_web_engine(release);
    register_app_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

namespace {

// A session that ends (logout, shutdown, `kill`) sends SIGTERM, a terminal
// SIGINT or SIGHUP: quit the way the tray's Quit does, so the window position
// is saved and the input thread stopped. The signal's notice waits until the
// event loop reads it.
void quit_on_signals(int notice_fd, Shell& shell) {
    if (notice_fd < 0) return;
    auto* notifier = new QSocketNotifier(notice_fd, QSocketNotifier::Read, &shell);
    QObject::connect(notifier, &QSocketNotifier::activated, &shell, [notifier, &shell] {
        // One quit is enough; a second signal ends the program at once (the handler does that).
        platform::take_quit_signal();
        notifier->setEnabled(false);
        shell.quit_overlay();
    });
}

} // namespace

// The session ends (Windows: WM_ENDSESSION): the system ends the program once
// the message is handled, without the event loop's usual end.
class SessionEndFilter final : public QAbstractNativeEventFilter {
public:
    explicit SessionEndFilter(Shell& shell) : shell_(shell) {}
    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
        if (!platform::is_session_end_message(message)) return false;
        shell_.windows().save_window_position();
        shell_.engine().stop_hook();
        return false; // the shell handles it as well
    }

private:
    Shell& shell_;
};

namespace {

// The application's whole life, from its object to its end; `watch` receives a
// relaunched program to watch once everything here has gone.
int run_application(int argc, char** argv, AppContext context, int quit_notice_fd, platform::SingleInstance* instance,
                    std::optional<update::RelaunchWatch>& watch) {
    prepare_process(context.release);
    // A release takes no arguments: Qt and its web engine would read switches
    // (remote debugging among them) from what follows the program's name.
    if (context.release && argc > 1) argc = 1;
    QApplication app(argc, argv);
    QApplication::setApplicationName(qstr(config::product_name));
    QApplication::setApplicationVersion(qstr(config::version));
    QApplication::setQuitOnLastWindowClosed(false);
    app.setWindowIcon(default_icon());

    // A second start asks this one to show itself; the shell answers once it is up.
    std::atomic<Shell*> shown_by{nullptr};
    if (instance) {
        instance->listen([&shown_by] {
            if (Shell* shell = shown_by.load(std::memory_order_acquire))
                QMetaObject::invokeMethod(
                    shell, [shell] { shell->handle_tray_menu("show"); }, Qt::QueuedConnection);
        });
    }
    int status = 0;
    {
        Shell shell(std::move(context));
        shell.set_instance(instance);
        if (auto err = shell.start()) {
            if (instance) instance->stop_listening();
            std::cerr << kFatal << ": " << *err << '\n';
            return 1;
        }
        shown_by.store(&shell, std::memory_order_release);
        // Started: an update's previous program file is no longer needed (the
        // old program, if it still watches, takes this as the word that it runs).
        if (auto err = platform::discard_previous_program(fs_path(QCoreApplication::applicationFilePath())))
            std::cerr << "[update] " << *err << '\n';
        quit_on_signals(quit_notice_fd, shell);
        SessionEndFilter session_end(shell);
        app.installNativeEventFilter(&session_end);
        // However the loop ends (Quit, a signal, the session manager), the
        // position is saved and the threads joined while the page still exists.
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &shell, [&shell] { shell.shutdown(); });
        status = QApplication::exec();
        app.removeNativeEventFilter(&session_end);
        shown_by.store(nullptr, std::memory_order_release);
        if (instance) instance->stop_listening();
        watch = shell.take_relaunch_watch();
    }
    return status;
}

} // namespace

int run(int argc, char** argv, bool release) {
    platform::keep_from_starting_session_bus();
    const int quit_notice_fd = platform::catch_quit_signals();
    // One radio per user, decided before anything else starts: a second start
    // shows the first and ends; a start while one quits waits for it to go.
    auto claim = platform::claim_single_instance(fs_path(data_dir()), config::app_identifier(), 60000);
    switch (claim.outcome) {
    case platform::InstanceClaim::Outcome::OtherShown:
        std::cerr << "[setup] Orvane Radio is already running; it was asked to show itself";
        if (!claim.error.empty()) std::cerr << " (" << claim.error << ")";
        std::cerr << '\n';
        return 0;
    case platform::InstanceClaim::Outcome::OtherStayed:
        std::cerr << kFatal << ": the Orvane Radio that was quitting did not end\n";
        return 1;
    case platform::InstanceClaim::Outcome::Failed:
        std::cerr << "[setup] " << claim.error << "; a second radio could start beside this one\n";
        break;
    case platform::InstanceClaim::Outcome::Ours:
        if (claim.waited) std::cerr << "[setup] waited for the Orvane Radio that was quitting\n";
        break;
    }
    if (auto err = platform::register_for_restart()) std::cerr << "[setup] restart after updates: " << *err << '\n';
    // 1. The context, on a short-lived thread with an 8 MiB stack.
    std::optional<AppContext> context;
    QThread* builder = QThread::create([&context, release] { context = assemble_context(release); });
    builder->setStackSize(8u * 1024u * 1024u);
    builder->start();
    builder->wait();
    const bool started = builder->isFinished();
    delete builder;
    if (!started || !context) {
        std::cerr << kFatal << ": the start-up context could not be assembled\n";
        return 1;
    }
    std::optional<update::RelaunchWatch> watch;
    const int status = run_application(argc, argv, std::move(*context), quit_notice_fd, claim.instance.get(), watch);
    // Everything has let go (hooks, accelerator, web profile): so does the
    // claim, and a relaunched program may start.
    claim.instance.reset();
    if (watch) update::watch_relaunched(*watch, 120000, std::cerr);
    return status;
}

} // namespace orvane::shell
