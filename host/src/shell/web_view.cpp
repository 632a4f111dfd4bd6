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
#include <QMouseEvent>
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
    // Never the focus: no activation on a click, the input hint off.
    if (!def.focus) flags |= Qt::WindowDoesNotAcceptFocus;
    if (native_windows()) {
        shapes_input_ = platform::input_region_is_exact();
        // Where window managers stack a focused full-screen window above
        // every "above" window they manage (X11), the radio is a window none
        // manages: the host places it, and the stacking guard raises it again
        // whenever a managed window comes to stand above it.
        if (def.always_on_top && platform::topmost_must_be_unmanaged()) {
            unmanaged_ = true;
            flags |= Qt::X11BypassWindowManagerHint;
            stacking_guard_ = platform::create_stacking_guard();
        }
    }
    setWindowFlags(flags);
    if (stacking_guard_ && stacking_guard_->fd() >= 0) {
        stacking_notifier_ = std::make_unique<QSocketNotifier>(stacking_guard_->fd(), QSocketNotifier::Read);
        connect(stacking_notifier_.get(), &QSocketNotifier::activated, this, [this] {
            if (!stacking_guard_->dispatch()) stacking_notifier_->setEnabled(false);
        });
    }
    drag_timer_.setInterval(10);
    connect(&drag_timer_, &QTimer::timeout, this, [this] { follow_pointer(); });
    // The page's child widgets take the radio's mouse events, and they come and go with loads.
    if (unmanaged_) qApp->installEventFilter(this);
    setWindowTitle(QString::fromUtf8(def.title.data(), int(def.title.size())));
    if (def.transparent) {
        setAttribute(Qt::WA_TranslucentBackground);
        setStyleSheet(QStringLiteral("background: transparent"));
    }
    if (!def.focus) setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(def.width, def.height);
    // A load starts the page at the engine's default zoom: the radio's size
    // goes on being its scale.
    connect(this, &QWebEngineView::loadFinished, this, [this] {
        if (page() && page()->zoomFactor() != scale_) page()->setZoomFactor(scale_);
    });
    setAcceptDrops(def.drag_drop_enabled);
    apply_hints();
}

void OverlayView::apply_hints() {
    // X11 taskbars need the hint; on Windows Qt::Tool asks for no taskbar
    // button, and only the window's own WS_EX_NOACTIVATE keeps a click on the
    // radio from taking the keyboard from the game.
    if (!native_windows()) return;
    const platform::NativeWindow window{winId()};
    if (config::main_window.skip_taskbar) (void)platform::skip_taskbar(native_display(), window);
    if (!config::main_window.focus) (void)platform::never_activate(native_display(), window);
    if (stacking_guard_) stacking_guard_->keep_on_top(window);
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
    // A click-through asked for by command lasts until the next show where
    // the input shape is the hit rectangle itself (there is no poll to end it).
    if (shapes_input_) ignoring_ = false;
    // The window is mapped some time after this, and window managers drop
    // both the taskbar hint and the input shape while a window is unmapped;
    // all requests are idempotent, so they are repeated until the map has
    // surely happened.
    (void)apply_input_region();
    apply_hints();
    for (int ms : {50, 250, 1000}) {
        QTimer::singleShot(ms, this, [this] {
            if (!isVisible()) return;
            apply_hints();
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
// means the hit rectangle only; on X11 that is all there is (no poll), so a
// click is the radio's or the game's by where it lands, at any moment.
Error OverlayView::apply_input_region() {
    platform::InputRegion region;
    if (ignoring_) {
        region.kind = platform::InputRegion::Kind::Empty;
    } else if (auto r = windows_ ? windows_->hit_rect() : std::nullopt) {
        // Device pixel p takes input when left <= p < right. The rectangle
        // is in the page's CSS pixels, which the zoom scales.
        const double s = devicePixelRatioF() * scale_;
        const double left = std::ceil(r->x * s), top = std::ceil(r->y * s);
        const double right = std::ceil((r->x + r->width) * s), bottom = std::ceil((r->y + r->height) * s);
        const auto to_int = [](double v) { return int(std::clamp(v, -1e9, 1e9)); };
        region.kind = platform::InputRegion::Kind::Rect;
        region.x = to_int(left);
        region.y = to_int(top);
        region.width = std::max(0, to_int(right) - to_int(left));
        region.height = std::max(0, to_int(bottom) - to_int(top));
    }
    if (!native_windows()) return std::string("not running on an X11 display");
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
    if (shapes_input_) ignoring_ = false;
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

QPoint OverlayView::logical_position(window::Point position) const {
    if (auto l = window::to_logical(screen_table(), {position.x, position.y}))
        return QPoint(int(std::lround(l->x)), int(std::lround(l->y)));
    const double s = devicePixelRatioF(); // no screen to measure against
    return QPoint(int(std::lround(position.x / s)), int(std::lround(position.y / s)));
}

Error OverlayView::set_position(window::Point position) {
    move(logical_position(position));
    return std::nullopt;
}

Error OverlayView::set_scale(double scale, window::Point position) {
    const auto& def = config::main_window;
    const window::Size size = window::scaled_size({def.width, def.height}, scale);
    const QPoint at = logical_position(position);
    // One change of geometry, so the window never shows at the new size in
    // the old place; then fixed again at the new size.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setGeometry(QRect(at, QSize(size.width, size.height)));
    setFixedSize(size.width, size.height);
    scale_ = scale;
    if (page()) page()->setZoomFactor(scale);
    publish_state();
    if (!ignoring_) (void)apply_input_region();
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

bool OverlayView::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) {
        auto* widget = qobject_cast<QWidget*>(watched);
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (widget && widget->window() == this && mouse->button() == Qt::LeftButton) {
            if (type == QEvent::MouseButtonRelease) {
                press_offset_.reset();
            } else {
                const QPointF in_window = widget->mapTo(this, mouse->position());
                const double dpr = devicePixelRatioF();
                press_offset_ = QPoint(int(std::lround(in_window.x() * dpr)), int(std::lround(in_window.y() * dpr)));
            }
        }
    }
    return QWebEngineView::eventFilter(watched, event);
}

void OverlayView::start_dragging() {
    if (unmanaged_) {
        // No window manager moves a window it does not manage: follow the
        // pointer until its button comes up.
        int x = 0, y = 0;
        bool down = false;
        auto at = outer_position();
        if (!at || !platform::cursor_position(x, y, &down) || !down) return; // the press is over already
        // The page asks once it has handled the press, which a busy machine may do when the
        // pointer has moved on: the point grabbed is where the press found it.
        drag_offset_ = press_offset_.value_or(QPoint(x - at.value->x, y - at.value->y));
        drag_timer_.start();
        return;
    }
    QWindow* w = windowHandle();
    if (w && w->startSystemMove()) return;
    // Without a window manager there is no system move; the radio stays put.
}

void OverlayView::follow_pointer() {
    int x = 0, y = 0;
    bool down = false;
    if (!isVisible() || !platform::cursor_position(x, y, &down) || !down) {
        drag_timer_.stop();
        return;
    }
    const window::Point to{x - drag_offset_.x(), y - drag_offset_.y()};
    auto at = outer_position();
    if (at && at.value->x == to.x && at.value->y == to.y) return;
    (void)set_position(to);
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
