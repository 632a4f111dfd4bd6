/*
 * Turns the update service's JSON answer into a Manifest and checks what it offers. parse_manifest
 * looks only at form and reads the signature through parse_signature; check_signed_release
 * compares the signed release with the manifest, the running version and the platform, taking the
 * expected file name from url_file_name. url_allowed judges an address by its scheme and host, and
 * leaves plain http to is_loopback_host. The functions share no state.
 */
#include "update/manifest.h"

#include "update/version_order.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace orvane::update {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The parameter is unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

bool is_loopback_host(std::string_view host) {
    const std::string h = lower(host);
    if (h == "localhost" || h == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (!h.starts_with("127.")) return false;
    int parts = 0;
    std::string_view rest = h;
    while (true) {
        auto dot = rest.find('.');
        auto piece = rest.substr(0, dot);
        // The length and digit tests run before std::stoi, so it sees one to three digits and
        // cannot throw; 256 is then refused by its value.
        if (piece.empty() || piece.size() > 3 ||
            !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(piece)) > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts == 4;
}

} // namespace

Result<Manifest> parse_manifest(std::string_view body) {
    if (body.size() > max_manifest_bytes) return failed("the update manifest is too large");
    // The last argument turns exceptions off: malformed JSON comes back as a discarded value,
    // tested next.
    const auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return failed("the update manifest is not a JSON object");
    // The pointer leads into j and is valid only while j lives. A value that is not a string
    // counts as missing.
    const auto text = [&j](const char* key) -> const std::string* {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    Manifest m;
    const auto* version = text("version");
    if (!version || !parse_version(*version)) return failed("the update manifest has no valid \"version\"");
    m.version = *version;
    const auto* url = text("url");
    if (!url || url->empty()) return failed("the update manifest has no \"url\"");
    m.url = *url;
    const auto* sig = text("signature");
    if (!sig) return failed("the update manifest has no \"signature\"");
    auto parsed = parse_signature(*sig);
    if (!parsed) return failed("the update manifest's signature: " + parsed.error);
    m.signature = std::move(*parsed.value);
    if (const auto* notes = text("notes")) m.notes = *notes;
    if (const auto* date = text("pub_date")) m.pub_date = *date;
    return m;
}

std::string url_file_name(std::string_view url) {
    if (const auto sep = url.find("://"); sep != std::string_view::npos) {
        url.remove_prefix(sep + 3);
        const auto path = url.find('/');
        url = path == std::string_view::npos ? std::string_view() : url.substr(path);
    }
    // The query goes before the last slash is sought, since it may hold slashes itself:
    // "/dl/a.bin?next=/b" gives "a.bin", not "b".
    url = url.substr(0, url.find_first_of("?#"));
    const auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

Error check_signed_release(const SignedRelease& s, const Manifest& m, std::string_view current_version,
                           std::string_view platform) {
    // The signed version decides, never the manifest's unsigned one: a replayed
    // old package keeps its old signed version whatever the manifest says.
    if (!parse_version(s.version))
        return "refusing the update: its signed version \"" + s.version + "\" is not a version";
    if (!is_newer_version(s.version, current_version))
        return "refusing the update: its signed version " + s.version + " is not newer than " +
               std::string(current_version);
    if (parse_version(s.version) != parse_version(m.version))
        return "refusing the update: the service offers version " + m.version + " but the signature is for " +
               s.version;
    if (s.platform != platform)
        return "refusing the update: it is signed for " + s.platform + ", not " + std::string(platform);
    // A path that ends in "/" gives an empty name, which matches no release from
    // parse_signed_release, as that refuses an empty file field.
    if (const std::string file = url_file_name(m.url); s.file != file)
        return "refusing the update: it is signed for the file " + s.file + ", not " + file;
    return std::nullopt;
}

bool url_allowed(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return false;
    const std::string scheme = lower(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    // What stands before an "@" is not the host, yet the cut at the last colon below could take it
    // for one: "localhost:80@other" would become "localhost".
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    std::string_view host = authority;
    // A bracketed IPv6 host has colons of its own, so it ends at "]" and keeps its brackets, as
    // is_loopback_host expects: "[::1]:8080" becomes "[::1]".
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        host = host.substr(0, close + 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    return is_loopback_host(host);
}

} // namespace orvane::update
