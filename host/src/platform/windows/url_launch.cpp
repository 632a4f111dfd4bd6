#include "platform/url_launch.h"
#include "platform/windows/text.h"

#include <windows.h>
#include <shellapi.h>

namespace orvane::platform {

Error launch_url(const std::string& url) {
    // Only a parsed and re-encoded http(s) address: ShellExecuteW opens
    // whatever it is given (a path, another scheme's handler, a program).
    const auto address = web_address_for_opener(url);
    if (!address) return std::string("not a web address");
    const std::wstring wide = win::wide(*address);
    // The default handler for web addresses, no console, no waiting.
    const auto result =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return std::nullopt;
    return win::system_error_text(GetLastError());
}

} // namespace orvane::platform
