#pragma once
// The update service's answer to a check, and which addresses the updater may
// talk to.
#include "result.h"
#include "update/minisign.h"

#include <optional>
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

[[nodiscard]] Result<Manifest> parse_manifest(std::string_view body);

// The last segment of the address's path (what the package is called where it
// is published); empty when there is none.
[[nodiscard]] std::string url_file_name(std::string_view url);

// Whether a signed release may replace the running version: its signed
// version must be newer than `current_version` and be the manifest's version,
// its signed file name the one the manifest downloads, and its platform
// `platform` ("<target>-<arch>"). Nothing when it may, else why not.
[[nodiscard]] Error check_signed_release(const SignedRelease& signed_release, const Manifest& manifest,
                                         std::string_view current_version, std::string_view platform);

// https anywhere; plain http only to a loopback host (a local service in
// development and tests). No user name or password in the address.
[[nodiscard]] bool url_allowed(std::string_view url);

} // namespace orvane::update
