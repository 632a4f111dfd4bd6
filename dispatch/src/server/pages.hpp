// The approval page a person opens in the browser, in its few states.
#pragma once
#include <string>
#include <string_view>

namespace orvane::dispatch::pages {

std::string enter_code(std::string_view error = {});
std::string sign_in(std::string_view code, std::string_view error = {});
std::string approve(std::string_view code_display, std::string_view callsign, std::string_view csrf);
std::string message(std::string_view title, std::string_view text);

} // namespace orvane::dispatch::pages
