// The address check every system's opener goes through (url_launch.h); portable.
#include "platform/url_launch.h"

#include <cctype>

namespace orvane::platform {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// `prefix` must already be lower case: only `s` is folded, so a capital in `prefix` would never
// match.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != prefix[i]) return false;
    return true;
}

// What a path, query or fragment may hold as it is (RFC 3986: unreserved,
// sub-delims, ':' and '@', and '/' and '?' there too).
bool plain(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    // '#' and '%' are absent because whether they stay depends on what surrounds them, which the
    // loop in web_address_for_opener checks first. One that fails there is refused here too and
    // gets encoded.
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
        return true;
    default:
        return false;
    }
}

// Taking the byte as unsigned keeps both indexes within 0 to 15 for bytes above 127 too: 0xC3 is
// written as %C3.
void percent(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
}

} // namespace

std::optional<std::string> web_address_for_opener(std::string_view url) {
    std::string out;
    if (starts_with_nocase(url, "https://")) {
        out = "https://";
    } else if (starts_with_nocase(url, "http://")) {
        out = "http://";
    } else {
        return std::nullopt;
    }
    // `out` is as long as the scheme just matched in `url` (8 or 7 characters), so its size is
    // what to skip.
    url.remove_prefix(out.size());
    const std::size_t end = url.find_first_of("/?#");
    // A user name or password ends up in here and fails the checks below: in "user@host" the '@'
    // is no host character, and in "user:pw@host" the text after the colon is no port.
    const std::string_view authority = url.substr(0, end);
    // The npos case needs its own branch, as substr(npos) would throw.
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);

    // The host: a bracketed IPv6 literal, or a name of letters, digits, '-'
    // and '.' (an international name arrives in its xn-- form); then an optional port.
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        // A `close` of 1 is the empty literal "[]".
        if (close == std::string_view::npos || close < 2) return std::nullopt;
        host = authority.substr(0, close + 1);
        for (char c : host.substr(1, host.size() - 2))
            if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (host.empty() || host.front() == '.' || host.front() == '-') return std::nullopt;
        for (char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::nullopt;
    }
    if (authority.size() > host.size() && port.empty()) return std::nullopt; // "host:" without a number
    if (!port.empty()) {
        // Five digits at most keep `n` at 99999 or less, so the sum cannot overflow before the
        // range check.
        if (port.size() > 5) return std::nullopt;
        unsigned n = 0;
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (n == 0 || n > 65535) return std::nullopt;
    }
    for (char c : host) out += lower(c);
    if (!port.empty()) {
        out += ':';
        out += port;
    }

    bool in_fragment = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        // An escape is copied whole, so %20 does not turn into %2520. A '%' without two hex digits
        // after it falls through to percent(): "%zz" becomes "%25zz", and a final "%2" becomes
        // "%252".
        if (c == '%' && i + 2 < rest.size() && is_hex(rest[i + 1]) && is_hex(rest[i + 2])) {
            out.append(rest.substr(i, 3));
            i += 2;
        } else if (c == '#' && !in_fragment) {
            // The first '#' starts the fragment and stays; a later one is encoded, so "#a#b"
            // becomes "#a%23b".
            in_fragment = true;
            out += c;
        } else if (plain(c)) {
            out += c;
        } else {
            percent(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

} // namespace orvane::platform
