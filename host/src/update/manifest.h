#pragma once
// The update service's answer to a check, and which addresses the updater may
// talk to.
#include "update/minisign.h"

#include <string>
#include <string_view>

namespace orvane::update {

// {"version", "notes", "pub_date", "url", "signature"}: the version on offer,
// its release notes and date, where to download the package, and the package's
// .minisig file as text.
struct Manifest {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::string url;
    Signature signature;
};

// Manifests larger than this are refused unread.
inline constexpr std::size_t max_manifest_bytes = 64 * 1024;

[[nodiscard]] Parsed<Manifest> parse_manifest(std::string_view body);

// https anywhere; plain http only to a loopback host (a local service in
// development and tests). No user name or password in the address.
[[nodiscard]] bool url_allowed(std::string_view url);

} // namespace orvane::update
