/*
 * Turns version text into three numbers and compares them from left to right, so 1.10.0 ranks
 * above 1.9.9. Suffixes are cut before parsing, which makes 1.2.3-beta equal to 1.2.3 and not
 * newer.
 */
#include "update/version_order.h"

namespace orvane::update {

std::optional<Version> parse_version(std::string_view t) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
    if (auto cut = t.find_first_of("-+"); cut != std::string_view::npos) t = t.substr(0, cut);
    Version v{0, 0, 0};
    std::size_t part = 0;
    while (true) {
        const auto dot = t.find('.');
        std::string_view piece = t.substr(0, dot);
        // An empty piece comes from empty text, a doubled dot or a trailing one, as in "1.2."; the
        // count refuses a fourth part.
        if (part >= 3 || piece.empty()) return std::nullopt;
        for (char c : piece)
            if (c < '0' || c > '9') return std::nullopt;
        // Leading zeros are allowed; more significant digits than fit are not a version.
        while (piece.size() > 1 && piece.front() == '0') piece.remove_prefix(1);
        // Eighteen digits stay below 10^18, well within 64 bits, so the sum below cannot overflow.
        if (piece.size() > 18) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : piece) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        v[part++] = n;
        if (dot == std::string_view::npos) break;
        t.remove_prefix(dot + 1);
    }
    return v;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    const auto a = parse_version(candidate);
    const auto b = parse_version(current);
    return a && b && *a > *b;
}

} // namespace orvane::update
