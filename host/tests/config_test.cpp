/*
 * Pins down the application's fixed settings and the functions that derive strings from them.
 * Identity, window flags and browser arguments are compared with literal values, so changing one
 * means changing its test as well. An origin goes through dispatch_sources, which yields a web and
 * a socket address, and both reappear in the connect-src part of the security policy; the browser
 * arguments likewise form the start of the flags engine_setup returns. The tests keep no state
 * between them, though a few expectations depend on the service and update origins the build was
 * given.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace cfg = orvane::config;

TEST(Config, IdentityAndWindowDefinition) {
    EXPECT_EQ(cfg::product_name, "Orvane Radio");
    // The build's one version, and the Windows version record spelling the same numbers.
    EXPECT_EQ(cfg::version, ORVANE_PROJECT_VERSION);
    // Joins the first three numbers with dots, so a record of 1, 4, 2, 0 must read "1.4.2"; the
    // fourth has no place in the version text and must be 0.
    const std::string record = std::to_string(cfg::version_record[0]) + "." + std::to_string(cfg::version_record[1]) +
                               "." + std::to_string(cfg::version_record[2]);
    EXPECT_EQ(record, cfg::version);
    EXPECT_EQ(cfg::version_record[3], 0);
    EXPECT_NE(cfg::app_identifier().find('.'), std::string_view::npos) << "a reverse-domain identifier";

    const auto& w = cfg::main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Orvane Radio");
    EXPECT_EQ(w.width, 240);
    EXPECT_EQ(w.height, 620);
    EXPECT_FALSE(w.x || w.y || w.center);
    EXPECT_TRUE(w.transparent && w.always_on_top && w.skip_taskbar && w.closable && w.visible && w.accept_first_mouse &&
                w.drag_drop_enabled);
    EXPECT_FALSE(w.decorations || w.shadow || w.resizable || w.maximizable || w.minimizable || w.focus);
    EXPECT_EQ(cfg::app_origin(), "orvane://app");
    EXPECT_TRUE(cfg::dev_server_url().empty()) << "release builds load the embedded assets";
    EXPECT_EQ(cfg::page_origin(), "orvane://app");
}

TEST(Config, SecurityPolicyIsTheFixedDirectivesWithoutUnsafeEval) {
    EXPECT_EQ(cfg::content_security_policy("https://cad.example.net"),
              "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; img-src 'self' data: blob: asset:; media-src 'self' blob: data:; "
              "worker-src 'self' blob:; connect-src 'self' ipc: https://cad.example.net wss://cad.example.net "
              "https: wss:");
    // No 'unsafe-eval' anywhere: only WebAssembly compilation is allowed.
    EXPECT_EQ(cfg::content_security_policy().find("'unsafe-eval'"), std::string::npos);
}

// An accepted origin is trimmed, put in lower case and stripped of its final slash, then given
// back with a web and a socket scheme. Host names are compared whole: 127.0.0.1.evil.net only
// begins like loopback, so it is moved to https and wss. A rejected origin yields the default
// service's pair.
TEST(Config, DispatchSourcesPerServiceOrigin) {
    struct Case {
        const char* origin;
        // Null here, and in socket, means the default service is expected.
        const char* web;
        const char* socket;
    };
    const std::string def_host = std::string(cfg::default_service_origin()).substr(8);
    const Case cases[] = {
        {"https://cad.example.net", "https://cad.example.net", "wss://cad.example.net"},
        {"  https://CAD.example.net:8443/  ", "https://cad.example.net:8443", "wss://cad.example.net:8443"},
        // Loopback development keeps its plain scheme, with its port.
        {"http://127.0.0.1:47180", "http://127.0.0.1:47180", "ws://127.0.0.1:47180"},
        {"http://localhost:5173", "http://localhost:5173", "ws://localhost:5173"},
        {"http://[::1]:47180", "http://[::1]:47180", "ws://[::1]:47180"},
        // Plain http elsewhere is only ever reached over TLS.
        {"http://cad.example.net", "https://cad.example.net", "wss://cad.example.net"},
        {"http://127.0.0.1.evil.net", "https://127.0.0.1.evil.net", "wss://127.0.0.1.evil.net"},
        // Anything that is not a bare origin cannot inject sources or directives.
        {"https://cad.example.net; script-src *", nullptr, nullptr},
        {"https://cad.example.net/path", nullptr, nullptr},
        {"https://user@cad.example.net", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        const auto got = cfg::dispatch_sources(c.origin);
        const std::string web = c.web ? c.web : "https://" + def_host;
        const std::string socket = c.socket ? c.socket : "wss://" + def_host;
        EXPECT_EQ(got[0], web);
        EXPECT_EQ(got[1], socket);
    }
}

TEST(Config, BuildPolicyAdmitsTheServiceTheUiWasBuiltFor) {
    const auto [web, socket] = cfg::dispatch_sources(cfg::effective_service_origin());
    const auto csp = cfg::content_security_policy();
    // connect-src is the last directive, so everything from it to the end is that directive alone;
    // another one added after it would break the comparison.
    const auto connect = csp.substr(csp.find("connect-src"));
    EXPECT_EQ(connect, "connect-src 'self' ipc: " + web + " " + socket + " https: wss:");
    if (cfg::build_service_origin().empty()) {
        EXPECT_EQ(cfg::effective_service_origin(), cfg::default_service_origin());
    }
}

TEST(Config, BrowserArgumentsUpdaterEndpointAndKeyForm) {
    EXPECT_EQ(cfg::browser_arguments,
              "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,AudioServiceOutOfProcess "
              "--autoplay-policy=no-user-gesture-required");
    const auto endpoints = cfg::updater_endpoints();
    ASSERT_EQ(endpoints.size(), 1u);
    // On the update service's origin: https, or the reference service on loopback when a
    // development build points the updates there (make run, the tests).
    EXPECT_TRUE(endpoints[0].starts_with(std::string(cfg::update_service_origin()) + "/"));
    EXPECT_TRUE(endpoints[0].starts_with("https://") || endpoints[0].starts_with("http://127.0.0.1:")) << endpoints[0];
    EXPECT_TRUE(endpoints[0].ends_with("/updates/{{target}}/{{arch}}/{{current_version}}"));
    EXPECT_EQ(cfg::fill_updater_endpoint("https://u.example/updates/{{target}}/{{arch}}/{{current_version}}", "windows",
                                         "x86_64", "0.2.0"),
              "https://u.example/updates/windows/x86_64/0.2.0");
    EXPECT_EQ(cfg::updater_install_mode, "passive");
    // A minisign public key file, base64 on one line.
    const auto key = cfg::updater_pubkey();
    // 152 is a multiple of four, as padded base64 has to be, and stands for at most 114 bytes.
    EXPECT_EQ(key.size(), 152u);
    EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) {
        // The cast matters because isalnum is undefined for a negative char. Line breaks and
        // spaces fail this test, which keeps the key on one line.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
    }));
    EXPECT_TRUE(key.starts_with("dW50cnVzdGVkIGNvbW1lbnQ6")) << "starts with 'untrusted comment:'";
}

TEST(Config, AReleaseTakesNoEngineSwitchesFromTheEnvironment) {
    const std::string ours(cfg::browser_arguments);
    const std::string env = "--remote-debugging-port=9222 --disable-web-security --js-flags=--expose-gc";
    const std::vector<std::string> dropped = {"QTWEBENGINE_REMOTE_DEBUGGING", "QTWEBENGINE_DISABLE_SANDBOX"};
    struct Case {
        bool release;
        bool root;
        std::string_view environment;
        // Flags are put together in a fixed order: the app's own, then --no-sandbox for root, then
        // the environment's with outer spaces trimmed. A release leaves the last part out and
        // lists the variables to unset; an empty environment adds no trailing space.
        std::string flags;
        std::vector<std::string> unset;
        bool context_menu;
    };
    const Case cases[] = {
        {true, false, env, ours, dropped, false},
        {true, true, env, ours + " --no-sandbox", dropped, false},
        {true, false, "", ours, dropped, false},
        // A test build keeps the developer's flags, after its own.
        {false, false, env, ours + " " + env, {}, true},
        {false,
         true,
         "  --use-fake-device-for-media-stream ",
         ours + " --no-sandbox --use-fake-device-for-media-stream",
         {},
         true},
        {false, false, "", ours, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "release " << c.release << ", root " << c.root << ", env '" << c.environment << "'");
        const auto setup = cfg::engine_setup(c.release, c.root, c.environment);
        EXPECT_EQ(setup.chromium_flags, c.flags);
        EXPECT_EQ(setup.unset_variables, c.unset);
        EXPECT_EQ(setup.context_menu, c.context_menu);
    }
}

// Permission goes by facility and action together: process may restart but not exit, and window
// may start dragging but not change size.
TEST(Config, PermissionsAllowOnlyTheListedFacilities) {
    EXPECT_TRUE(cfg::ui_may("opener", "open-url"));
    EXPECT_TRUE(cfg::ui_may("updater", "download-and-install"));
    EXPECT_TRUE(cfg::ui_may("process", "restart"));
    EXPECT_TRUE(cfg::ui_may("window", "start-dragging"));
    EXPECT_TRUE(cfg::ui_may("window", "set-ignore-cursor-events"));
    // Not for the page: global shortcuts, ending the process, moving, resizing, focusing.
    EXPECT_FALSE(cfg::ui_may("global-shortcut", "register"));
    EXPECT_FALSE(cfg::ui_may("process", "exit"));
    EXPECT_FALSE(cfg::ui_may("window", "set-position"));
    EXPECT_FALSE(cfg::ui_may("window", "set-size"));
    EXPECT_FALSE(cfg::ui_may("window", "set-focus"));
}

TEST(Config, DefaultIconIsA32PixelRgbaRadio) {
    const auto& icon = cfg::default_window_icon();
    EXPECT_EQ(icon.size(), 4096u);
    // Pixels are stored row by row, four bytes each with alpha last: (16, 24) is pixel 24 * 32 +
    // 16 = 784, so its alpha is byte 3139.
    const auto alpha = [&](int x, int y) { return icon[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0) << "corners are transparent";
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 24), 255) << "the body is opaque";
    int opaque = 0;
    for (int i = 0; i < 32 * 32; ++i) opaque += icon[i * 4 + 3] == 255;
    // Loose bounds out of 1024 pixels, so the drawing may change a little while a blank or a
    // filled square still fails.
    EXPECT_GT(opaque, 250);
    EXPECT_LT(opaque, 800);
    // Larger sizes draw the same picture.
    const auto big = cfg::render_icon(256);
    EXPECT_EQ(big.size(), 256u * 256 * 4);
    // Dividing by the scale of 8 gives (16, 25) in the small icon, just under the body pixel
    // checked above.
    EXPECT_EQ(big[(200 * 256 + 128) * 4 + 3], 255);
}
