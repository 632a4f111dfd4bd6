#pragma once
// The overlay window "main": a transparent, frameless, always-on-top web view
// that stays on the app's own origin. Its window::OverlayWindow methods run on
// the event-loop thread only (GuiThreadWindow answers other threads).
#include "platform/window_hints.h"
#include "result.h"
#include "window/manager.h"

#include <QPoint>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane::shell {

class GuiThreadWindow;

enum class WindowEvent { Moved, CloseRequested, FocusChanged };

// The page: never leaves the app's origin, opens no second view, grants the
// microphone to its own origin only.
class OverlayPage : public QWebEnginePage {
    Q_OBJECT
public:
    using Launcher = std::function<Error(const std::string&)>;
    OverlayPage(QWebEngineProfile* profile, Launcher launcher, QObject* parent = nullptr);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    void open_outside(const QUrl& url);
    Launcher launcher_;
};

class OverlayView : public QWebEngineView, public window::OverlayWindow {
    Q_OBJECT
public:
    using EventHandler = std::function<void(OverlayView*, WindowEvent)>;
    explicit OverlayView(EventHandler on_event, QWidget* parent = nullptr);

    QString label() const { return label_; }
    // Where the view publishes the state the cursor watch reads, and the
    // manager whose hit rectangle shapes its input region. Both outlive it.
    void connect_manager(GuiThreadWindow* published_to, const window::WindowManager* windows);

    // window::OverlayWindow
    Error show() override;
    Error hide() override;
    Result<bool> is_visible() override;
    Error set_always_on_top(bool on_top) override;
    Error set_ignore_cursor_events(bool ignore) override;
    Result<window::Point> outer_position() override;
    Result<window::Size> outer_size() override;
    Result<window::Size> inner_size() override;
    Error set_position(window::Point position) override;
    double scale_factor() override;
    std::optional<window::Monitor> primary_monitor() override;
    std::optional<window::Monitor> current_monitor() override;
    std::vector<window::Monitor> monitors() override;
    Error set_scale(double scale, window::Point position) override;
    void input_region_changed() override;
    bool shapes_input() const override { return shapes_input_; }

    // Moves the window with the pointer that is down now.
    void start_dragging();

protected:
    // Notes where the left button went down on the radio, for a drag the page asks for later.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Window-system hints, after every show: out of the taskbar, never the
    // focus, above every managed window.
    void apply_hints();
    // One step of a drag by hand (no window manager moves an unmanaged window).
    void follow_pointer();
    // A physical position as the toolkit's logical one.
    QPoint logical_position(window::Point position) const;
    // Hands the state the cursor watch reads to GuiThreadWindow.
    void publish_state();
    QMetaObject::Connection screen_watch_;
    // Sets the window's input region from ignoring_ and the hit rectangle.
    Error apply_input_region();
    bool ignoring_ = false; // the last click-through state asked for
    // The radio's size as a factor of the defined window: the page's zoom
    // (kept over every load) and the hit rectangle's scale.
    double scale_ = 1.0;
    // X11: the input shape is the hit rectangle itself, and the window is
    // override-redirect (placed, stacked and dragged by the host itself);
    // both fixed at creation.
    bool shapes_input_ = false;
    bool unmanaged_ = false;
    std::unique_ptr<platform::StackingGuard> stacking_guard_;
    // Declared after the guard: gone before the connection it watches closes.
    std::unique_ptr<QSocketNotifier> stacking_notifier_;
    // A drag by hand: the pointer's offset from the window's corner, physical pixels.
    QTimer drag_timer_;
    QPoint drag_offset_;
    // The same offset where the left button last went down on the radio, while it is down.
    std::optional<QPoint> press_offset_;
    GuiThreadWindow* published_to_ = nullptr;
    const window::WindowManager* windows_ = nullptr;
    QString label_;
    EventHandler on_event_;
};

} // namespace orvane::shell
