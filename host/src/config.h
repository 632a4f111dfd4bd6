#pragma once
#include <string_view>

namespace orvane::config {
inline constexpr std::string_view product_name = "Orvane Radio";
inline constexpr std::string_view version = "0.2.0";
} // namespace orvane::config
