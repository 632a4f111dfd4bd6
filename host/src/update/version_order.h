#pragma once
// Release versions as the updater compares them: major.minor.patch, with a
// leading "v" and any pre-release or build suffix ignored.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::update {

using Version = std::array<std::uint64_t, 3>;

// "v1.2.3", "1.2" and "1.2.3-beta+7" are versions; "V1", "1.2.x", "1.2.3.4",
// "1..3" and "" are not. Missing parts count as 0.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// True only when both are versions and the candidate is greater.
[[nodiscard]] bool is_newer_version(std::string_view candidate, std::string_view current);

} // namespace orvane::update
