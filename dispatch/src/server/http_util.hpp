// Small text helpers for requests: query strings, forms, cookies, HTML escaping.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::dispatch {

// Beast 1.74 hands out boost::string_view.
template <class View>
[[nodiscard]] std::string_view sv(const View& v) {
    return {v.data(), v.size()};
}

// Decodes %XX and "+"; gives nothing for a malformed escape.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view s);
// key=value&... into a map; malformed pairs are skipped, later keys win.
[[nodiscard]] std::map<std::string, std::string> parse_pairs(std::string_view s);
[[nodiscard]] std::string query_param(std::string_view target, std::string_view key);
[[nodiscard]] std::string_view path_of(std::string_view target);
[[nodiscard]] std::string cookie_value(std::string_view cookie_header, std::string_view name);
[[nodiscard]] std::string html_escape(std::string_view s);
[[nodiscard]] std::string url_encode(std::string_view s);
// The client an address stands for, as the per-address limits count it: an IPv4
// address (also when mapped into IPv6) as it is, an IPv6 address by its /64 (one
// subscriber's whole network), anything else as its letters, digits and . : - _.
[[nodiscard]] std::string client_key(std::string_view address);

} // namespace orvane::dispatch
