#pragma once
// The host's compiled-in configuration: identity, the overlay window's
// definition, the UI pages' security policy, browser arguments, updater
// settings and the facilities the UI may use. Nothing here changes at run time.
#include "version.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::config {

// Identity: product_name, version and version_record come from version.h,
// generated from the build's one version.
// Deployment setting; also names the folder of the position file and the
// web profile's data.
std::string_view app_identifier();

// The overlay window, created once by the shell at start.
struct WindowDefinition {
    std::string_view label;
    std::string_view url;
    std::string_view title;
    int width;
    int height;
    std::optional<int> x;
    std::optional<int> y;
    bool center;
    bool transparent;
    bool decorations;
    bool shadow;
    bool always_on_top;
    bool skip_taskbar;
    bool resizable;
    bool maximizable;
    bool minimizable;
    bool closable;
    bool focus;
    bool visible;
    bool accept_first_mouse;
    bool drag_drop_enabled;
};

inline constexpr WindowDefinition main_window{
    .label = "main",
    .url = "index.html",
    .title = "Orvane Radio",
    .width = 240,
    .height = 620,
    .x = std::nullopt,
    .y = std::nullopt,
    .center = false,
    .transparent = true,
    .decorations = false,
    .shadow = false,
    .always_on_top = true,
    .skip_taskbar = true,
    .resizable = false,
    .maximizable = false,
    .minimizable = false,
    .closable = true,
    .focus = false,
    .visible = true,
    .accept_first_mouse = true,
    .drag_drop_enabled = true,
};

// The custom secure scheme the embedded UI is served under; the page's origin
// is "orvane://app".
inline constexpr std::string_view app_scheme = "orvane";
inline constexpr std::string_view app_host = "app";
std::string app_origin();

// Development only: a local development server the window loads the UI from
// instead of the embedded assets (ORVANE_DEV_SERVER_URL at build time). Only
// an http(s) address on a loopback host counts; anything else is ignored.
std::string_view dev_server_url();
std::optional<std::string> dev_server_origin();
// The origin of the page the window shows: the development server's, or the app's.
std::string page_origin();

// The dispatch service: the deployment's default origin and the origin the UI
// was built against (empty when the build set none).
std::string_view default_service_origin();
std::string_view build_service_origin();
// The origin the UI talks to: the build's origin when it is set (blanks
// trimmed), else the default.
std::string effective_service_origin();

// The two connect-src sources for the dispatch service: the origin written
// with https and wss, except that an http origin on a loopback host keeps its
// own http/ws scheme (development and tests). An unparsable origin falls back
// to the default origin.
std::array<std::string, 2> dispatch_sources(std::string_view service_origin);

struct CspDirective {
    std::string name;
    std::vector<std::string> sources;
};
std::vector<CspDirective> csp_directives(std::string_view service_origin);
// The directives joined by "; ", each as its name and its sources joined by spaces.
std::string content_security_policy(std::string_view service_origin);
// The policy of this build.
std::string content_security_policy();

// Arguments the web engine starts with. The audio service runs inside the
// host's own process: one process (and about 9 MB) fewer for the two streams
// the radio keeps open.
inline constexpr std::string_view browser_arguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,AudioServiceOutOfProcess "
    "--autoplay-policy=no-user-gesture-required";

// What the web engine is started with, and what the environment may add. A
// test build keeps the developer's switches (the tests read the page through
// the remote-debugging port and add engine flags); a release takes none of
// them: its flags are its own, remote debugging and the environment's sandbox
// switch are removed, and the page has no context menu.
struct EngineSetup {
    // The whole value of QTWEBENGINE_CHROMIUM_FLAGS.
    std::string chromium_flags;
    // Variables removed from the environment before the engine starts.
    std::vector<std::string> unset_variables;
    bool context_menu;
};
// `as_root`: the sandbox cannot run, so "--no-sandbox" is added (in both).
// `environment_flags`: QTWEBENGINE_CHROMIUM_FLAGS as the process found it.
EngineSetup engine_setup(bool release, bool as_root, std::string_view environment_flags);

// Updater.
inline constexpr std::string_view updater_endpoint_path = "/updates/{{target}}/{{arch}}/{{current_version}}";
std::string_view update_service_origin();
std::vector<std::string> updater_endpoints();
// A minisign public key file (comment line and key line), base64 as one line.
std::string_view updater_pubkey();
inline constexpr std::string_view updater_install_mode = "passive";
// Fills {{target}}, {{arch}} and {{current_version}} in an endpoint.
std::string fill_updater_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                                  std::string_view current_version);
std::string_view updater_target();
std::string_view updater_arch();

// What the UI may do with the shell's facilities besides the host's commands.
struct Permission {
    std::string_view facility;
    std::vector<std::string_view> operations;
};
const std::vector<Permission>& permissions();
bool ui_may(std::string_view facility, std::string_view operation);

// The default window icon: 32 x 32 RGBA, row by row, 4096 bytes.
inline constexpr int icon_size = 32;
const std::array<std::uint8_t, icon_size * icon_size * 4>& default_window_icon();
// The same drawing at any size (the packaged 128, 256 and .ico images).
std::vector<std::uint8_t> render_icon(int size);

} // namespace orvane::config
