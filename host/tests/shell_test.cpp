// The shell in-process under a virtual display with a tray host: the tray
// menu, its actions, close requests and the quit status.
#include "config.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "platform/credentials.h"
#include "platform/url_launch.h"
#include "ptt/engine.h"
#include "window/manager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QFileInfo>

#include <QWebEnginePage>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace {

// The one running shell, set by main only while it is alive. The Shell tests share it and run in
// source order, so each must leave the window as the next expects it: HideAndShow ends with the
// window visible, and CloseRequestOnlyHides asserts that first and shows the window again at its
// end.
orvane::shell::Shell* g_shell = nullptr;

// Runs the event loop until cond holds or the time is up.
bool spin_until(const std::function<bool()>& cond, int ms = 5000) {
    // The condition is tested before the clock, so one that already holds returns true without any
    // event being processed. The loop polls: processEvents returns as soon as nothing is pending,
    // and 20 ms only caps one pass.
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Finds a tray entry by its object name, not its label. Callers trigger the result directly, so
// the id must be one of those pinned in TrayIconCarriesTheMenuInOrder.
QAction* action(const char* id) {
    for (QAction* a : g_shell->tray_menu()->actions()) {
        if (a->objectName() == QLatin1String(id)) return a;
    }
    return nullptr;
}

// A missing file reads as an empty string, the same as an empty one. That is why the reset test
// also asks whether the file exists.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Shell, TrayIconCarriesTheMenuInOrder) {
    auto* tray = g_shell->tray();
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->objectName(), "overlay-tray");
    EXPECT_EQ(tray->toolTip(), "Orvane Radio");
    EXPECT_FALSE(tray->icon().isNull());
    EXPECT_EQ(tray->contextMenu(), g_shell->tray_menu());
    // The tray host is another process and may come up after the shell, so its presence is awaited
    // before the icon's visibility is asserted.
    EXPECT_TRUE(spin_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "a tray host is running";
    EXPECT_TRUE(tray->isVisible());

    struct Row {
        const char* id;
        const char* text;
        bool separator;
    };
    const Row expected[] = {{"show", "Show", false},
                            {"hide", "Hide", false},
                            {"reset", "Reset position", false},
                            {"", "", true},
                            {"quit", "Quit", false}};
    const auto actions = g_shell->tray_menu()->actions();
    // An ASSERT, because the loop below indexes five entries. Comparing by index makes the order
    // part of what is tested.
    ASSERT_EQ(actions.size(), 5);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actions[i]->isSeparator(), expected[i].separator);
        EXPECT_EQ(actions[i]->objectName(), expected[i].id);
        EXPECT_EQ(actions[i]->text(), expected[i].text);
        EXPECT_TRUE(actions[i]->isEnabled());
        EXPECT_TRUE(actions[i]->shortcut().isEmpty());
    }
}

TEST(Shell, WindowMatchesItsDefinition) {
    auto* view = g_shell->view();
    ASSERT_TRUE(spin_until([&] { return view->isVisible(); }));
    EXPECT_EQ(view->size(), QSize(240, 620));
    const auto flags = view->windowFlags();
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    // The window type is a value of several bits that share the Window bit, so it has to be masked
    // out and compared whole; a plain test against Qt::Tool would also be non-zero for an ordinary
    // window.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool) << "no taskbar button";
    EXPECT_TRUE(view->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(view->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(view->windowTitle(), "Orvane Radio");
}

TEST(Shell, HideAndShowFromTheTrayAreIdempotentAndQuiet) {
    auto* view = g_shell->view();
    // Everything written to stderr up to GetCapturedStderr is collected, Qt's own warnings
    // included, and the test wants none of it.
    testing::internal::CaptureStderr();
    action("hide")->trigger();
    EXPECT_TRUE(spin_until([&] { return !view->isVisible(); }));
    action("hide")->trigger();
    EXPECT_FALSE(view->isVisible());
    // Taken while the window is hidden, so the later comparison shows that hiding and showing did
    // not move it.
    const QPoint where = view->pos();
    action("show")->trigger();
    EXPECT_TRUE(spin_until([&] { return view->isVisible(); }));
    action("show")->trigger();
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->pos(), where) << "shown again at the same place";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Shell, CloseRequestOnlyHides) {
    auto* view = g_shell->view();
    ASSERT_TRUE(view->isVisible());
    // A QCloseEvent starts out accepted, so finding it not accepted proves that the view refused
    // it. sendEvent delivers synchronously, so the flag can be read at once, while the hiding is
    // awaited.
    QCloseEvent close;
    QCoreApplication::sendEvent(view, &close);
    EXPECT_FALSE(close.isAccepted()) << "the close is prevented";
    EXPECT_TRUE(spin_until([&] { return !view->isVisible(); }));
    EXPECT_TRUE(g_shell->tray()->isVisible());
    action("show")->trigger();
    EXPECT_TRUE(spin_until([&] { return view->isVisible(); }));
}

TEST(Shell, ResetForgetsThePositionAndPlacesBottomRight) {
    auto* view = g_shell->view();
    const auto file = *orvane::window::position_file_path();
    std::filesystem::create_directories(file.parent_path());
    // A stale position that neither the move to 40,40 nor the corner can produce, so any other
    // content later proves that the file was written anew.
    std::ofstream(file) << R"({"x":5,"y":5})";
    view->move(40, 40);
    action("hide")->trigger();
    // Let the throttle of move-triggered saves pass.
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 600) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    action("reset")->trigger();
    EXPECT_TRUE(spin_until([&] { return view->isVisible(); }));
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    // QRect::right() and bottom() are the last pixel inside, hence the + 1. The window is 240x620
    // with a margin of 12: in a work area of 1920x1080 at the origin the corner is 1920 - 252 =
    // 1668 and 1080 - 632 = 448.
    const QPoint corner(work.right() + 1 - (240 + 12), work.bottom() + 1 - (620 + 12));
    EXPECT_TRUE(spin_until([&] { return view->pos() == corner; })) << view->pos().x() << "," << view->pos().y();
    // The move to the corner is saved as a move; the old position is gone.
    EXPECT_TRUE(spin_until([&] { return std::filesystem::exists(file) && read_file(file) != R"({"x":5,"y":5})"; }));
}

TEST(Assets, PolicyMetaIsPlacedFirstInHead) {
    const QString policy = QStringLiteral("default-src 'self'; script-src 'self'");
    const QByteArray meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; script-src 'self'\">";
    struct Case {
        const char* html;
        QByteArray expected;
    };
    const Case cases[] = {
        {"<!doctype html><html><head><title>t</title></head></html>",
         "<!doctype html><html><head>" + meta + "<title>t</title></head></html>"},
        {"<html><HEAD lang=\"en\">\n<script src=x></script></HEAD></html>",
         "<html><HEAD lang=\"en\">" + meta + "\n<script src=x></script></HEAD></html>"},
        // <header> is not <head>; without a head the policy still precedes everything.
        {"<!DOCTYPE html><body><header>h</header><script src=x></script></body>",
         "<!DOCTYPE html>" + meta + "<body><header>h</header><script src=x></script></body>"},
        {"<script src=x></script>", meta + "<script src=x></script>"},
    };
    // The whole output is compared, so the input around the inserted element must come through
    // unchanged: tag case, attributes and line breaks.
    for (const auto& c : cases) EXPECT_EQ(orvane::shell::inject_csp_meta(c.html, policy), c.expected) << c.html;
    // Attribute text cannot break out of the element.
    const auto hostile = orvane::shell::inject_csp_meta("<head></head>", QStringLiteral("a\"><script>x</script>"));
    EXPECT_EQ(hostile, "<head><meta http-equiv=\"Content-Security-Policy\" "
                       "content=\"a&quot;&gt;&lt;script&gt;x&lt;/script&gt;\"></head>");
}

TEST(Assets, TheBundleIsEmbedded) {
    const auto assets = orvane::shell::embedded_assets();
    EXPECT_TRUE(assets.contains("index.html"));
    // Browsers compile WebAssembly from a stream only when it is served as application/wasm, and
    // they refuse module scripts without a JavaScript type.
    EXPECT_EQ(orvane::shell::mime_type_for("codec/opus.wasm"), "application/wasm");
    EXPECT_EQ(orvane::shell::mime_type_for("assets/index-x.js"), "text/javascript");
    // Scheme, host and port all count: changing any one of them, as the next three lines do, makes
    // it a foreign origin.
    EXPECT_TRUE(orvane::shell::is_app_origin(QUrl("orvane://app/index.html")));
    EXPECT_FALSE(orvane::shell::is_app_origin(QUrl("orvane://app:1/index.html")));
    EXPECT_FALSE(orvane::shell::is_app_origin(QUrl("orvane://other/index.html")));
    EXPECT_FALSE(orvane::shell::is_app_origin(QUrl("https://app/index.html")));
}

TEST(TokenFile, KeepsValuesInAUserOnlyFileAndSurvivesGarbage) {
    QTemporaryDir dir;
    // The folder "sub" does not exist yet, so save has to create it, and the first load has to
    // treat the missing file as no values.
    const std::string path = QDir(dir.path()).filePath("sub/device-token.json").toStdString();
    auto store = orvane::platform::open_file_token_store(path);
    EXPECT_TRUE(store->load().empty());
    // The quote, the line break and the non-ASCII letter must survive being written as JSON and
    // read back.
    const orvane::platform::TokenMap values{{"ynzcyq.ifotx.rbfjsy_ddrvp", "t0k\"en\n\u00e9"}};
    ASSERT_TRUE(store->save(values));
    EXPECT_EQ(store->load(), values);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ASSERT_TRUE(store->save({}));
    EXPECT_TRUE(store->load().empty());
    std::ofstream(path) << "{not json";
    EXPECT_TRUE(store->load().empty());
    // An entry whose value is not a string is dropped and the rest is kept, unlike the unparsable
    // text above, which yields nothing.
    std::ofstream(path) << R"({"a":"1","b":2})";
    EXPECT_EQ(store->load(), (orvane::platform::TokenMap{{"a", "1"}}));
}

TEST(UrlOpener, HandsTheUrlToXdgOpenAsOneArgument) {
    QTemporaryDir dir;
    const QString log = QDir(dir.path()).filePath("argv.log");
    const QString stub = QDir(dir.path()).filePath("xdg-open");
    {
        std::ofstream s(stub.toStdString());
        // The stub records how many arguments it got and then the first one, so a URL split at a
        // blank or a shell character would show up as another count.
        s << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << log.toStdString() << "'\n";
    }
    ::chmod(stub.toLocal8Bit().constData(), 0755);
    const QByteArray path = qgetenv("PATH");
    // Put in front, the stub's folder is searched before the system's, so no real browser opens.
    qputenv("PATH", dir.path().toLocal8Bit() + ":" + path);
    // Not a web address: the opener is never asked.
    EXPECT_EQ(orvane::platform::launch_url("file:///etc/passwd"), std::string("not a web address"));
    // Characters that mean something to a shell. The ^, the double quotes and the | come back
    // percent-encoded as %5E, %22 and %7C; the $(id) and the ; arrive literally, because no shell
    // reads them.
    const std::string url = R"(https://example.com/?a=1&b=^2&c="3"&d='4'&e=$(id);f|g)";
    EXPECT_EQ(orvane::platform::launch_url(url), std::nullopt);
    // The opener runs as a process of its own. The redirection creates the log before printf fills
    // it, so the size is awaited as well as the file.
    EXPECT_TRUE(spin_until([&] { return QFile::exists(log) && QFileInfo(log).size() > 0; }));
    // One argument, parsed and written out again.
    EXPECT_EQ(read_file(log.toStdString()), "1\nhttps://example.com/?a=1&b=%5E2&c=%223%22&d='4'&e=$(id);f%7Cg\n");

    qputenv("PATH", dir.path().toLocal8Bit() + "/nowhere");
    const auto err = orvane::platform::launch_url("https://example.com/");
    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // later tests without a usable PATH.
    qputenv("PATH", path);
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(err->empty());
}

TEST(Shell, EventsFromAnyThreadReachThePageListeners) {
    auto* page = g_shell->view()->page();
    // Runs a script in the page and waits for its value, which arrives through the event loop.
    // Without an answer in 5 s the result is an empty QVariant, which reads as "", 0 or false and
    // so fails the caller's comparison.
    const auto eval = [&](const QString& js) {
        QVariant out;
        bool done = false;
        page->runJavaScript(js, [&](const QVariant& v) {
            out = v;
            done = true;
        });
        spin_until([&] { return done; });
        return out;
    };
    ASSERT_TRUE(spin_until([&] { return eval("typeof window.__ORVANE_SHELL__").toString() == "object"; }, 15000));
    eval("window.__got = []; window.__ORVANE_SHELL__.listen('ptt://press', (p) => window.__got.push(JSON.stringify(p)))"
         ".then((off) => { window.__off = off; window.__listening = true; })");
    // listen returns a promise. Emitting before it resolves could lose the event, so the test
    // waits for the flag set in its then-handler.
    ASSERT_TRUE(spin_until([&] { return eval("window.__listening === true").toBool(); }));
    std::thread emitter([] {
        g_shell->bridge()->emit_event("ptt://press", {{"kind", "key"}, {"code", 84}});
        g_shell->bridge()->emit_event("ptt://release", {{"kind", "key"}, {"code", 84}});
    });
    // The GUI thread blocks here, so emit_event must return without needing that thread; delivery
    // happens in the spinning below. The release event has no listener and must not add to the
    // count of 1.
    emitter.join();
    EXPECT_TRUE(spin_until([&] { return eval("window.__got.length").toInt() == 1; }));
    EXPECT_EQ(eval("window.__got[0]").toString(), R"({"kind":"key","code":84})");
    // Released listeners hear nothing more.
    eval("window.__off()");
    // That nothing arrives cannot be awaited, so the loop below runs for a fixed 300 ms before the
    // count is checked again.
    g_shell->bridge()->emit_event("ptt://press", {{"kind", "mouse"}, {"code", 1}});
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(eval("window.__got.length").toInt(), 1);
}

// Last: ends the event loop.
TEST(Shell, QuitEndsTheEventLoopWithStatusZeroAndSavesThePosition) {
    // Removed so that the content read at the end can only come from this test's move.
    const auto file = *orvane::window::position_file_path();
    std::filesystem::remove(file);
    g_shell->view()->move(100, 120);
    QTimer::singleShot(700, [] { action("quit")->trigger(); });
    // A guard: if quitting does not work, exec returns 99 instead of hanging the run.
    QTimer::singleShot(15000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(read_file(file), R"({"x":100,"y":120})");
    EXPECT_TRUE(g_shell->engine().hook_stop_requested());
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Declared before the shell, so the folder outlives it. The variables must point here before
    // the shell is made, otherwise the tests would use the real user's position file.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath(".config").toUtf8());
    qputenv("XDG_DATA_HOME", QDir(home.path()).filePath(".local/share").toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    orvane::shell::prepare_process(false);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    int rc;
    {
        // The inner block destroys the shell before the QApplication, whose widgets must not
        // outlive it, and g_shell is cleared before that happens.
        orvane::shell::Shell shell(orvane::shell::assemble_context(false));
        if (auto err = shell.start()) {
            std::fprintf(stderr, "shell did not start: %s\n", err->c_str());
            return 1;
        }
        g_shell = &shell;
        rc = RUN_ALL_TESTS();
        g_shell = nullptr;
    }
    return rc;
}
