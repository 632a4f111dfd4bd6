/*
 * Turns raw request text into usable values and makes text fit for HTML or URLs. The query helpers
 * build on each other: query_param cuts off the path, parse_pairs splits the rest, and
 * percent_decode handles each key and value. The functions keep no changing state between calls.
 * path_of returns a view into its argument, so the caller's text must outlive it, while the other
 * text results are copies.
 */
#include "http_util.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

namespace orvane::dispatch {
namespace {
// Gives 0 to 15, or -1 for a character that is not a hex digit.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Two characters must follow the percent sign: "%2" is refused, while "%2F" gives 2 *
            // 16 + 15 = 47, a slash.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (s[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its value. For example,
// "a=1&b&=x&a=2" gives a as "2" and b as empty, and drops the pair without a key.
std::map<std::string, std::string> parse_pairs(std::string_view s) {
    std::map<std::string, std::string> out;
    while (!s.empty()) {
        auto amp = s.find('&');
        auto pair = s.substr(0, amp);
        auto eq = pair.find('=');
        auto key = percent_decode(pair.substr(0, eq));
        auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (key && value && !key->empty()) out[*key] = *value;
        if (amp == std::string_view::npos) break;
        s.remove_prefix(amp + 1);
    }
    return out;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// An absent key, a malformed pair and an empty value all give an empty string, so callers can't
// tell them apart.
std::string query_param(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    auto pairs = parse_pairs(target.substr(q + 1));
    auto it = pairs.find(std::string(key));
    return it == pairs.end() ? std::string() : it->second;
}

// The first cookie with the name wins, and its value is returned undecoded. Only the first "="
// separates, so "sid=x=y" gives "x=y".
std::string cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        auto semi = header.find(';');
        auto part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return {};
}

// Both quote characters are replaced as well, so the result also fits inside a quoted attribute.
std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string url_encode(std::string_view s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // Unsigned matters: a byte above 127 as a negative char would give a negative index into
    // digits. A space becomes "%20", which percent_decode reads back.
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string client_key(std::string_view address) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(address), ec);
    if (ec) {
        // Not an address (a proxy's odd entry): still a key, and safe to log.
        std::string key;
        // Looks at no more than 64 characters, which bounds the key's length.
        for (char c : address.substr(0, 64))
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-' || c == '_')
                key.push_back(c);
        return key.empty() ? std::string("?") : key;
    }
    if (a.is_v4()) return a.to_string();
    auto v6 = a.to_v6();
    // Unwrapped so that a client counts the same whether it arrives over IPv4 or in mapped form.
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    // Clears the last 8 of 16 bytes, leaving the 64-bit prefix. Rebuilding from bytes also leaves
    // out a scope id.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

} // namespace orvane::dispatch
