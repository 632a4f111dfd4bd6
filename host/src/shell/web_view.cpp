#include "shell/web_view.h"

#include "commands.h"
#include "config.h"
#include "shell/assets.h"
#include "shell/native_display.h"
#include "shell/overlay_window.h"
#include "window/screen_map.h"
#include "platform/click_through.h"
#include "platform/window_hints.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QApplication>
#include <QMoveEvent>
#include <QScreen>
#include <QWebEngineNewWindowRequest>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace orvane::shell {

OverlayPage::OverlayPage(QWebEngineProfile* profile, Launcher launcher, QObject* parent)
    : QWebEnginePage(profile, parent), launcher_(std::move(launcher)) {
    setBackgroundColor(Qt::transparent);
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                const bool grant = feature == QWebEnginePage::MediaAudioCapture && is_app_origin(origin);
                setFeaturePermission(origin, feature,
                                     grant ? QWebEnginePage::PermissionGrantedByUser
                                           : QWebEnginePage::PermissionDeniedByUser);
            });
    // window.open and target=_blank: to the system browser, never a second view.
    connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        if (request.isUserInitiated()) open_outside(request.requestedUrl());
    });
}

void OverlayPage::open_outside(const QUrl& url) {
    const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
    if (!launcher_ || !commands::is_openable_url(text)) return;
    (void)launcher_(text);
}

bool OverlayPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
    if (is_app_origin(url)) return true;
    if (type == NavigationTypeLinkClicked && is_main_frame) open_outside(url);
    return false;
}

QWebEnginePage* OverlayPage::createWindow(WebWindowType) { return nullptr; }

// Only the radio's own activity lines reach standard error: the engine's
// messages quote URLs, and the radio socket's URL carries the device token.
void OverlayPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int,
                                           const QString& source) {
    if (level != InfoMessageLevel) return;
    const auto line = commands::page_activity_line(message.toStdString(), is_app_origin(QUrl(source)));
    if (line) std::cerr << *line << std::endl;
}

OverlayView::OverlayView(EventHandler on_event, QWidget* parent)
    : QWebEngineView(parent),
      label_(QString::fromUtf8(config::main_window.label.data(), int(config::main_window.label.size()))),
      on_event_(std::move(on_event)) {
    const auto& def = config::main_window;
    Qt::WindowFlags flags = Qt::Tool; // no taskbar button
    if (!def.decorations) flags |= Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
    if (def.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);
    setWindowTitle(QString::fromUtf8(def.title.data(), int(def.title.size())));
    if (def.transparent) {
        setAttribute(Qt::WA_TranslucentBackground);
        setStyleSheet(QStringLiteral("background: transparent"));
    }
    if (!def.focus) setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(def.width, def.height);
    setAcceptDrops(def.drag_drop_enabled);
    if (def.skip_taskbar) apply_skip_taskbar();
}

void OverlayView::apply_skip_taskbar() {
    // X11 taskbars need the hint; on Windows Qt::Tool asks for no taskbar
    // button, and only the window's own WS_EX_NOACTIVATE keeps a click on the
    // radio from taking the keyboard from the game (X11 needs nothing more).
    (void)platform::skip_taskbar(native_display(), platform::NativeWindow{winId()});
    if (!config::main_window.focus) (void)platform::never_activate(native_display(), platform::NativeWindow{winId()});
}

void OverlayView::connect_manager(GuiThreadWindow* published_to, const window::WindowManager* windows) {
    published_to_ = published_to;
    windows_ = windows;
}

void OverlayView::publish_state() {
    if (published_to_) published_to_->publish(this);
}

void OverlayView::hideEvent(QHideEvent* event) {
    QWebEngineView::hideEvent(event);
    publish_state();
    QTimer::singleShot(0, this, [this] { publish_state(); });
}

void OverlayView::resizeEvent(QResizeEvent* event) {
    QWebEngineView::resizeEvent(event);
    publish_state();
}

void OverlayView::showEvent(QShowEvent* event) {
    QWebEngineView::showEvent(event);
    publish_state();
    if (QWindow* w = windowHandle(); w && !screen_watch_) {
        // A new screen can mean a new scale factor.
        screen_watch_ = connect(w, &QWindow::screenChanged, this, [this] { publish_state(); });
    }
    // The window is mapped some time after this, and window managers drop
    // both the taskbar hint and the input shape while a window is unmapped;
    // both requests are idempotent, so they are repeated until the map has
    // surely happened.
    (void)apply_input_region();
    for (int ms : {50, 250, 1000}) {
        QTimer::singleShot(ms, this, [this] {
            if (!isVisible()) return;
            if (config::main_window.skip_taskbar) apply_skip_taskbar();
            (void)apply_input_region();
        });
    }
}

Error OverlayView::show() {
    QWebEngineView::show();
    publish_state();
    if (!isVisible()) return std::string("the window system did not show the window");
    return std::nullopt;
}

Error OverlayView::hide() {
    QWebEngineView::hide();
    publish_state();
    return std::nullopt;
}

Result<bool> OverlayView::is_visible() { return {isVisible(), {}}; }

Error OverlayView::set_always_on_top(bool on_top) {
    if (bool(windowFlags() & Qt::WindowStaysOnTopHint) != on_top) {
        const bool shown = isVisible();
        setWindowFlag(Qt::WindowStaysOnTopHint, on_top);
        if (shown) QWebEngineView::show();
    } else if (on_top && isVisible()) {
        raise();
    }
    return std::nullopt;
}

// Click-through is an input region rather than Qt's WindowTransparentForInput:
// that flag re-maps the window on X11 (flicker, lost clicks). Taking input
// means the hit rectangle only, so a click beside the radio goes through even
// before the cursor poll notices the pointer left it.
Error OverlayView::apply_input_region() {
    platform::InputRegion region;
    if (ignoring_) {
        region.kind = platform::InputRegion::Kind::Empty;
    } else if (auto r = windows_ ? windows_->hit_rect() : std::nullopt) {
        // Device pixel p takes input when left <= p < right.
        const double s = devicePixelRatioF();
        const double left = std::ceil(r->x * s), top = std::ceil(r->y * s);
        const double right = std::ceil((r->x + r->width) * s), bottom = std::ceil((r->y + r->height) * s);
        const auto to_int = [](double v) { return int(std::clamp(v, -1e9, 1e9)); };
        region.kind = platform::InputRegion::Kind::Rect;
        region.x = to_int(left);
        region.y = to_int(top);
        region.width = std::max(0, to_int(right) - to_int(left));
        region.height = std::max(0, to_int(bottom) - to_int(top));
    }
    return platform::set_input_region(native_display(), platform::NativeWindow{winId()}, region);
}

Error OverlayView::set_ignore_cursor_events(bool ignore) {
    const bool before = ignoring_;
    ignoring_ = ignore;
    auto err = apply_input_region();
    if (err) ignoring_ = before;
    return err;
}

void OverlayView::input_region_changed() {
    if (!ignoring_) (void)apply_input_region();
}

namespace {

// A screen as the toolkit lays it out: its top-left corner kept at its
// physical position, its size divided by its scale.
window::ScreenArea area_of(const QScreen* screen) {
    const QRect g = screen->geometry();
    const double k = screen->devicePixelRatio();
    return {double(g.x()),
            double(g.y()),
            double(g.width()),
            double(g.height()),
            g.x(),
            g.y(),
            int(std::lround(g.width() * k)),
            int(std::lround(g.height() * k)),
            k};
}

// Every screen, the primary first.
std::vector<window::ScreenArea> screen_table() {
    std::vector<window::ScreenArea> out;
    for (const QScreen* screen : QGuiApplication::screens()) out.push_back(area_of(screen));
    return out;
}

} // namespace

Result<window::Point> OverlayView::outer_position() {
    const QPoint p = frameGeometry().topLeft();
    if (auto q = window::to_physical(screen_table(), {double(p.x()), double(p.y())}))
        return {window::Point{q->x, q->y}, {}};
    const double s = devicePixelRatioF(); // no screen to measure against
    return {window::Point{int(std::lround(p.x() * s)), int(std::lround(p.y() * s))}, {}};
}

Result<window::Size> OverlayView::outer_size() {
    const double s = devicePixelRatioF();
    const QSize z = frameGeometry().size();
    return {window::Size{int(std::lround(z.width() * s)), int(std::lround(z.height() * s))}, {}};
}

Result<window::Size> OverlayView::inner_size() {
    const double s = devicePixelRatioF();
    return {window::Size{int(std::lround(width() * s)), int(std::lround(height() * s))}, {}};
}

Error OverlayView::set_position(window::Point position) {
    if (auto l = window::to_logical(screen_table(), {position.x, position.y})) {
        move(QPoint(int(std::lround(l->x)), int(std::lround(l->y))));
        return std::nullopt;
    }
    const double s = devicePixelRatioF(); // no screen to measure against
    move(QPoint(int(std::lround(position.x / s)), int(std::lround(position.y / s))));
    return std::nullopt;
}

double OverlayView::scale_factor() { return devicePixelRatioF(); }

namespace {
// The work area in physical pixels: its corner measured from its own screen's
// corner, so a scaled screen off the origin lands where it is.
window::Monitor to_monitor(const QScreen* screen) {
    const double s = screen->devicePixelRatio();
    const QRect a = screen->availableGeometry();
    const window::ScreenArea own = area_of(screen);
    const auto corner = window::to_physical(std::span(&own, 1), {double(a.x()), double(a.y())});
    const int x = corner ? corner->x : int(std::lround(a.x() * s));
    const int y = corner ? corner->y : int(std::lround(a.y() * s));
    return {x, y, int(std::lround(a.width() * s)), int(std::lround(a.height() * s)), s};
}
} // namespace

std::optional<window::Monitor> OverlayView::primary_monitor() {
    if (auto* s = QGuiApplication::primaryScreen()) return to_monitor(s);
    return std::nullopt;
}

std::optional<window::Monitor> OverlayView::current_monitor() {
    if (auto* s = screen()) return to_monitor(s);
    return std::nullopt;
}

std::vector<window::Monitor> OverlayView::monitors() {
    std::vector<window::Monitor> out;
    for (auto* s : QGuiApplication::screens()) out.push_back(to_monitor(s));
    return out;
}

void OverlayView::start_dragging() {
    QWindow* w = windowHandle();
    if (w && w->startSystemMove()) return;
    // Without a window manager there is no system move; the radio stays put.
}

void OverlayView::closeEvent(QCloseEvent* event) {
    // A close request never ends the program: the shell hides the window.
    event->ignore();
    if (on_event_) on_event_(this, WindowEvent::CloseRequested);
}

void OverlayView::moveEvent(QMoveEvent* event) {
    QWebEngineView::moveEvent(event);
    publish_state();
    if (on_event_) on_event_(this, WindowEvent::Moved);
}

void OverlayView::changeEvent(QEvent* event) {
    QWebEngineView::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && on_event_) on_event_(this, WindowEvent::FocusChanged);
}

} // namespace orvane::shell
