/*
 * Derives the host's settings from values fixed at build time: origins, the page's content
 * security policy, web engine flags, update endpoints, the operations the UI may use and the
 * window icon. Service origins pass through parse_origin; dispatch_sources turns the result into a
 * web and a socket source, csp_directives puts both under connect-src, and content_security_policy
 * joins the list into one text. dev_server_origin uses the same parser and decides what
 * page_origin returns. The icon is computed, not loaded: render_icon samples the drawing and
 * default_window_icon keeps the result. The static tables are built on first use and not changed
 * afterwards.
 */
#include "config.h"

#include <algorithm>
#include <cmath>
#include <string>

#ifndef ORVANE_APP_ID
#define ORVANE_APP_ID "net.orvane.radio"
#endif
// Our deployment's origins are written once, in deployment.json; the build passes them in.
#ifndef ORVANE_DEFAULT_SERVICE_ORIGIN
#error "ORVANE_DEFAULT_SERVICE_ORIGIN comes from the build (deployment.json)"
#endif
#ifndef ORVANE_SERVICE_ORIGIN
#define ORVANE_SERVICE_ORIGIN ""
#endif
#ifndef ORVANE_DEV_SERVER_URL
#define ORVANE_DEV_SERVER_URL ""
#endif
#ifndef ORVANE_UPDATE_ORIGIN
#error "ORVANE_UPDATE_ORIGIN comes from the build (deployment.json)"
#endif
#ifndef ORVANE_UPDATER_PUBKEY
// The build always names the key (host/packaging/update_key.cmake); a build
// without one trusts nothing.
#define ORVANE_UPDATER_PUBKEY ""
#endif

namespace orvane::config {
namespace {

// Returns a view into the same text, so the source must outlive the result. Text made up of blanks
// alone gives an empty view.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

struct Origin {
    std::string scheme;
    std::string authority; // host[:port], lower-case
    std::string host;
};

// Accepts "scheme://host[:port]" with an optional trailing "/"; nothing else,
// so a path, query or credentials can never slip into the policy.
std::optional<Origin> parse_origin(std::string_view text) {
    text = trim(text);
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    Origin o;
    o.scheme = std::string(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    // Only one slash is dropped. With two at the end, the one that remains is refused by the
    // character check below.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    for (char c : o.scheme) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    }
    // Blanks and semicolons are refused as well. That matters because the authority is pasted into
    // the policy, where they separate sources and directives.
    for (char c : rest) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':' || c == '[' || c == ']';
        if (!ok) return std::nullopt;
    }
    // With lower case here, later comparisons with "http" or "localhost" can be plain. The lambda
    // takes unsigned char because tolower is undefined for negative values.
    std::transform(o.scheme.begin(), o.scheme.end(), o.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    o.authority = std::string(rest);
    std::transform(o.authority.begin(), o.authority.end(), o.authority.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // An IPv6 address contains colons itself, so its host ends at the bracket and not at the first
    // colon. front() is valid because an empty rest was turned away above.
    if (o.authority.front() == '[') {
        const auto close = o.authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        o.host = o.authority.substr(0, close + 1);
    } else {
        o.host = o.authority.substr(0, o.authority.find(':'));
    }
    // Catches an authority that is only a port, such as ":8080".
    if (o.host.empty()) return std::nullopt;
    return o;
}

// Knows exactly these three spellings, in the form parse_origin delivers: lower case, with
// brackets for IPv6. Other addresses in 127.x do not count.
bool is_loopback(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

} // namespace

std::string_view app_identifier() { return ORVANE_APP_ID; }

std::string app_origin() { return std::string(app_scheme) + "://" + std::string(app_host); }

std::string_view dev_server_url() { return ORVANE_DEV_SERVER_URL; }

std::optional<std::string> dev_server_origin() {
    std::string_view url = trim(dev_server_url());
    if (url.empty()) return std::nullopt;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const auto path = url.find('/', sep + 3);
    auto o = parse_origin(url.substr(0, path));
    // Only a loopback host over http or https counts. For anything else the result is empty and
    // page_origin falls back to the app's own origin.
    if (!o || (o->scheme != "http" && o->scheme != "https") || !is_loopback(o->host)) return std::nullopt;
    return o->scheme + "://" + o->authority;
}

std::string page_origin() { return dev_server_origin().value_or(app_origin()); }

std::string_view default_service_origin() { return ORVANE_DEFAULT_SERVICE_ORIGIN; }
std::string_view build_service_origin() { return ORVANE_SERVICE_ORIGIN; }

std::string effective_service_origin() {
    // A setting made of blanks counts as not set, and the default is used.
    const auto built = trim(build_service_origin());
    return std::string(built.empty() ? default_service_origin() : built);
}

std::array<std::string, 2> dispatch_sources(std::string_view service_origin) {
    auto o = parse_origin(service_origin);
    // The fallback goes in steps: the given origin, then the default one, and if neither can be
    // parsed, any host over TLS, so the policy always gets two valid sources.
    if (!o) o = parse_origin(default_service_origin());
    if (!o) return {"https:", "wss:"};
    if (o->scheme == "http" && is_loopback(o->host)) {
        return {"http://" + o->authority, "ws://" + o->authority};
    }
    // Anything else is only ever reached over TLS.
    return {"https://" + o->authority, "wss://" + o->authority};
}

std::vector<CspDirective> csp_directives(std::string_view service_origin) {
    // The bare https: and wss: under connect-src already admit any TLS host, so these two sources
    // widen the policy only when they are http and ws on loopback.
    auto [web, socket] = dispatch_sources(service_origin);
    // This shell has neither an asset protocol of its own nor a network origin
    // for its command channel (the channel is an in-process transport and the
    // assets are 'self'), so only the bare scheme sources remain for them.
    return {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"font-src", {"'self'", "data:"}},
        {"img-src", {"'self'", "data:", "blob:", "asset:"}},
        {"media-src", {"'self'", "blob:", "data:"}},
        {"worker-src", {"'self'", "blob:"}},
        {"connect-src", {"'self'", "ipc:", web, socket, "https:", "wss:"}},
    };
}

std::string content_security_policy(std::string_view service_origin) {
    std::vector<std::string> parts;
    for (const auto& d : csp_directives(service_origin)) {
        parts.push_back(d.name + " " + join(d.sources, " "));
    }
    // Sources are separated by blanks and directives by "; ", as in "worker-src 'self' blob:;
    // connect-src 'self' ...", with no separator at the end.
    return join(parts, "; ");
}

std::string content_security_policy() { return content_security_policy(effective_service_origin()); }

EngineSetup engine_setup(bool release, bool as_root, std::string_view environment_flags) {
    EngineSetup setup{std::string(browser_arguments), {}, !release};
    // Chromium does not start as root with its sandbox on, so this applies to release builds too.
    // The leading blank separates the flag from the arguments before it.
    if (as_root) setup.chromium_flags += " --no-sandbox";
    // A release ignores environment_flags and names two variables to be unset, so the environment
    // can neither open remote debugging nor switch off the sandbox. Other builds append the flags
    // they are given.
    if (release) {
        setup.unset_variables = {"QTWEBENGINE_REMOTE_DEBUGGING", "QTWEBENGINE_DISABLE_SANDBOX"};
    } else if (const auto extra = trim(environment_flags); !extra.empty()) {
        // After ours, so that flags set there (tests, benchmarks) keep their word.
        setup.chromium_flags += " ";
        setup.chromium_flags += extra;
    }
    return setup;
}

std::string_view update_service_origin() { return ORVANE_UPDATE_ORIGIN; }

std::vector<std::string> updater_endpoints() {
    return {std::string(update_service_origin()) + std::string(updater_endpoint_path)};
}

std::string_view updater_pubkey() { return ORVANE_UPDATER_PUBKEY; }

std::string fill_updater_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                                  std::string_view current_version) {
    std::string out(endpoint);
    const std::pair<std::string_view, std::string_view> fills[] = {
        {"{{target}}", target}, {"{{arch}}", arch}, {"{{current_version}}", current_version}};
    for (const auto& [key, value] : fills) {
        // The search resumes behind the inserted value, so a value that contains its own
        // placeholder is not filled again and the loop ends. "/{{target}}/{{arch}}" with windows
        // and x86_64 becomes "/windows/x86_64". Values go in as they are, without
        // percent-encoding.
        for (auto pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + value.size())) {
            out.replace(pos, key.size(), value);
        }
    }
    return out;
}

// The build names its system (CMake's platform), so no code here asks which it is.
std::string_view updater_target() { return ORVANE_UPDATE_TARGET; }

// Decided by the compiler's macros, so it names the architecture of this build and not of the
// machine: an x86_64 build running under emulation still asks for x86_64 packages.
std::string_view updater_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#else
    return "unknown";
#endif
}

// Give each facility a single row: ui_may stops at the first row whose name matches, so operations
// in a second row would never be found.
const std::vector<Permission>& permissions() {
    static const std::vector<Permission> table{
        {"app", {"version", "name", "identifier", "bundle-type", "listen", "unlisten", "multiwindow"}},
        {"event", {"listen", "unlisten", "emit", "emit-to"}},
        {"window",
         {"scale-factor",
          "inner-position",
          "outer-position",
          "inner-size",
          "outer-size",
          "is-visible",
          "is-focused",
          "is-minimized",
          "is-maximized",
          "is-fullscreen",
          "is-decorated",
          "is-resizable",
          "is-closable",
          "is-always-on-top",
          "title",
          "theme",
          "current-monitor",
          "primary-monitor",
          "available-monitors",
          "monitor-from-point",
          "cursor-position",
          "get-all-windows",
          "show",
          "hide",
          "set-always-on-top",
          "set-ignore-cursor-events",
          "toggle-maximize",
          "start-dragging"}},
        {"webview", {"get-all-webviews", "webview-position", "webview-size", "internal-toggle-devtools"}},
        {"path",
         {"resolve", "resolve-directory", "normalize", "join", "dirname", "extname", "basename", "is-absolute"}},
        {"image", {"default"}},
        {"menu", {"default"}},
        {"tray", {"default"}},
        {"resources", {"close"}},
        {"opener", {"open-url"}},
        {"process", {"restart"}},
        {"updater", {"check", "download", "install", "download-and-install"}},
    };
    return table;
}

// Anything not listed is refused, be it the facility or the operation. Names must match exactly:
// "window" with "show" is allowed, "window" with "close" is not.
bool ui_may(std::string_view facility, std::string_view operation) {
    for (const auto& p : permissions()) {
        if (p.facility != facility) continue;
        return std::find(p.operations.begin(), p.operations.end(), operation) != p.operations.end();
    }
    return false;
}

namespace {

// The colour is stored as it is, not multiplied by alpha; render_icon does the weighting.
struct Rgba {
    std::uint8_t r, g, b, a;
};

// A handheld radio: antenna, dark body, green display, speaker grille and an
// orange push-to-talk stripe. Coordinates are fractions of the icon's side.
Rgba icon_sample(double x, double y) {
    // Left and top edges belong to the rectangle, right and bottom edges do not, so shapes that
    // touch never share a point.
    const auto in_rect = [&](double l, double t, double r, double b) { return x >= l && x < r && y >= t && y < b; };
    const auto in_round = [&](double l, double t, double r, double b, double rad) {
        if (!in_rect(l, t, r, b)) return false;
        // Clamping finds the nearest point of the rectangle shrunk by rad, which in a corner is
        // the centre of the rounding circle. For the antenna, (0.61, 0.03) gives the centre (0.64,
        // 0.06) and 0.0009 + 0.0009 = 0.0018, more than 0.0016, so the point is outside. rad must
        // not exceed half the shorter side, or clamp gets its bounds reversed.
        const double cx = std::clamp(x, l + rad, r - rad);
        const double cy = std::clamp(y, t + rad, b - rad);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= rad * rad;
    };
    // The order of the tests is the order of depth, since the first hit wins. The display must
    // come before the body around it, and the antenna comes last so that the body covers its lower
    // end.
    if (in_round(0.30, 0.33, 0.70, 0.50, 0.02)) return {0x9b, 0xe3, 0x7a, 0xff}; // display
    if (in_round(0.22, 0.24, 0.78, 0.97, 0.09)) {
        if (in_rect(0.22, 0.24, 0.27, 0.97) && y > 0.40 && y < 0.70) return {0xe8, 0x70, 0x2a, 0xff};
        // The area is cut into five bands 0.064 high, and bands 0, 2 and 4 are dark. y = 0.60
        // falls in band 0 and is dark; y = 0.66 gives 1.25, so band 1, and shows the body colour.
        const bool grille =
            x >= 0.33 && x < 0.67 && y >= 0.58 && y < 0.90 && static_cast<int>((y - 0.58) / 0.064) % 2 == 0;
        if (grille) return {0x11, 0x14, 0x18, 0xff};
        return {0x2b, 0x2f, 0x36, 0xff};
    }
    if (in_round(0.60, 0.02, 0.70, 0.30, 0.04)) return {0x3a, 0x3f, 0x47, 0xff}; // antenna
    return {0, 0, 0, 0};
}

} // namespace

// Returns size * size * 4 bytes in the order red, green, blue, alpha, row by row from the top.
std::vector<std::uint8_t> render_icon(int size) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 4, 0);
    constexpr int ss = 4; // 4 x 4 samples per pixel for smooth edges
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < ss; ++sy) {
                for (int sx = 0; sx < ss; ++sx) {
                    // Samples sit in the middle of their sub-squares, at 0.125, 0.375, 0.625 and
                    // 0.875 of the pixel. Dividing by size gives the fractions icon_sample
                    // expects.
                    const auto c = icon_sample((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size);
                    // Weighting by alpha keeps the black of transparent samples out of the edge
                    // colours. With 8 of 16 samples orange, red is 8 * 0xe8 / 8 = 0xe8, undimmed,
                    // and alpha is 8 / 16 * 255 = 127.5, rounded to 128.
                    const double ca = c.a / 255.0;
                    r += c.r * ca;
                    g += c.g * ca;
                    b += c.b * ca;
                    a += ca;
                }
            }
            auto* p = &out[(static_cast<std::size_t>(py) * size + px) * 4];
            // A fully transparent pixel would divide zero by zero; it keeps the zeros the buffer
            // started with.
            if (a > 0) {
                p[0] = static_cast<std::uint8_t>(std::lround(r / a));
                p[1] = static_cast<std::uint8_t>(std::lround(g / a));
                p[2] = static_cast<std::uint8_t>(std::lround(b / a));
            }
            p[3] = static_cast<std::uint8_t>(std::lround(a / (ss * ss) * 255.0));
        }
    }
    return out;
}

const std::array<std::uint8_t, icon_size * icon_size * 4>& default_window_icon() {
    // Drawn once, on the first call, and then handed out by reference. The copy fits exactly
    // because render_icon returns four bytes per pixel for the same icon_size.
    static const auto icon = [] {
        std::array<std::uint8_t, icon_size * icon_size * 4> a{};
        const auto v = render_icon(icon_size);
        std::copy(v.begin(), v.end(), a.begin());
        return a;
    }();
    return icon;
}

} // namespace orvane::config
