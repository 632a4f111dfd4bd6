// Published packages for the host's updater, read from a folder laid out as
//   <dir>/<target>/<arch>/<version>/<package>        the package itself
//   <dir>/<target>/<arch>/<version>/<package>.minisig its minisign signature
//   <dir>/<target>/<arch>/<version>/notes.txt        release notes (optional)
// The folder is read on every request, so publishing is copying files in.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvane::dispatch {

using Version = std::array<unsigned long, 3>;

// "v1.2.3", "1.2" and "1.2.3-beta+7" are versions; "1.2.3.4", "1..3" and "V1" are not.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// A path segment we are willing to put into a file name: letters, digits, ".", "_", "-",
// not starting with ".".
[[nodiscard]] bool safe_segment(std::string_view s);

struct Release {
    std::string version;
    std::filesystem::path package;
    std::string signature; // the .minisig file's text
    std::string notes;
    std::string pub_date; // RFC 3339, from the signature file's time
};

class UpdateCatalog {
public:
    explicit UpdateCatalog(std::filesystem::path dir);

    // The newest signed release above `current`, or nothing.
    [[nodiscard]] std::optional<Release> newer_than(std::string_view target, std::string_view arch,
                                                    const Version& current) const;
    // {"<target>": {"version": "<newest>"}, ...} over every arch of each target.
    [[nodiscard]] nlohmann::json latest() const;
    // The manifest the host's updater reads.
    [[nodiscard]] static nlohmann::json manifest(const Release& r, std::string_view target, std::string_view arch,
                                                 std::string_view origin);
    // The package file behind a download URL, when it is one of ours.
    [[nodiscard]] std::optional<std::filesystem::path>
    package_file(std::string_view target, std::string_view arch, std::string_view version, std::string_view name) const;

private:
    [[nodiscard]] std::optional<Release> read_release(const std::filesystem::path& version_dir) const;
    std::filesystem::path dir_;
};

} // namespace orvane::dispatch
